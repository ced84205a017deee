// SRTP protection profiles as negotiated by DTLS use_srtp (RFC 5764, 7714),
// with the master key and salt sizes each one needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavro::webrtc::srtp {

// Values are the IANA DTLS-SRTP protection profile identifiers.
enum class Profile : std::uint16_t {
  Aes128CmHmacSha1_80 = 0x0001,
  Aes128CmHmacSha1_32 = 0x0002,
  AeadAes128Gcm = 0x0007,
  AeadAes256Gcm = 0x0008,
};

struct ProfileInfo {
  Profile profile;
  std::string_view openssl_name;  // the name OpenSSL's use_srtp list takes
  std::size_t key_len;
  std::size_t salt_len;
};

// nullopt for a profile identifier we do not implement.
std::optional<ProfileInfo> profile_info(std::uint16_t id);
ProfileInfo profile_info(Profile p);
std::string_view profile_name(Profile p);

// Master key and master salt of one direction.
struct KeyingMaterial {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> salt;
  bool operator==(const KeyingMaterial&) const = default;
};

}  // namespace tavro::webrtc::srtp
