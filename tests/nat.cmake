# Stand-ins of the NAT help's outside services (STUN servers, a UPnP IGD, a
# NAT-PMP gateway) and the host transport's tests against them in a LAN
# namespace of their own.
add_library(tavro_nat_standins STATIC ${CMAKE_CURRENT_SOURCE_DIR}/nat/standins.cpp)
target_include_directories(tavro_nat_standins PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavro_nat_standins PUBLIC tavro_base tavro_asio tavro_webrtc)

tavro_lan_test(rtc_lan_test
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/nat/host_transport_test.cpp
                       ${CMAKE_CURRENT_SOURCE_DIR}/nat/peer_link_test.cpp
               DEPS tavro_nat_standins tavro_rtc TIMEOUT 120)

# Headless Chromium against a host peer built by the transport and the
# viewer-peer builder.
tavro_lan_test(chromium_host_peer_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/chromium/host_peer_test.cpp
               DEPS tavro_chromium_harness tavro_rtc)
