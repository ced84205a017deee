/*
 * Drives the whole watch from one coroutine: prepare the network identity, then join, run the
 * session and join again. The join and the back-off wait race against the stop channel, and
 * run_session is handed the same channel. The port, mapping and peer id are made before the loop
 * and reused by every attempt, while the resume token is replaced by each welcome that brings one.
 * Every break out of the loop leads to the one place that removes the router mapping.
 */
#include "rtc/viewer/watch.h"

#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <random>

#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/select.h"
#include "base/text.h"
#include "rtc/nat.h"
#include "rtc/transport.h"
#include "rtc/viewer/session.h"
#include "rtc/viewer/task.h"
#include "signal/signal.h"

namespace tavro::rtc::viewer {

namespace asio = boost::asio;
using core::protocol::ClientMsg;
using core::protocol::ServerMsg;

namespace {

constexpr std::string_view kLog = "tavro_rtc::viewer";

// Thread-local because the coroutine may resume on either of the runtime's two workers, and the
// generator has no lock.
std::size_t coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng() & 1u;
}

std::string nat_line(std::uint16_t port, const nat::PortMapResult& pm, bool v6) {
  const char* v6_word = v6 ? "v6=yes" : "v6=no";
  if (pm.mapping) {
    return fmt::format("udp={} igd={}:{}:{} {}", port, pm.mapping->kind, pm.mapping->external_ip.to_string(),
                       pm.mapping->external_port, v6_word);
  }
  // Without a port no mapping was tried, so "noport" wins over the given reason: port 0 without
  // IPv6 reads "udp=0 igd=noport v6=no".
  std::string_view reason = port == 0 ? "noport" : pm.reason.value_or("none");
  return fmt::format("udp={} igd={} {}", port, reason, v6_word);
}

}  // namespace

std::optional<std::uint16_t> free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. If bind or getsockname
  // fails the result stays empty, and the socket is closed either way.
  a.sin_port = 0;
  std::optional<std::uint16_t> port;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string make_peer_id(bool has_ipv6) {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system's entropy source failed; the id only has to be unlikely to
    // repeat, which the library's own source still gives.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the UUID's version and variant bits and keeps the other random ones: 0xFF becomes 0x4F
  // here and 0xBF in byte 8, so the 13th hex digit is 4 and the 17th is 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out = has_ipv6 ? "a96-" : "a94-";
  for (unsigned char x : b) out += fmt::format("{:02x}", x);
  return out;
}

ClientMsg guest_hello(const std::string& peer_id, const std::optional<std::string>& resume) {
  ClientMsg::Hello h;
  h.name = "app";
  h.role = core::protocol::Role::Guest;
  h.v = 1;
  h.release = std::string(kRelease);
  h.os = std::string(kOs);
  h.client = peer_id;
  h.resume = resume;
  return ClientMsg(std::move(h));
}

ServerErrorKind classify_server_error(std::string_view text, ServerErrorAt at) {
  auto has = [&](std::string_view word) { return text.find(word) != std::string_view::npos; };
  // This branch returns before the session words are tried, so "kicked" at join is Other and
  // run_watch goes on retrying.
  if (at == ServerErrorAt::Join) {
    if (has("password") || has("too many attempts")) return ServerErrorKind::PasswordWanted;
    return ServerErrorKind::Other;
  }
  if (has("kicked")) return ServerErrorKind::Kicked;
  if (has("room closed")) return ServerErrorKind::RoomClosed;
  return ServerErrorKind::Other;
}

// g++ 12 inlines Asio's coroutine-frame operator new here, sees its
// aligned_alloc, and then takes the frame's own operator delete (which frees
// it) for a mismatched one: a false report on Asio's matching pair.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<void> run_watch(ViewerShared shared, std::string base_url, core::id::RoomCode room,
                                std::optional<std::string> resume, StopReceiver stop) {
  const std::uint16_t port = free_udp_port().value_or(0);
  nat::PortMapResult pm;
  // The stop channel is not watched during this await; the stop flag is first looked at on
  // entering the loop.
  if (port != 0) pm = co_await nat::map_port(port, 3);
  const std::string nat = nat_line(port, pm, transport::primary_ipv6().has_value());
  TLOG_INFO(kLog, "watch {} {}", room.str(), nat);
  std::optional<UpnpAddr> upnp;
  if (pm.mapping) upnp = UpnpAddr{pm.mapping->external_ip, pm.mapping->external_port};
  const std::string peer_id = make_peer_id(transport::primary_ipv6().has_value());
  Backoff backoff(shared.options->backoff_start, shared.options->backoff_max);
  base::log::RepeatFilter join_failures;

  for (;;) {
    if (shared.stopping()) break;
    shared.status("conectando…");
    auto joining =
        spawn_result(*shared.runtime, signal::join(base_url, room, guest_hello(peer_id, resume), shared.options->join));
    auto r = co_await base::select(coin(), stop, joining);
    // The unfinished join stays in the task group, which viewer_thread_main stops once this
    // coroutine has returned.
    if (r.index() == 0) break;
    auto& outcome = std::get<1>(r);
    if (outcome && *outcome) {
      signal::Joined joined = std::move(**outcome);
      backoff.reset();
      join_failures.reset();
      const auto& welcome = *joined.welcome.get_if<ServerMsg::Welcome>();
      if (welcome.resume) resume = welcome.resume;
      bool host_present = false;
      for (const auto& p : welcome.peers) host_present |= p.role == core::protocol::Role::Host;
      shared.status(host_present ? "conectando no host…" : "a live está offline, esperando o host…");
      // welcome refers to joined.welcome, so moving joined.connection out leaves it valid.
      SessionArgs args{upnp,        shared, std::move(joined.connection), welcome.ice, nat,
                       welcome.session.value_or(peer_id), port};
      if (co_await run_session(std::move(args), stop) == SessionEnd::End) break;
      // No back-off here: a session that ended with anything but End is followed by a new join at
      // once.
      continue;
    }
    // An empty outcome means the queue closed without a result, as when a stopping group refuses
    // the task.
    std::string text = outcome ? (*outcome).error().message() : std::string("join abandoned");
    if (outcome && (*outcome).error().kind == signal::ErrorKind::Protocol &&
        classify_server_error((*outcome).error().detail, ServerErrorAt::Join) == ServerErrorKind::PasswordWanted) {
      shared.ended("essa live tem senha: abra o link no navegador e entre uma vez");
      break;
    }
    if (join_failures.fresh(text)) TLOG_WARN(kLog, "watch {} signaling: {}", room.str(), base::escape_controls(text));
    shared.status("sem conexão com o servidor, tentando de novo…");
    auto waited = co_await base::select(coin(), stop, base::Deadline(std::chrono::steady_clock::now() + backoff.next()));
    if (waited.index() == 0) break;
    // Reached only after a full wait, so with the default options the delays grow as 1000, 2000,
    // 4000, 8000, 15000 ms.
    backoff.waited();
  }
  if (pm.mapping) co_await nat::unmap_port(*pm.mapping);
}
#pragma GCC diagnostic pop

}  // namespace tavro::rtc::viewer
