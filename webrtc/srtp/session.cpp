#include "webrtc/srtp/session.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include "webrtc/srtp/gcm_cipher.h"

namespace tavro::webrtc::srtp {
namespace {

// Large enough for the reordering a congested path produces, and for
// retransmissions (NACK) arriving well after the original.
constexpr unsigned long kReplayWindow = 1024;

srtp_err_status_t init_library() {
  static srtp_err_status_t status = srtp_init();
  return status;
}

std::string_view status_text(srtp_err_status_t s) {
  switch (s) {
    case srtp_err_status_ok: return "ok";
    case srtp_err_status_bad_param: return "bad parameter";
    case srtp_err_status_alloc_fail: return "allocation failed";
    case srtp_err_status_auth_fail: return "authentication failed";
    case srtp_err_status_cipher_fail: return "cipher failure";
    case srtp_err_status_replay_fail: return "replayed packet";
    case srtp_err_status_replay_old: return "packet too old for the replay window";
    case srtp_err_status_no_ctx: return "no context for the stream";
    case srtp_err_status_parse_err: return "malformed packet";
    case srtp_err_status_key_expired: return "key expired";
    default: return "failure";
  }
}

base::Error srtp_error(std::string_view what, srtp_err_status_t s) {
  return base::Error::msg("srtp: {}: {} ({})", what, status_text(s), static_cast<int>(s));
}

srtp_profile_t to_libsrtp(Profile p) {
  switch (p) {
    case Profile::Aes128CmHmacSha1_80: return srtp_profile_aes128_cm_sha1_80;
    case Profile::Aes128CmHmacSha1_32: return srtp_profile_aes128_cm_sha1_32;
    case Profile::AeadAes128Gcm: return srtp_profile_aead_aes_128_gcm;
    case Profile::AeadAes256Gcm: return srtp_profile_aead_aes_256_gcm;
  }
  return srtp_profile_reserved;
}

base::Result<srtp_t> make_context(Profile profile, const KeyingMaterial& km, bool outbound) {
  ProfileInfo info = profile_info(profile);
  if (km.key.size() != info.key_len || km.salt.size() != info.salt_len) {
    return std::unexpected(base::Error::msg("srtp: {} needs a {}-byte key and a {}-byte salt, got {} and {}",
                                            info.openssl_name, info.key_len, info.salt_len, km.key.size(),
                                            km.salt.size()));
  }
  // libsrtp wants key and salt back to back.
  std::vector<unsigned char> master(km.key.begin(), km.key.end());
  master.insert(master.end(), km.salt.begin(), km.salt.end());

  srtp_policy_t policy{};
  srtp_profile_t lp = to_libsrtp(profile);
  if (auto s = srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, lp); s != srtp_err_status_ok) {
    return std::unexpected(srtp_error("rtp policy", s));
  }
  if (auto s = srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, lp); s != srtp_err_status_ok) {
    return std::unexpected(srtp_error("rtcp policy", s));
  }
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.ssrc.value = 0;
  policy.key = master.data();
  policy.window_size = kReplayWindow;
  // A NACK responder resends the very packet it sent before.
  policy.allow_repeat_tx = outbound ? 1 : 0;
  policy.next = nullptr;

  srtp_t ctx = nullptr;
  auto s = srtp_create(&ctx, &policy);
  std::fill(master.begin(), master.end(), 0);
  if (s != srtp_err_status_ok) return std::unexpected(srtp_error("create session", s));
  return ctx;
}

}  // namespace

// RTP under AEAD_AES_128_GCM / AEAD_AES_256_GCM (RFC 7714), both ways, on
// OpenSSL contexts keyed once per direction. A host protects every packet of
// every viewer and a viewer unprotects every packet it gets; the libsrtp here
// runs AES-GCM through NSS, whose per-call context set-up and locks cost
// several times the cipher itself and serialise the threads that send. RTCP
// stays with libsrtp. The keys, the rollover counter and the replay window
// follow RFC 3711 exactly as libsrtp applies them, so neither peer can tell.
class GcmRtp {
 public:
  static std::unique_ptr<GcmRtp> create(Profile profile, const KeyingMaterial& local, const KeyingMaterial& remote) {
    auto g = std::unique_ptr<GcmRtp>(new GcmRtp());
    if (!g->out_.init(profile, local, GcmCipher::Direction::Seal) ||
        !g->in_.init(profile, remote, GcmCipher::Direction::Open))
      return nullptr;
    return g;
  }

