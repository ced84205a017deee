// Asio endpoints (TCP or UDP) from socket addresses, without a trip through
// text. The other way is SocketAddr::from_sockaddr(endpoint.data()).
#pragma once

#include <sys/socket.h>

#include <cstring>

#include "base/net.h"

namespace tavro::base {

template <class Endpoint>
Endpoint to_endpoint(const SocketAddr& a) {
  sockaddr_storage ss{};
  const unsigned len = a.to_sockaddr(ss);
  Endpoint ep;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

}  // namespace tavro::base
