/*
 * Asks the configured STUN servers, through one UDP socket, which external address and port they
 * see, and reduces the answers to a report. A round resolves the hosts, builds the requests, sends
 * them, waits, and folds the answers into the report's entries; the retry loop repeats rounds and
 * keeps the better report. With a gate, answers arrive through take_answer from whoever reads the
 * socket; without one, the round reads the socket itself. The gate's ids, servers and slots share
 * one index and change only under its mutex.
 */
#include "rtc/srflx/probe.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/endpoint.h"
#include "base/log.h"
#include "base/select.h"
#include "base/settings.h"
#include "base/text.h"
#include "rtc/nat.h"
#include "webrtc/mux/batch.h"
#include "webrtc/stun/message.h"

namespace tavro::rtc::srflx::probe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Runs once per round, from after the last send, and is not renewed by an answer. With three
// attempts, the answer waits and retry pauses total at most 3 * 1500 + 2 * 200 = 4900 ms, besides
// resolving.
constexpr auto kAnswerWait = 1500ms;
constexpr auto kRetryPause = 200ms;
// getaddrinfo cannot be cancelled; a resolver that hangs must not hold the
// live's start up for longer than this per host.
constexpr auto kResolveLimit = 2s;

// A STUN header is 20 bytes and starts with the message type; 0x0101 is a Binding success
// response. The length check also covers the reads in txid_of.
bool is_binding_success(std::span<const std::uint8_t> d) { return d.size() >= 20 && d[0] == 0x01 && d[1] == 0x01; }

// Copies bytes 8 to 19, the transaction id. The caller must have passed the datagram through
// is_binding_success first, since the length is not checked here.
TxId txid_of(std::span<const std::uint8_t> d) {
  TxId id;
  std::copy(d.begin() + 8, d.begin() + 20, id.begin());
  return id;
}

// A request built but not yet sent. The entry is an index into the report's entries, not a
// pointer, because that vector may reallocate while later hosts are added.
struct Pending {
  std::vector<std::uint8_t> bytes;
  base::SocketAddr dest;
  TxId id;
  std::size_t entry;
};

// The IPv4 addresses of host:port in resolver order, within kResolveLimit.
asio::awaitable<std::vector<base::IpAddr>> resolve_v4(const std::string& host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<base::IpAddr> out;
  // A literal address skips the resolver. An IPv6 literal yields an empty list, which probe_round
  // records as "dns".
  if (auto lit = base::IpAddr::parse(host)) {
    if (lit->is_v4()) out.push_back(*lit);
    co_return out;
  }
  asio::ip::udp::resolver resolver(ex);
  asio::steady_timer limit(ex, kResolveLimit);
  // With as_tuple a failed lookup completes as a value carrying ec. If it threw instead, the ||
  // operator would not count it as finished and would go on waiting for the timer.
  auto r = co_await (resolver.async_resolve(asio::ip::udp::v4(), host, std::to_string(port),
                                            asio::as_tuple(asio::use_awaitable)) ||
                     limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return out;
  auto& [ec, results] = std::get<0>(r);
  if (ec) co_return out;
  for (const auto& e : results) {
    auto a = base::SocketAddr::from_sockaddr(e.endpoint().data());
    if (a && a->is_v4()) out.push_back(a->ip());
  }
  co_return out;
}

// Reads answers from the socket itself (no mux yet) until every slot is
// filled, the deadline passes or a receive fails.
asio::awaitable<std::vector<std::optional<Mapping>>> read_answers(const Socket& socket, const std::vector<TxId>& ids,
                                                                  Clock::time_point deadline) {
  std::vector<std::optional<Mapping>> slots(ids.size());
  // Kept apart from slots because a matching answer may hold no usable IPv4 mapping: it then
  // counts as received though its slot stays empty.
  std::vector<bool> filled(ids.size(), false);
  std::array<std::uint8_t, 1280> buf;
  auto ex = co_await asio::this_coro::executor;
  while (std::find(filled.begin(), filled.end(), false) != filled.end()) {
    // The timer is new on each pass but uses the same absolute deadline, so unrelated datagrams
    // cannot lengthen the wait.
    asio::steady_timer timer(ex, deadline);
    asio::ip::udp::endpoint from;
    auto r = co_await (socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0) break;
    auto [ec, n] = std::get<0>(r);
    if (ec) break;
    std::span<const std::uint8_t> d(buf.data(), n);
    if (!is_binding_success(d)) continue;
    auto id = txid_of(d);
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == id && !filled[i]) {
        slots[i] = decode_mapped(d);
        filled[i] = true;
      }
  }
  co_return slots;
}

}  // namespace

