# Stand-ins of the NAT help's outside services (STUN servers, a UPnP IGD, a
# NAT-PMP gateway) and the host transport's tests against them in a LAN
# namespace of their own.
add_library(tavro_nat_standins STATIC ${CMAKE_CURRENT_SOURCE_DIR}/nat/standins.cpp)
target_include_directories(tavro_nat_standins PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavro_nat_standins PUBLIC tavro_base tavro_asio tavro_webrtc)

add_executable(rtc_lan_test ${CMAKE_CURRENT_SOURCE_DIR}/nat/host_transport_test.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/nat/peer_link_test.cpp)
target_include_directories(rtc_lan_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(rtc_lan_test PRIVATE tavro_nat_standins tavro_rtc GTest::gtest GTest::gmock GTest::gtest_main)
add_test(NAME rtc_lan_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_in_lan.sh $<TARGET_FILE:rtc_lan_test> --gtest_color=no)
set_tests_properties(rtc_lan_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
                     ENVIRONMENT "TAVRO_UPNP=0;TAVRO_STUN=127.0.0.1:9")

# Headless Chromium against a host peer built by the transport and the
# viewer-peer builder.
add_executable(chromium_host_peer_test ${CMAKE_CURRENT_SOURCE_DIR}/chromium/host_peer_test.cpp)
target_include_directories(chromium_host_peer_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(chromium_host_peer_test PRIVATE tavro_chromium_harness tavro_rtc GTest::gtest GTest::gmock
                      GTest::gtest_main)
add_test(NAME chromium_host_peer_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run_in_lan.sh $<TARGET_FILE:chromium_host_peer_test> --gtest_color=no)
set_tests_properties(chromium_host_peer_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180
                     ENVIRONMENT "TAVRO_UPNP=0;TAVRO_STUN=127.0.0.1:9")