  // Same contract as srtp_protect: `len` plain bytes in `buf`, room after
  // them for the 16-byte tag.
  base::Result<std::size_t> protect(std::uint8_t* buf, std::size_t len) {
    const std::size_t header = header_length(buf, len);
    if (header == 0) return std::unexpected(srtp_error("protect rtp", srtp_err_status_parse_err));
    const std::uint16_t seq = static_cast<std::uint16_t>(buf[2] << 8 | buf[3]);
    Stream& st = out_.stream(ssrc_of(buf));
    std::uint32_t roc = 0;
    const std::int64_t delta = estimate(st, seq, roc);
    if (!out_.crypt(buf, header, len - header, roc, buf + len)) {
      return std::unexpected(srtp_error("protect rtp", srtp_err_status_cipher_fail));
    }
    // A resend keeps the window where it is; anything newer moves it on.
    if (delta > 0) advance(st, delta);
    return len + kTag;
  }

  // Same contract as srtp_unprotect.
  base::Result<std::size_t> unprotect(std::uint8_t* buf, std::size_t len) {
    const std::size_t header = header_length(buf, len);
    if (header == 0 || len - header < kTag) {
      return std::unexpected(srtp_error("unprotect rtp", srtp_err_status_parse_err));
    }
    const std::uint16_t seq = static_cast<std::uint16_t>(buf[2] << 8 | buf[3]);
    const std::uint32_t ssrc = ssrc_of(buf);
    // A stream exists only once a packet of it has been authenticated.
    std::optional<Stream> fresh;
    Stream* found = in_.find(ssrc);
    Stream& st = found ? *found : fresh.emplace(Stream{ssrc, 0, {}});
    std::uint32_t roc = 0;
    const std::int64_t delta = estimate(st, seq, roc);
    if (delta <= 0) {
      if (-delta >= static_cast<std::int64_t>(kWindow))
        return std::unexpected(srtp_error("unprotect rtp", srtp_err_status_replay_old));
      if (st.seen.test(st.index - static_cast<std::uint64_t>(-delta)))
        return std::unexpected(srtp_error("unprotect rtp", srtp_err_status_replay_fail));
    }
    const std::size_t body = len - header - kTag;
    if (!in_.crypt(buf, header, body, roc, buf + header + body)) {
      return std::unexpected(srtp_error("unprotect rtp", srtp_err_status_auth_fail));
    }
    Stream& kept = found ? *found : in_.add(*fresh);
    if (delta > 0) {
      advance(kept, delta);
    } else {
      kept.seen.set(kept.index - static_cast<std::uint64_t>(-delta));
    }
    return len - kTag;
  }

 private:
  static constexpr int kTag = 16;
  static constexpr std::size_t kWindow = kReplayWindow;

  // Which of the kWindow indices up to a stream's highest were handled: the
  // bit of index i is bit i mod kWindow, so moving the window on clears the
  // bits of the indices it passes instead of shifting the whole window for
  // every packet.
  struct Seen {
    std::array<std::uint64_t, kWindow / 64> words{};
    bool test(std::uint64_t i) const { return words[(i % kWindow) / 64] >> (i % 64) & 1; }
    void set(std::uint64_t i) { words[(i % kWindow) / 64] |= std::uint64_t{1} << (i % 64); }
    void clear(std::uint64_t i) { words[(i % kWindow) / 64] &= ~(std::uint64_t{1} << (i % 64)); }
  };
  static_assert(kWindow % 64 == 0);

  // One SSRC: the highest index handled (rollover counter << 16 | sequence
  // number) and which of the kWindow indices up to it were.
  struct Stream {
    std::uint32_t ssrc;
    std::uint64_t index;
    Seen seen;
  };

  struct Direction {
    std::unique_ptr<GcmCipher> aead;
    std::uint8_t salt[12] = {};
    std::vector<Stream> streams;

    ~Direction() { OPENSSL_cleanse(salt, sizeof salt); }

    bool init(Profile profile, const KeyingMaterial& km, GcmCipher::Direction dir) {
      const bool wide = profile == Profile::AeadAes256Gcm;
      std::uint8_t key[32];
      if (km.salt.size() != sizeof salt || km.key.size() != (wide ? 32u : 16u)) return false;
      // Session key (label 0) and salt (label 2) from the AES-CM PRF.
      const EVP_CIPHER* prf = wide ? EVP_aes_256_ctr() : EVP_aes_128_ctr();
      bool ok = derive(prf, km, 0x00, key, km.key.size()) && derive(prf, km, 0x02, salt, sizeof salt);
      if (ok) aead = GcmCipher::create(std::span<const std::uint8_t>(key, km.key.size()), dir);
      OPENSSL_cleanse(key, sizeof key);
      return ok && aead;
    }

