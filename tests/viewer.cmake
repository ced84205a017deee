# The viewer engine end to end: the local signalling server, a host made from
# our WebRTC stack, and the viewer, in a LAN namespace of their own.
add_library(tavro_viewer_host_standin STATIC ${CMAKE_CURRENT_SOURCE_DIR}/viewer/host_standin.cpp)
target_include_directories(tavro_viewer_host_standin PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavro_viewer_host_standin PUBLIC tavro_signal tavro_webrtc tavro_test_media)

tavro_lan_test(viewer_e2e_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/viewer/viewer_e2e_test.cpp
               DEPS tavro_viewer_host_standin tavro_rtc tavro_signal_dev tavro_platform_synthetic
                    tavro_platform_testing)

# The viewer against the real host engine, once tavro-host-dev is built.
if(TARGET tavro-host-dev)
  tavro_lan_test(viewer_host_e2e_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/viewer/viewer_host_e2e_test.cpp
                 DEPS tavro_rtc tavro_signal_dev tavro_platform_synthetic ARGS --gtest_filter=-*ThroughLoss)
  target_compile_definitions(viewer_host_e2e_test PRIVATE TAVRO_HOST_DEV="$<TARGET_FILE:tavro-host-dev>"
                             TAVRO_SCK_LIB_PATH="$<TARGET_FILE:tavro_sck>")
  add_dependencies(viewer_host_e2e_test tavro-host-dev tavro_sck)
  # The minute under loss, and the two minutes of copies of the viewer's
  # client text under loss, have entries of their own.
  tavro_lan_test(viewer_host_e2e_loss_test RUN viewer_host_e2e_test ARGS --gtest_filter=*StaysWatchingThroughLoss)
  tavro_lan_test(viewer_host_e2e_impostor_loss_test RUN viewer_host_e2e_test
                 ARGS --gtest_filter=*DoNotCutItOffThroughLoss TIMEOUT 300)
endif()
