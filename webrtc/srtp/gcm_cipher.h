// AES-GCM of one direction of an SRTP session (128- or 256-bit key, 12-byte
// IV, 16-byte tag), in place, through OpenSSL.
//
// A host seals every packet of every viewer and a viewer opens every packet
// it gets, so the context is keyed once, for one direction, and reused: a
// packet costs only its IV, its associated data and its payload, not a key
// schedule or a cipher look-up.
//
// Not thread-safe: one owner (the session) serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tavro::webrtc::srtp {

class GcmCipher {
 public:
  enum class Direction { Seal, Open };

  static constexpr std::size_t kIv = 12;
  static constexpr std::size_t kTag = 16;

  // nullptr for a key that is neither 16 nor 32 bytes, or when OpenSSL
  // cannot set the cipher up.
  static std::unique_ptr<GcmCipher> create(std::span<const std::uint8_t> key, Direction direction);

  ~GcmCipher();
  GcmCipher(const GcmCipher&) = delete;
  GcmCipher& operator=(const GcmCipher&) = delete;

  Direction direction() const { return direction_; }

  // Seal: encrypts `data` in place and writes the tag to `tag`. Open:
  // decrypts `data` in place; false when `tag` does not authenticate the
  // data and `aad` (the data is then not to be used). False also when
  // OpenSSL fails.
  bool run(const std::uint8_t* iv, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t len,
           std::uint8_t* tag);

 private:
  struct FreeCtx {
    void operator()(EVP_CIPHER_CTX* c) const;
  };
  GcmCipher(EVP_CIPHER_CTX* ctx, Direction direction) : ctx_(ctx), direction_(direction) {}

  std::unique_ptr<EVP_CIPHER_CTX, FreeCtx> ctx_;
  Direction direction_;
};

}  // namespace tavro::webrtc::srtp