    Stream* find(std::uint32_t ssrc) {
      for (auto& st : streams)
        if (st.ssrc == ssrc) return &st;
      return nullptr;
    }
    Stream& add(const Stream& st) { return streams.emplace_back(st); }
    Stream& stream(std::uint32_t ssrc) {
      Stream* st = find(ssrc);
      return st ? *st : add(Stream{ssrc, 0, {}});
    }

    // Encrypts (or decrypts and authenticates) the body after the header in
    // place; `tag` is where the tag goes (or is read from).
    bool crypt(std::uint8_t* buf, std::size_t header, std::size_t body, std::uint32_t roc, std::uint8_t* tag) {
      // RFC 7714 8.1: 00 00 || SSRC || ROC || SEQ, XOR the session salt.
      std::uint8_t iv[12] = {0, 0,
                             buf[8], buf[9], buf[10], buf[11],
                             static_cast<std::uint8_t>(roc >> 24), static_cast<std::uint8_t>(roc >> 16),
                             static_cast<std::uint8_t>(roc >> 8), static_cast<std::uint8_t>(roc),
                             buf[2], buf[3]};
      for (std::size_t i = 0; i < sizeof iv; ++i) iv[i] ^= salt[i];
      return aead->run(iv, std::span<const std::uint8_t>(buf, header), buf + header, body, tag);
    }
  };

  GcmRtp() = default;

  static std::uint32_t ssrc_of(const std::uint8_t* buf) {
    return static_cast<std::uint32_t>(buf[8]) << 24 | buf[9] << 16 | buf[10] << 8 | buf[11];
  }

  // RFC 3711 4.3: the PRF is AES in counter mode keyed with the master key,
  // its first counter block (master salt, padded with zeros to 14 bytes) XOR
  // (label at byte 7), followed by a 16-bit block counter from 0; the key
  // stream is the derived key.
  static bool derive(const EVP_CIPHER* prf, const KeyingMaterial& km, std::uint8_t label, std::uint8_t* out,
                     std::size_t len) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::uint8_t counter[16] = {};
    std::memcpy(counter, km.salt.data(), std::min(km.salt.size(), std::size_t{14}));
    counter[7] ^= label;
    std::memset(out, 0, len);
    int n = 0;
    return c && EVP_EncryptInit_ex(c.get(), prf, nullptr, km.key.data(), counter) == 1 &&
           EVP_EncryptUpdate(c.get(), out, &n, out, static_cast<int>(len)) == 1 && n == static_cast<int>(len);
  }

  // Fixed header, CSRCs and the extension; 0 when the packet is shorter.
  static std::size_t header_length(const std::uint8_t* buf, std::size_t len) {
    if (len < 12 || (buf[0] >> 6) != 2) return 0;
    std::size_t h = 12 + 4 * std::size_t(buf[0] & 0x0F);
    if (buf[0] & 0x10) {
      if (len < h + 4) return 0;
      h += 4 + 4 * (std::size_t(buf[h + 2]) << 8 | buf[h + 3]);
    }
    return h <= len ? h : 0;
  }

  // The packet's rollover counter, and how far its index lies beyond the
  // stream's highest (RFC 3711 3.3.1, appendix A). Until the highest index
  // passes 32768 the counter is taken as 0: a stream that starts low would
  // otherwise be guessed to come from before a wrap that never happened.
  static std::int64_t estimate(const Stream& st, std::uint16_t seq, std::uint32_t& roc) {
    const std::uint64_t median = 1u << 15;
    if (st.index <= median) {
      roc = 0;
      return static_cast<std::int64_t>(seq) - static_cast<std::int64_t>(st.index);
    }
    const std::uint32_t local_roc = static_cast<std::uint32_t>(st.index >> 16);
    const std::uint16_t local_seq = static_cast<std::uint16_t>(st.index);
    std::int64_t diff = static_cast<std::int64_t>(seq) - local_seq;
    roc = local_roc;
    if (local_seq < median) {
      if (seq > local_seq && static_cast<std::uint64_t>(seq - local_seq) > median) {
        roc = local_roc - 1;
        diff -= 65536;
      }
    } else if (local_seq - median > seq) {
      roc = local_roc + 1;
      diff += 65536;
    }
    return diff;
  }

  static void advance(Stream& st, std::int64_t delta) {
    if (delta >= static_cast<std::int64_t>(kWindow)) {
      st.seen = Seen{};
    } else {
      for (std::int64_t d = 1; d < delta; ++d) st.seen.clear(st.index + static_cast<std::uint64_t>(d));
    }
    st.index += static_cast<std::uint64_t>(delta);
    st.seen.set(st.index);
  }

  Direction out_, in_;
};

