/*
 * Makes a new Ed25519 key pair, signs a small JSON text that holds only the version, and returns a
 * manifest carrying the signature together with the public key that checks it. The private key
 * lives only as long as the call, so a second manifest cannot be checked with the first one's
 * public key.
 */
#include "tests/signal_dev/update_manifest.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include <fmt/format.h>

namespace tavro::signal_dev {

namespace {

template <class Bytes>
std::string hex(const Bytes& bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

}  // namespace

base::Result<UpdateManifest> make_update_manifest(std::string_view version) {
  // Empty input needs its own test, because the character search finds nothing wrong in it. The
  // version goes into the JSON below unescaped, so this check also keeps out quotes and
  // backslashes.
  if (version.empty() || version.find_first_not_of("0123456789.") != std::string_view::npos)
    return std::unexpected(base::Error(fmt::format("update version \"{}\": digits and dots only", version)));
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &raw) != 1)
    return std::unexpected(base::Error("ed25519 key generation failed"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);

  // The signed form: the manifest without its signature, keys sorted,
  // written compactly.
  const std::string signed_text = fmt::format(R"({{"version":"{}"}})", version);
  std::array<unsigned char, 64> sig{};
  std::size_t sig_len = sig.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, hence the null digest and the one-shot call. sig_len goes in as the
  // buffer's capacity and comes back as the length written.
  if (!mctx || EVP_DigestSignInit(mctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(mctx.get(), sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(signed_text.data()),
                     signed_text.size()) != 1)
    return std::unexpected(base::Error("ed25519 signing failed"));
  std::array<unsigned char, 32> pub{};
  std::size_t pub_len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len) != 1)
    return std::unexpected(base::Error("ed25519 public key unreadable"));

  UpdateManifest m;
  m.body = fmt::format(R"({{"version":"{}","signature":"{}"}})", version, hex(sig, sig_len));
  m.public_key = hex(pub, pub_len);
  return m;
}

}  // namespace tavro::signal_dev
