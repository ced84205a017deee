#pragma once
// AES-GCM (128- or 256-bit key, 12-byte nonce, 16-byte tag), in place.
//
// Every packet of every viewer is sealed once on the host and opened once on
// the viewer, so the cipher's cost per packet counts many times over. Where
// the processor has vector AES and carry-less multiply over 512 bits, a
// packet is sealed by our own code (a few hundred cycles for 1,200 bytes);
// elsewhere, and on request, by OpenSSL.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tavro::webrtc::srtp {

class AesGcm {
 public:
  enum class Backend {
    Best,     // the vector code where the processor has it, else OpenSSL
    OpenSsl,  // always OpenSSL
  };

  static constexpr std::size_t kNonce = 12;
  static constexpr std::size_t kTag = 16;

  // nullptr for a key that is neither 16 nor 32 bytes, or when the
  // cipher cannot be set up.
  static std::unique_ptr<AesGcm> create(std::span<const std::uint8_t> key, Backend backend = Backend::Best);

  // Whether Backend::Best means the vector code on this machine.
  static bool accelerated();

  virtual ~AesGcm() = default;

  // Encrypts `data` in place and writes the tag. False only when the
  // cipher itself fails.
  virtual bool seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t len,
                    std::uint8_t* tag) = 0;

  // Decrypts `data` in place; false when the tag does not authenticate the
  // data and `aad` (the data is then not to be used).
  virtual bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t len,
                    const std::uint8_t* tag) = 0;
};

}  // namespace tavro::webrtc::srtp
