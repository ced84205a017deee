#include "webrtc/srtp/session.h"

#include <climits>
#include <vector>

#include <srtp2/srtp.h>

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

struct Session::Impl {
  srtp_t out = nullptr;
  srtp_t in = nullptr;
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
  return Session(profile, std::move(impl));
}

namespace {

using Transform = srtp_err_status_t (*)(srtp_t, void*, int*);

base::Result<std::size_t> apply(srtp_t ctx, Transform fn, std::string_view what, std::span<std::uint8_t> buf,
                                std::size_t len, std::size_t min_len, std::size_t room) {
  if (len > buf.size() || buf.size() - len < room || len > static_cast<std::size_t>(INT_MAX) - room) {
    return std::unexpected(base::Error::msg("srtp: {}: buffer of {} bytes has no room for a {}-byte packet", what,
                                            buf.size(), len));
  }
  if (len < min_len) {
    return std::unexpected(base::Error::msg("srtp: {}: packet of {} bytes is too short", what, len));
  }
  int n = static_cast<int>(len);
  if (auto s = fn(ctx, buf.data(), &n); s != srtp_err_status_ok) return std::unexpected(srtp_error(what, s));
  return static_cast<std::size_t>(n);
}

}  // namespace

base::Result<std::size_t> Session::protect_rtp(std::span<std::uint8_t> buf, std::size_t len) {
  return apply(impl_->out, srtp_protect, "protect rtp", buf, len, 12, kMaxTrailer);
}
base::Result<std::size_t> Session::protect_rtcp(std::span<std::uint8_t> buf, std::size_t len) {
  return apply(impl_->out, srtp_protect_rtcp, "protect rtcp", buf, len, 8, kMaxTrailer);
}
base::Result<std::size_t> Session::unprotect_rtp(std::span<std::uint8_t> buf, std::size_t len) {
  return apply(impl_->in, srtp_unprotect, "unprotect rtp", buf, len, 12, 0);
}
base::Result<std::size_t> Session::unprotect_rtcp(std::span<std::uint8_t> buf, std::size_t len) {
  return apply(impl_->in, srtp_unprotect_rtcp, "unprotect rtcp", buf, len, 8, 0);
}

}  // namespace tavro::webrtc::srtp
