#include "webrtc/srtp/gcm_cipher.h"

#include <climits>

#include <openssl/evp.h>

namespace tavro::webrtc::srtp {

void GcmCipher::FreeCtx::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

GcmCipher::~GcmCipher() = default;

std::unique_ptr<GcmCipher> GcmCipher::create(std::span<const std::uint8_t> key, Direction direction) {
  if (key.size() != 16 && key.size() != 32) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  std::unique_ptr<GcmCipher> g(new GcmCipher(ctx, direction));
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
  // The 12-byte IV is GCM's default length, so nothing else needs setting.
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, direction == Direction::Seal ? 1 : 0) != 1) {
    return nullptr;
  }
  return g;
}

bool GcmCipher::run(const std::uint8_t* iv, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t len,
                    std::uint8_t* tag) {
  if (aad.size() > INT_MAX || len > INT_MAX) return false;
  EVP_CIPHER_CTX* c = ctx_.get();
  const bool seal = direction_ == Direction::Seal;
  int n = 0;
  // Only the IV changes between packets: the key schedule stays, and -1
  // keeps the direction the context was made for.
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1) != 1) return false;
  if (!seal && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1) return false;
  if (!aad.empty() && EVP_CipherUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (len > 0 && EVP_CipherUpdate(c, data, &n, data, static_cast<int>(len)) != 1) return false;
  // GCM writes nothing here; it checks the tag when opening.
  if (EVP_CipherFinal_ex(c, data + len, &n) != 1) return false;
  return !seal || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
}

}  // namespace tavro::webrtc::srtp
