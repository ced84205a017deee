# HEVC RTP payloads for the host's video outputs.
target_sources(tavro_rtc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hevc_rtp.cpp)
target_link_libraries(tavro_rtc PUBLIC tavro_webrtc tavro_base)
tavro_test(hevc_rtp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hevc_rtp_test.cpp DEPS tavro_rtc)
