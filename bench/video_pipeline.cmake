# The video pipeline at 1080p30 and 1080p60 over the real capture library,
# which is copied next to the program.
tavro_bench(video_pipeline_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/video_pipeline_bench.cpp
  DEPS tavro_media tavro_platform_testing)
set_target_properties(video_pipeline_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/video_pipeline)
add_dependencies(video_pipeline_bench tavro_sck)
add_custom_command(TARGET video_pipeline_bench POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:tavro_sck> $<TARGET_FILE_DIR:video_pipeline_bench>/libtavro_sck.so)
