# Interop with headless Chromium, in a LAN namespace of its own (see
# tests/chromium/README.md). The harness library serves other interop tests.
add_library(tavro_chromium_harness STATIC ${CMAKE_CURRENT_SOURCE_DIR}/chromium/harness.cpp)
target_include_directories(tavro_chromium_harness PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavro_chromium_harness PUBLIC tavro_base tavro_asio nlohmann_json::nlohmann_json)

add_executable(chromium_interop_test ${CMAKE_CURRENT_SOURCE_DIR}/chromium/interop_test.cpp)
target_include_directories(chromium_interop_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(chromium_interop_test PRIVATE tavro_chromium_harness tavro_webrtc GTest::gtest GTest::gmock
                      GTest::gtest_main)
add_test(NAME chromium_interop_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_in_lan.sh $<TARGET_FILE:chromium_interop_test> --gtest_color=no)
set_tests_properties(chromium_interop_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180
                     ENVIRONMENT "TAVRO_UPNP=0;TAVRO_STUN=127.0.0.1:9")

add_executable(chromium_media_test ${CMAKE_CURRENT_SOURCE_DIR}/chromium/media_test.cpp)
target_include_directories(chromium_media_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(chromium_media_test PRIVATE tavro_chromium_harness tavro_test_media tavro_webrtc GTest::gtest
                      GTest::gtest_main)
add_test(NAME chromium_media_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_in_lan.sh $<TARGET_FILE:chromium_media_test> --gtest_color=no)
set_tests_properties(chromium_media_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180
                     ENVIRONMENT "TAVRO_UPNP=0;TAVRO_STUN=127.0.0.1:9")
