# The software AV1 encoder at 1080p30 and 720p30: frames per second and CPU per frame.
tavro_bench(svtav1_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/svtav1_bench.cpp DEPS tavro_media)
# The software AV1 pipeline at 1080p30 under a key-frame request every 100 ms:
# resident memory and thread count.
tavro_bench(svtav1_keyframe_storm_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/svtav1_keyframe_storm_bench.cpp
  DEPS tavro_media)
