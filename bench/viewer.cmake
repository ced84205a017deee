tavro_bench(viewer_decode_bench SOURCES viewer_decode_bench.cpp DEPS tavro_rtc tavro_test_media)
if(TARGET tavro-host-dev)
  tavro_bench(viewer_glass_bench SOURCES viewer_glass_bench.cpp
              DEPS tavro_rtc tavro_signal_dev tavro_platform_testing tavro_platform_synthetic)
  target_compile_definitions(viewer_glass_bench PRIVATE TAVRO_HOST_DEV="$<TARGET_FILE:tavro-host-dev>"
                             TAVRO_SCK_LIB_PATH="$<TARGET_FILE:tavro_sck>")
  add_dependencies(viewer_glass_bench tavro-host-dev tavro_sck)
endif()
