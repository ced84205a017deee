# Stand-ins of the NAT help's outside services (STUN servers, a UPnP IGD, a
# NAT-PMP gateway) and the host transport's tests against them in a LAN
# namespace of their own.
add_library(tavro_nat_standins STATIC ${CMAKE_CURRENT_SOURCE_DIR}/nat/standins.cpp)
target_include_directories(tavro_nat_standins PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavro_nat_standins PUBLIC tavro_base tavro_asio tavro_webrtc)
