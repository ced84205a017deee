# The software AV1 encoder at 1080p30 and 720p30: frames per second and CPU per frame.
tavro_bench(svtav1_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/svtav1_bench.cpp DEPS tavro_media)
# The software AV1 pipeline at 1080p30 under a key-frame request every 100 ms:
# resident memory and thread count.
tavro_bench(svtav1_keyframe_storm_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/svtav1_keyframe_storm_bench.cpp
  DEPS tavro_media)
# The software AV1 pipeline's look at the window list, made while a captured
# window shows nothing new: time per look with 10, 50 and 200 windows.
tavro_bench(window_check_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/window_check_bench.cpp
  DEPS tavro_media tavro_platform_testing)
