// STUN Binding probes through the live's shared UDP socket: one round asks
// every server of the probe list once, waits up to 1.5 s for the answers,
// records per server what happened and picks the mapping that may be
// advertised. Without a gate the probe reads the socket itself (no mux yet);
// with one, the mux receive path hands it the answers (ProbeGate).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "base/net.h"
#include "base/watch.h"
#include "rtc/srflx/classify.h"

namespace tavro::rtc::srflx::probe {

inline constexpr std::string_view kLog = "tavro_rtc::srflx::probe";

using classify::Mapping;
using classify::MappingClass;
using TxId = std::array<std::uint8_t, 12>;

struct ProbeEntry {
  std::optional<Mapping> mapped;
  std::string_view tag;
  // "url", "dns", "build", "send", "timeout", "late", "cgnat"; none for a
  // usable public answer.
  std::optional<std::string_view> outcome;
  std::optional<base::IpAddr> server;
  bool operator==(const ProbeEntry&) const = default;
};

struct Chosen {
  std::string_view source = "stun";
  base::IpAddr ip;
  std::uint16_t port = 0;
  MappingClass cls = MappingClass::Unknown;
  bool operator==(const Chosen&) const = default;
};

struct ProbeReport {
  std::vector<ProbeEntry> entries;
  std::optional<Chosen> chosen;
  MappingClass cls = MappingClass::Unknown;
  std::uint8_t queried = 0;
  std::uint8_t sent = 0;
  std::uint8_t answered = 0;
};

// One per live: the probe arms it with its transaction ids, the mux receive
// path hands it every datagram first and it keeps the answers it expects.
class ProbeGate {
 public:
  void arm(const std::vector<std::pair<TxId, base::IpAddr>>& requests);
  void abandon(const TxId& id);
  bool complete() const;
  // True when the datagram answered an armed request and is consumed.
  bool take_answer(std::span<const std::uint8_t> datagram);

  // The probe's side of the wait.
  struct Settled {
    std::vector<std::optional<Mapping>> slots;
    bool early = false;
  };
  Settled settle_and_clear();
  base::Notify& signal() { return signal_; }

 private:
  mutable std::mutex mu_;
  std::vector<TxId> ids_;
  std::vector<base::IpAddr> servers_;
  std::vector<std::optional<Mapping>> slots_;
  base::Notify signal_;
};

// The mapped address of a STUN Binding success response (XOR-MAPPED-ADDRESS,
// IPv4 only).
std::optional<Mapping> decode_mapped(std::span<const std::uint8_t> datagram);
// "stun:" host ":" port, split at the last ':'.
std::optional<std::pair<std::string, std::uint16_t>> stun_host_port(std::string_view url);
// The probe list: "stun:" + each of the configured STUN hosts.
std::vector<std::string> probe_urls();

using Socket = std::shared_ptr<boost::asio::ip::udp::socket>;

// One datagram on the socket's descriptor, without waiting: callable from
// any thread while another one receives on the socket.
base::Result<std::size_t> send_datagram(const Socket& socket, std::span<const std::uint8_t> bytes,
                                        const base::SocketAddr& to);

boost::asio::awaitable<ProbeReport> probe_round(std::shared_ptr<ProbeGate> gate, Socket socket,
                                                std::uint16_t mux_port);
boost::asio::awaitable<ProbeReport> probe_with_retries(std::shared_ptr<ProbeGate> gate, Socket socket,
                                                       std::uint16_t mux_port, std::uint8_t max_attempts);
boost::asio::awaitable<ProbeReport> reprobe(Socket socket, std::shared_ptr<ProbeGate> gate, std::uint16_t mux_port,
                                            std::uint8_t attempts);
bool retry_stun(const ProbeReport& report, std::uint8_t done, std::uint8_t max_attempts);

// Steps of a round that need no network, exposed for tests: fold the answer
// slots into the entries and fill counters, class and choice.
void fold_answers(ProbeReport& report, const std::vector<std::optional<Mapping>>& slots, bool settled_early,
                  std::uint16_t mux_port);

}  // namespace tavro::rtc::srflx::probe
