// Ed25519 keys made by a test, for signing manifests and sealing bundles.
// No private key is ever stored in the repository.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/hex.h"

namespace tavro::testing {

// Generates a new key pair for each object and keeps it for the object's life. The key sits in a
// unique_ptr, so a TestKey can be moved but not copied. Signatures check only against the public
// key of the same object.
class TestKey {
 public:
  TestKey() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    // Key generation allocates the key into raw, and key_ takes ownership only after success, so
    // the throw leaves nothing to free but the context.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
      throw std::runtime_error("ed25519 keygen");
    key_.reset(raw);
  }

  std::array<uint8_t, 32> public_key() const {
    std::array<uint8_t, 32> out{};
    // OpenSSL reads len as the buffer's size and writes back the length used; a raw Ed25519 key is
    // 32 bytes.
    size_t len = out.size();
    EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len);
    return out;
  }
  std::array<uint8_t, 32> private_key() const {
    std::array<uint8_t, 32> out{};
    size_t len = out.size();
    EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &len);
    return out;
  }
  std::string public_hex() const { return hex(public_key()); }
  std::string private_hex() const { return hex(private_key()); }

  std::string sign_hex(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<uint8_t, 64> sig{};
    size_t len = sig.size();
    // Ed25519 hashes internally, so the digest argument must be null and the message is signed in
    // one call, with no update steps.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
      throw std::runtime_error("ed25519 sign");
    return hex(sig);
  }

  template <class Bytes>
  static std::string hex(const Bytes& bytes) {
    // The leading :: is needed because inside the class the name hex means this function, not the
    // namespace.
    return ::tavro::hex::encode(bytes);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace tavro::testing
