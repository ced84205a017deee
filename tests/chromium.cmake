# Interop with headless Chromium, in a LAN namespace of its own (see
# tests/chromium/README.md). The harness library serves other interop tests.
add_library(tavro_chromium_harness STATIC ${CMAKE_CURRENT_SOURCE_DIR}/chromium/harness.cpp)
target_include_directories(tavro_chromium_harness PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavro_chromium_harness PUBLIC tavro_base tavro_asio nlohmann_json::nlohmann_json)

tavro_lan_test(chromium_interop_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chromium/interop_test.cpp
               DEPS tavro_chromium_harness tavro_webrtc)
tavro_lan_test(chromium_media_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chromium/media_test.cpp
               DEPS tavro_chromium_harness tavro_test_media tavro_webrtc)
