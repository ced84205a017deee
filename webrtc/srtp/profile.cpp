/*
 * Looks up the key size, salt size and OpenSSL name of an SRTP profile in one small fixed table,
 * searched by the profile's numeric identifier.
 */
#include "webrtc/srtp/profile.h"

#include <array>

namespace tavro::webrtc::srtp {
namespace {

constexpr std::array<ProfileInfo, 4> kProfiles{{
    {Profile::Aes128CmHmacSha1_80, "SRTP_AES128_CM_SHA1_80", 16, 14},
    {Profile::Aes128CmHmacSha1_32, "SRTP_AES128_CM_SHA1_32", 16, 14},
    {Profile::AeadAes128Gcm, "SRTP_AEAD_AES_128_GCM", 16, 12},
    {Profile::AeadAes256Gcm, "SRTP_AEAD_AES_256_GCM", 32, 12},
}};

}  // namespace

std::optional<ProfileInfo> profile_info(std::uint16_t id) {
  for (const auto& p : kProfiles) {
    if (static_cast<std::uint16_t>(p.profile) == id) return p;
  }
  return std::nullopt;
}

// Dereferences without a check, so each Profile value passed in needs its row in kProfiles; add
// both together.
ProfileInfo profile_info(Profile p) { return *profile_info(static_cast<std::uint16_t>(p)); }

std::string_view profile_name(Profile p) { return profile_info(p).openssl_name; }

}  // namespace tavro::webrtc::srtp