struct Session::Impl {
  srtp_t out = nullptr;
  srtp_t in = nullptr;
  std::unique_ptr<GcmRtp> gcm;
  ~Impl() {
    if (out) srtp_dealloc(out);
    if (in) srtp_dealloc(in);
  }
};

Session::Session(Profile p, std::unique_ptr<Impl> impl) : profile_(p), impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

base::Result<Session> Session::create(Profile profile, const KeyingMaterial& local, const KeyingMaterial& remote) {
  if (auto s = init_library(); s != srtp_err_status_ok) return std::unexpected(srtp_error("init", s));
  auto impl = std::make_unique<Impl>();
  auto out = make_context(profile, local, true);
  if (!out) return std::unexpected(std::move(out.error()));
  impl->out = *out;
  auto in = make_context(profile, remote, false);
  if (!in) return std::unexpected(std::move(in.error()));
  impl->in = *in;
  if (profile == Profile::AeadAes128Gcm || profile == Profile::AeadAes256Gcm) {
    impl->gcm = GcmRtp::create(profile, local, remote);
    if (!impl->gcm) return std::unexpected(base::Error("srtp: aes-gcm set-up failed"));
  }
  return Session(profile, std::move(impl));
}

namespace {

using Transform = srtp_err_status_t (*)(srtp_t, void*, int*);

// The checks every transform shares, then `fn(data, len)`: the packet lies in
// `buf`, is long enough, and `room` bytes may follow it.
template <class Fn>
base::Result<std::size_t> checked(std::string_view what, std::span<std::uint8_t> buf, std::size_t len,
                                  std::size_t min_len, std::size_t room, Fn&& fn) {
  if (len > buf.size() || buf.size() - len < room || len > static_cast<std::size_t>(INT_MAX) - room) {
    return std::unexpected(base::Error::msg("srtp: {}: buffer of {} bytes has no room for a {}-byte packet", what,
                                            buf.size(), len));
  }
  if (len < min_len) {
    return std::unexpected(base::Error::msg("srtp: {}: packet of {} bytes is too short", what, len));
  }
  return fn(buf.data(), len);
}

base::Result<std::size_t> apply(srtp_t ctx, Transform fn, std::string_view what, std::span<std::uint8_t> buf,
                                std::size_t len, std::size_t min_len, std::size_t room) {
  return checked(what, buf, len, min_len, room, [&](std::uint8_t* data, std::size_t n) -> base::Result<std::size_t> {
    int m = static_cast<int>(n);
    if (auto s = fn(ctx, data, &m); s != srtp_err_status_ok) return std::unexpected(srtp_error(what, s));
    return static_cast<std::size_t>(m);
  });
}

}  // namespace

base::Result<std::size_t> Session::protect_rtp(std::span<std::uint8_t> buf, std::size_t len) {
  if (impl_->gcm) {
    return checked("protect rtp", buf, len, 12, kMaxTrailer,
                   [&](std::uint8_t* data, std::size_t n) { return impl_->gcm->protect(data, n); });
  }
  return apply(impl_->out, srtp_protect, "protect rtp", buf, len, 12, kMaxTrailer);
}
base::Result<std::size_t> Session::protect_rtcp(std::span<std::uint8_t> buf, std::size_t len) {
  return apply(impl_->out, srtp_protect_rtcp, "protect rtcp", buf, len, 8, kMaxTrailer);
}
base::Result<std::size_t> Session::unprotect_rtp(std::span<std::uint8_t> buf, std::size_t len) {
  if (impl_->gcm) {
    return checked("unprotect rtp", buf, len, 12, 0,
                   [&](std::uint8_t* data, std::size_t n) { return impl_->gcm->unprotect(data, n); });
  }
  return apply(impl_->in, srtp_unprotect, "unprotect rtp", buf, len, 12, 0);
}
base::Result<std::size_t> Session::unprotect_rtcp(std::span<std::uint8_t> buf, std::size_t len) {
  return apply(impl_->in, srtp_unprotect_rtcp, "unprotect rtcp", buf, len, 8, 0);
}

}  // namespace tavro::webrtc::srtp
