// Stand-ins of the outside services the host's NAT help talks to: STUN
// servers with scripted answers, a UPnP Internet Gateway Device (SSDP,
// device description, SOAP WANIPConnection:1) and a NAT-PMP gateway.
//
// Each runs on an io_context thread of its own and stops when destroyed.
// They must only ever be bound inside a network namespace the test made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/net.h"

namespace tavro::testing::nat {

class Runner {
 public:
  Runner();
  ~Runner();
  boost::asio::io_context& io() { return io_; }
  // Runs `f` on the runner's thread and waits for it.
  void run_now(std::function<void()> f);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// A STUN server: answers Binding requests with a scripted mapped address
// (the request's real source when none is scripted).
class StunServer {
 public:
  struct Script {
    std::optional<base::SocketAddr> mapped;
    std::chrono::milliseconds delay{0};
    bool silent = false;
  };
  StunServer(const base::SocketAddr& bind, Script script);
  ~StunServer();
  base::SocketAddr address() const { return address_; }
  int requests() const { return requests_.load(); }

  struct Impl;

 private:
  // The runner outlives the sockets of impl_.
  Runner runner_;
  std::shared_ptr<Impl> impl_;
  base::SocketAddr address_;
  std::atomic<int> requests_{0};
};

// One UPnP IGD (version 1, WANIPConnection:1) answering SSDP on
// 239.255.255.250:1900 and SOAP on `http_addr`.
class Igd {
 public:
  struct Mapping {
    std::string client;
    std::uint16_t internal_port;
    std::string description;
  };
  // `external_ip` empty: GetExternalIPAddress fails.
  Igd(const base::IpAddr& http_ip, std::string external_ip);
  ~Igd();
  std::map<std::uint16_t, Mapping> table() const;
  // Holds an external port for another device (AddPortMapping then 718).
  void occupy(std::uint16_t external_port);
  std::vector<std::string> actions() const;
  int searches() const;
  // Once it holds a mapping, answers GetExternalIPAddress only after `d`
  // (a gateway that turns slow after the mapping was made).
  void delay_external_ip(std::chrono::milliseconds d);

  struct Impl;

 private:
  // The runner outlives the sockets of impl_.
  Runner runner_;
  std::shared_ptr<Impl> impl_;
};

// A NAT-PMP gateway (RFC 6886) on `addr`:5351.
class NatPmpGateway {
 public:
  struct Script {
    base::IpAddr external_ip;
    // The public port granted; 0 grants the one suggested.
    std::uint16_t grant = 0;
  };
  NatPmpGateway(const base::IpAddr& addr, Script script);
  ~NatPmpGateway();
  // private port -> public port of live mappings.
  std::map<std::uint16_t, std::uint16_t> table() const;
  int requests() const;

  struct Impl;

 private:
  // The runner outlives the sockets of impl_.
  Runner runner_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavro::testing::nat
