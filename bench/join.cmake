# Join time in headless Chromium; run it through tests/run_in_lan.sh.
tavro_bench(join_bench SOURCES join_bench.cpp DEPS tavro_chromium_harness tavro_signal_dev GTest::gtest)
target_compile_definitions(join_bench PRIVATE TAVRO_HOST_DEV_BIN="$<TARGET_FILE:tavro-host-dev>"
                           TAVRO_SCK_LIB_PATH="$<TARGET_FILE:tavro_sck>"
                           TAVRO_SCK_AUDIO_PATH="$<TARGET_FILE:tavro-tone-audio>")
add_dependencies(join_bench tavro-host-dev tavro_sck tavro-tone-audio)
# Chromium watching the software AV1 encoder at 720p and 1080p, from the test
# source and an Xvfb display; run it through tests/run_in_lan.sh.
tavro_bench(av1_watch_bench SOURCES av1_watch_bench.cpp
  DEPS tavro_chromium_harness tavro_signal_dev tavro_platform_testing GTest::gtest)
target_compile_definitions(av1_watch_bench PRIVATE TAVRO_HOST_DEV_BIN="$<TARGET_FILE:tavro-host-dev>"
                           TAVRO_SCK_LIB_PATH="$<TARGET_FILE:tavro_sck>"
                           TAVRO_SCK_AUDIO_PATH="$<TARGET_FILE:tavro-tone-audio>")
add_dependencies(av1_watch_bench tavro-host-dev tavro_sck tavro-tone-audio)