base::Result<std::size_t> send_datagram(const Socket& socket, std::span<const std::uint8_t> bytes,
                                        const base::SocketAddr& to) {
  return webrtc::mux::send_datagram(socket->native_handle(), bytes, to);
}

// --- the gate -------------------------------------------------------------------

void ProbeGate::arm(const std::vector<std::pair<TxId, base::IpAddr>>& requests) {
  std::lock_guard lock(mu_);
  ids_.clear();
  servers_.clear();
  slots_.clear();
  for (const auto& [id, server] : requests) {
    ids_.push_back(id);
    servers_.push_back(server);
    slots_.emplace_back();
  }
}

// Removes a request whose send failed, so that complete() does not wait for it. The remaining
// slots keep their order, which fold_answers relies on.
void ProbeGate::abandon(const TxId& id) {
  std::lock_guard lock(mu_);
  auto it = std::find(ids_.begin(), ids_.end(), id);
  if (it == ids_.end()) return;
  // The index is taken before the erase, which invalidates the iterator.
  auto i = static_cast<std::size_t>(it - ids_.begin());
  ids_.erase(it);
  servers_.erase(servers_.begin() + static_cast<std::ptrdiff_t>(i));
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
}

namespace {
// Two filled slots agree on the mapping while their servers differ.
bool agreed(const std::vector<std::optional<Mapping>>& slots, const std::vector<base::IpAddr>& servers) {
  // Equal mappings from one server address prove nothing about other destinations, and two hosts
  // may resolve to the same address, so differing servers are required.
  for (std::size_t i = 0; i < slots.size(); ++i)
    for (std::size_t j = i + 1; j < slots.size(); ++j)
      if (slots[i] && slots[j] && *slots[i] == *slots[j] && servers[i] != servers[j]) return true;
  return false;
}
}  // namespace

// Ends the wait when nothing is armed, when each slot is filled, or as soon as two different
// servers agree, without waiting for slower ones.
bool ProbeGate::complete() const {
  std::lock_guard lock(mu_);
  if (ids_.empty()) return true;
  if (std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s.has_value(); })) return true;
  return agreed(slots_, servers_);
}

// True means the datagram answered an armed request and is consumed; false means it is not the
// gate's.
bool ProbeGate::take_answer(std::span<const std::uint8_t> datagram) {
  if (!is_binding_success(datagram)) return false;
  auto id = txid_of(datagram);
  {
    std::lock_guard lock(mu_);
    auto it = std::find(ids_.begin(), ids_.end(), id);
    if (it == ids_.end()) return false;
    auto& slot = slots_[static_cast<std::size_t>(it - ids_.begin())];
    // Keeps the first decoded mapping. An answer that cannot be decoded is still consumed but
    // leaves the slot empty, so a later one with the same id may fill it.
    if (!slot) slot = decode_mapped(datagram);
  }
  // Sent after the lock is released, since the woken round calls complete(), which takes the same
  // mutex.
  signal_.notify_one();
  return true;
}

// Copies the slots and forgets the ids under one lock, so no answer can slip in between; from then
// on take_answer returns false for this round's ids.
ProbeGate::Settled ProbeGate::settle_and_clear() {
  std::lock_guard lock(mu_);
  Settled s;
  s.slots = slots_;
  bool any_empty = std::any_of(slots_.begin(), slots_.end(), [](const auto& x) { return !x.has_value(); });
  // Set when agreement was reached with some slot still empty. It must be computed before the
  // vectors are cleared.
  s.early = any_empty && agreed(slots_, servers_);
  ids_.clear();
  servers_.clear();
  slots_.clear();
  return s;
}

// --- pure helpers -------------------------------------------------------------------

std::optional<Mapping> decode_mapped(std::span<const std::uint8_t> datagram) {
  if (!is_binding_success(datagram)) return std::nullopt;
  auto m = webrtc::stun::Message::parse(datagram);
  if (!m) return std::nullopt;
  auto a = m->xor_mapped_address();
  // An IPv6 mapping is treated like no mapping at all.
  if (!a || !a->is_v4()) return std::nullopt;
  return Mapping{a->ip(), a->port()};
}

std::optional<std::pair<std::string, std::uint16_t>> stun_host_port(std::string_view url) {
  if (!url.starts_with("stun:")) return std::nullopt;
  url.remove_prefix(5);
  // Splits at the last colon: "stun:example.org:3478" gives "example.org" and 3478. A URL without
  // a port is refused.
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = url.substr(colon + 1);
  // One leading plus is tolerated: "+3478" leaves "3478", whereas "++3478" leaves "+3478" and is
  // refused below.
  if (port.starts_with('+')) port.remove_prefix(1);
  std::uint16_t p = 0;
  if (port.empty() || port.front() == '+' || !base::parse_decimal(port, p)) return std::nullopt;
  return std::pair{std::string(url.substr(0, colon)), p};
}

