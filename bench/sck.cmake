# 1920x1080 display capture -> NV12 -> H.264 through the capture library's code.
tavro_bench(sck_capture_encode_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sck_capture_encode_bench.cpp ${PROJECT_SOURCE_DIR}/media/sck/linux_platform.cpp
          $<TARGET_OBJECTS:tavro_sck_objects>
  DEPS tavro_platform_linux tavro_platform_testing tavro_platform)
