// One SRTP/SRTCP session (RFC 3711) over libsrtp2: the outbound context keyed
// with our master key, the inbound one with the remote's. Every SSRC in either
// direction shares the keys (DTLS-SRTP key sharing). RTP under the AES-GCM
// profiles is transformed with OpenSSL instead, with libsrtp's exact
// results: it is the per-packet path, and libsrtp's cipher back end here is
// slow for it.
//
// Packets are transformed in place in the caller's buffer: protect needs room
// for kMaxTrailer bytes after the packet, so a writer can keep one reusable
// buffer and never allocate per packet.
//
// Not thread-safe; the peer-connection core serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "webrtc/srtp/profile.h"

namespace tavro::webrtc::srtp {

class Session {
 public:
  // Bytes protect_rtp / protect_rtcp may append (tag, MKI, SRTCP index).
  static constexpr std::size_t kMaxTrailer = 16 + 128 + 4;

  static base::Result<Session> create(Profile profile, const KeyingMaterial& local,
                                      const KeyingMaterial& remote);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // `buf` holds the plain packet in its first `len` bytes and has room for
  // the trailer; returns the protected length.
  base::Result<std::size_t> protect_rtp(std::span<std::uint8_t> buf, std::size_t len);
  base::Result<std::size_t> protect_rtcp(std::span<std::uint8_t> buf, std::size_t len);
  // Authenticates and decrypts the `len` bytes at the start of `buf`; returns
  // the plain length. A replayed or forged packet is an error.
  base::Result<std::size_t> unprotect_rtp(std::span<std::uint8_t> buf, std::size_t len);
  base::Result<std::size_t> unprotect_rtcp(std::span<std::uint8_t> buf, std::size_t len);

  Profile profile() const { return profile_; }

 private:
  struct Impl;
  Session(Profile p, std::unique_ptr<Impl> impl);
  Profile profile_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::webrtc::srtp