std::vector<std::string> probe_urls() {
  std::vector<std::string> out;
  // Each setting must already include its port, or stun_host_port refuses the URL and the entry
  // ends as "url".
  for (const auto& h : base::settings::stun_hosts()) out.push_back("stun:" + h);
  return out;
}

// Slots carry no reference to their entry: the k-th entry still marked "timeout" takes slot k.
// With outcomes timeout, dns, send, timeout, the first entry takes slot 0 and the last takes slot
// 1. Changing that marker or the slot order would give mappings to the wrong servers.
void fold_answers(ProbeReport& report, const std::vector<std::optional<Mapping>>& slots, bool settled_early,
                  std::uint16_t mux_port) {
  std::size_t k = 0;
  for (auto& e : report.entries) {
    if (e.outcome != std::optional<std::string_view>("timeout")) continue;
    const std::optional<Mapping>* slot = k < slots.size() ? &slots[k] : nullptr;
    ++k;
    if (slot && *slot) {
      e.mapped = **slot;
      // A non-public address keeps its mapping but gets an outcome, so it counts as answered and
      // is left out of the classification below.
      e.outcome = nat::is_public_ipv4((*slot)->first) ? std::nullopt : std::optional<std::string_view>("cgnat");
    } else if (settled_early) {
      e.outcome = "late";
    }
  }
  std::size_t answered = std::count_if(report.entries.begin(), report.entries.end(),
                                       [](const ProbeEntry& e) { return e.mapped.has_value(); });
  report.answered = static_cast<std::uint8_t>(std::min<std::size_t>(answered, 255));

  std::vector<Mapping> maps;
  std::vector<std::optional<base::IpAddr>> servers;
  for (const auto& e : report.entries) {
    if (!e.mapped || e.outcome) continue;
    // Counts each server address once; two answers from the same server would otherwise pass for
    // agreement and yield Eim.
    if (std::find(servers.begin(), servers.end(), e.server) != servers.end()) continue;
    servers.push_back(e.server);
    maps.push_back(*e.mapped);
  }
  report.cls = classify::classify_maps(maps);
  std::string formatted = classify::format_maps(report.entries);
  // Unknown gets here with a single mapping, which is still chosen but carries that class. For Eim
  // the most frequent mapping wins: in {a, b, b}, b with count 2 replaces a with count 1.
  if (report.cls != MappingClass::Edm && !maps.empty()) {
    const Mapping* best = nullptr;
    std::ptrdiff_t best_count = 0;
    for (const auto& m : maps) {
      auto c = std::count(maps.begin(), maps.end(), m);
      if (c > best_count) {
        best = &m;
        best_count = c;
      }
    }
    report.chosen = Chosen{"stun", best->first, best->second, report.cls};
    TLOG_INFO(kLog, "stun mapped {}:{} mux={} map={} {}", best->first, best->second, mux_port,
              classify::word(report.cls), formatted);
  } else {
    report.chosen.reset();
    TLOG_INFO(kLog, "stun map={} mux={}; not advertising {}", classify::word(report.cls), mux_port, formatted);
  }
}

// The done argument is the number of rounds already run. A chosen mapping ends the retries, and
// Edm earns just one more round. Otherwise a failed lookup, URL, send or answer justifies another
// try, while "cgnat" and "late" do not.
bool retry_stun(const ProbeReport& report, std::uint8_t done, std::uint8_t max_attempts) {
  if (done >= max_attempts || report.chosen) return false;
  if (report.cls == MappingClass::Edm) return done == 1;
  for (const auto& e : report.entries)
    if (e.outcome && (*e.outcome == "dns" || *e.outcome == "url" || *e.outcome == "send" || *e.outcome == "build" ||
                      *e.outcome == "timeout"))
      return true;
  return report.answered == 0;
}

// --- rounds -----------------------------------------------------------------------------

