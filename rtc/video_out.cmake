# The viewers' video outputs and their RTP writers.
target_sources(tavro_rtc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/video_out.cpp ${CMAKE_CURRENT_LIST_DIR}/writer_lanes.cpp)
tavro_test(video_out_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_out_test.cpp DEPS tavro_rtc)
tavro_test(writer_lanes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/writer_lanes_test.cpp DEPS tavro_rtc)
