# Peer connectivity: the shared UDP socket, NAT port mapping, the STUN probe,
# the host transport and the peer connection wrapper.
target_sources(tavro_rtc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/nat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_candidates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_codecs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_diag.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_rtcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/srflx/classify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/srflx/probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_socket.cpp)
target_link_libraries(tavro_rtc PUBLIC tavro_webrtc tavro_core tavro_base tavro_asio PRIVATE miniupnpc natpmp)

tavro_test(rtc_connectivity_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/peer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/srflx/classify_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/srflx/probe_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport_test.cpp
  DEPS tavro_rtc tavro_nat_standins)