asio::awaitable<ProbeReport> probe_round(std::shared_ptr<ProbeGate> gate, Socket socket, std::uint16_t mux_port) {
  boost::system::error_code ec;
  auto local = socket->local_endpoint(ec);
  // An IPv6 socket needs IPv4 destinations in mapped form, ::ffff:a.b.c.d, so the family is read
  // once up front.
  bool v6 = !ec && local.protocol() == asio::ip::udp::v6();

  ProbeReport report;
  std::vector<Pending> pending;
  std::vector<base::IpAddr> used;
  for (const auto& url : probe_urls()) {
    std::string_view tag = classify::stun_tag(url);
    auto hp = stun_host_port(url);
    if (!hp) {
      report.entries.push_back(ProbeEntry{std::nullopt, tag, "url", std::nullopt});
      continue;
    }
    ++report.queried;
    auto addrs = co_await resolve_v4(hp->first, hp->second);
    if (addrs.empty()) {
      TLOG_DEBUG(kLog, "stun {} resolve failed", hp->first);
      report.entries.push_back(ProbeEntry{std::nullopt, tag, "dns", std::nullopt});
      continue;
    }
    // Prefers an address no earlier host took, because repeated servers add nothing to the
    // verdict. If all are taken, the first is used again.
    auto pick = std::find_if(addrs.begin(), addrs.end(),
                             [&](const base::IpAddr& a) { return std::find(used.begin(), used.end(), a) == used.end(); });
    base::IpAddr server = pick == addrs.end() ? addrs.front() : *pick;
    if (std::find(used.begin(), used.end(), server) == used.end()) used.push_back(server);

    TxId id = webrtc::stun::random_transaction_id();
    auto bytes = webrtc::stun::Builder(webrtc::stun::Class::Request, webrtc::stun::kBinding, id).build();
    base::SocketAddr dest(v6 ? server.to_v4_mapped() : server, hp->second);
    // Starts as "timeout", which doubles as the marker for a request awaiting its slot; a failed
    // send or an answer changes it later.
    report.entries.push_back(ProbeEntry{std::nullopt, tag, "timeout", server});
    pending.push_back(Pending{std::move(bytes), dest, id, report.entries.size() - 1});
  }

  if (gate) {
    std::vector<std::pair<TxId, base::IpAddr>> armed;
    // Undoes the mapped form so that the gate compares plain IPv4 server addresses.
    for (const auto& p : pending) armed.emplace_back(p.id, p.dest.ip().unmapped());
    // Must come before the sends: an answer that arrives before its id is armed would not be
    // recognised.
    gate->arm(armed);
  }
  std::vector<TxId> sent_ids;
  for (const auto& p : pending) {
    if (!send_datagram(socket, p.bytes, p.dest)) {
      report.entries[p.entry].outcome = "send";
      if (gate) gate->abandon(p.id);
      continue;
    }
    ++report.sent;
    // Only sent requests are listed, in entry order, so the slots from read_answers line up with
    // the entries still marked "timeout".
    sent_ids.push_back(p.id);
  }

  std::vector<std::optional<Mapping>> slots;
  bool early = false;
  auto deadline = Clock::now() + kAnswerWait;
  if (gate) {
    if (!sent_ids.empty()) {
      // A signal only says that some answer came, so the condition is checked again each time.
      // Index 1 is the deadline, which ends the loop with whatever was collected.
      while (!gate->complete()) {
        auto r = co_await base::select(0, gate->signal(), base::Deadline(deadline));
        if (r.index() == 1) break;
      }
    }
    // Also runs after a deadline or when nothing was sent, leaving the gate empty for the next
    // round.
    auto settled = gate->settle_and_clear();
    slots = std::move(settled.slots);
    early = settled.early;
  } else if (!sent_ids.empty()) {
    slots = co_await read_answers(socket, sent_ids, deadline);
  }
  fold_answers(report, slots, early, mux_port);
  co_return report;
}

asio::awaitable<ProbeReport> probe_with_retries(std::shared_ptr<ProbeGate> gate, Socket socket, std::uint16_t mux_port,
                                                std::uint8_t max_attempts) {
  auto ex = co_await asio::this_coro::executor;
  ProbeReport kept = co_await probe_round(gate, socket, mux_port);
  std::uint8_t done = 1;
  while (retry_stun(kept, done, max_attempts)) {
    asio::steady_timer pause(ex, kRetryPause);
    co_await pause.async_wait(asio::use_awaitable);
    ProbeReport next = co_await probe_round(gate, socket, mux_port);
    // The loop runs only while kept has no chosen mapping. A new round replaces it by having one,
    // or by drawing at least as many answers: after 2 answers, a round with 1 and no choice is
    // discarded. The kept report also decides whether to retry again.
    if (next.chosen || (!kept.chosen && next.answered >= kept.answered)) kept = std::move(next);
    ++done;
  }
  co_return kept;
}

asio::awaitable<ProbeReport> reprobe(Socket socket, std::shared_ptr<ProbeGate> gate, std::uint16_t mux_port,
                                     std::uint8_t attempts) {
  return probe_with_retries(std::move(gate), std::move(socket), mux_port, std::max<std::uint8_t>(attempts, 1));
}

}  // namespace tavro::rtc::srflx::probe
