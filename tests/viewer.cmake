# The viewer engine end to end: the local signalling server, a host made from
# our WebRTC stack, and the viewer, in a LAN namespace of their own.
add_library(tavro_viewer_host_standin STATIC ${CMAKE_CURRENT_SOURCE_DIR}/viewer/host_standin.cpp)
target_include_directories(tavro_viewer_host_standin PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavro_viewer_host_standin PUBLIC tavro_signal tavro_webrtc tavro_test_media)

add_executable(viewer_e2e_test ${CMAKE_CURRENT_SOURCE_DIR}/viewer/viewer_e2e_test.cpp)
target_include_directories(viewer_e2e_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(viewer_e2e_test PRIVATE tavro_viewer_host_standin tavro_rtc tavro_signal_dev
                      tavro_platform_synthetic tavro_platform_testing GTest::gtest GTest::gtest_main)
add_test(NAME viewer_e2e_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_in_lan.sh $<TARGET_FILE:viewer_e2e_test> --gtest_color=no)
set_tests_properties(viewer_e2e_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180
                     ENVIRONMENT "TAVRO_UPNP=0;TAVRO_STUN=127.0.0.1:9")

# The viewer against the real host engine, once tavro-host-dev is built.
if(TARGET tavro-host-dev)
  add_executable(viewer_host_e2e_test ${CMAKE_CURRENT_SOURCE_DIR}/viewer/viewer_host_e2e_test.cpp)
  target_include_directories(viewer_host_e2e_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(viewer_host_e2e_test PRIVATE tavro_rtc tavro_signal_dev tavro_platform_synthetic GTest::gtest
                        GTest::gtest_main)
  target_compile_definitions(viewer_host_e2e_test PRIVATE TAVRO_HOST_DEV="$<TARGET_FILE:tavro-host-dev>"
                             TAVRO_SCK_LIB_PATH="$<TARGET_FILE:tavro_sck>")
  add_dependencies(viewer_host_e2e_test tavro-host-dev tavro_sck)
  # The minute under loss has an entry of its own.
  foreach(part viewer_host_e2e_test:-*ThroughLoss viewer_host_e2e_loss_test:*ThroughLoss)
    string(REPLACE ":" ";" pair ${part})
    list(GET pair 0 name)
    list(GET pair 1 filter)
    add_test(NAME ${name}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_in_lan.sh $<TARGET_FILE:viewer_host_e2e_test> --gtest_color=no
                     --gtest_filter=${filter})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180
                         ENVIRONMENT "TAVRO_UPNP=0;TAVRO_STUN=127.0.0.1:9")
  endforeach()
endif()
