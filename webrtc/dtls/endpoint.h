// A DTLS 1.2 endpoint (RFC 6347) for DTLS-SRTP (RFC 5763, 5764), sans I/O.
//
// OpenSSL 3 runs the handshake on an in-memory datagram BIO: the caller
// feeds received datagrams and the current time, and polls for datagrams to
// send, events and the next deadline. Retransmission follows the caller's
// clock, not OpenSSL's, so tests can run it on simulated time.
//
// The remote certificate is accepted only when its digest matches one of the
// fingerprints of the remote SDP; there is no other trust. The handshake
// negotiates use_srtp and, once done, hands out the SRTP profile and the
// exported master keys and salts (RFC 5764 section 4.2).
//
//   Endpoint ep(Role::Server, cert, {remote_fp});
//   ep.start(now);
//   ep.handle_datagram(now, bytes);      // from the ICE transport
//   while (auto d = ep.poll_transmit()) send(*d);
//   while (auto ev = ep.poll_event()) ...;  // Connected / Failed / Closed
//   if (auto t = ep.poll_timeout()) arm(*t);  // then ep.handle_timeout(now)
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"
#include "webrtc/clock.h"
#include "webrtc/dtls/certificate.h"
#include "webrtc/srtp/profile.h"

namespace tavro::webrtc::dtls {

enum class Role { Client, Server };

struct Config {
  // In order of preference (the server's order decides).
  std::vector<srtp::Profile> srtp_profiles{srtp::Profile::AeadAes128Gcm, srtp::Profile::AeadAes256Gcm,
                                           srtp::Profile::Aes128CmHmacSha1_80};
  // Largest datagram the endpoint writes.
  std::size_t mtu = 1200;
  // Retransmission timeout of a flight: doubles at each retransmission.
  std::chrono::milliseconds initial_rto{500};
  std::chrono::milliseconds max_rto{4000};
  // The whole handshake, from start() to the peer's Finished.
  std::chrono::milliseconds handshake_timeout{30000};
};

enum class State { New, Connecting, Connected, Failed, Closed };

struct Connected {
  srtp::Profile profile;
  srtp::KeyingMaterial local;   // what we protect with
  srtp::KeyingMaterial remote;  // what the peer protects with
  Fingerprint remote_fingerprint;
};
struct Failed {
  base::Error error;
};
// The peer sent close_notify.
struct Closed {};
using Event = std::variant<Connected, Failed, Closed>;

class Endpoint {
 public:
  // `remote_fingerprints`: every "a=fingerprint" of the remote description;
  // the peer's certificate must match one of them whose hash we support.
  static base::Result<std::unique_ptr<Endpoint>> create(Role role, Certificate certificate,
                                                        std::vector<Fingerprint> remote_fingerprints,
                                                        Config config = {});
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // A client sends its ClientHello; a server starts listening. Datagrams
  // handed in before start() are kept (a few) and processed now.
  void start(Instant now);

  // One received datagram holding one or more DTLS records. A datagram
  // whose record framing is broken (truncated, not DTLS) is dropped whole
  // and reported; the endpoint carries on (DTLS discards bad records).
  base::Result<void> handle_datagram(Instant now, std::span<const std::uint8_t> datagram);
  void handle_timeout(Instant now);
  std::optional<Instant> poll_timeout() const;
  std::optional<std::vector<std::uint8_t>> poll_transmit();
  std::optional<Event> poll_event();

  // Sends close_notify when connected; afterwards the endpoint is inert.
  void close(Instant now);

  State state() const { return state_; }
  Role role() const { return role_; }

  struct Impl;

 private:
  Endpoint(Role role, Config config);
  void drive();
  void fail(base::Error e);
  void on_handshake_done();
  void flush_output();

  Role role_;
  Config config_;
  State state_ = State::New;
  std::unique_ptr<Impl> impl_;
  std::deque<std::vector<std::uint8_t>> early_;  // received before start()
  std::deque<Event> events_;
  std::optional<Instant> handshake_deadline_;
};

// Checks that a datagram is a sequence of whole DTLS records; returns the
// number of records.
base::Result<std::size_t> check_record_framing(std::span<const std::uint8_t> datagram);

}  // namespace tavro::webrtc::dtls
