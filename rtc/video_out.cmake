# The viewers' video outputs and their RTP writers.
target_sources(tavro_rtc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/video_out.cpp)
tavro_test(video_out_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_out_test.cpp DEPS tavro_rtc)
