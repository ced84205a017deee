// The update manifest as the updater fetches it. Mode 0: the body as it
// came, with whatever signature it carries. Mode 1: the body signed with a
// test key the run accepts, so that what follows the signature check (the
// reading of the manifest) is reached. The canonical form a signature
// covers writes and reads back to the same value; key texts and hex are
// read; arbitrary keys and signatures verify without fault.
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "app/hex.h"
#include "app/update/manifest.h"
#include "fuzz/fuzz.h"

using namespace tavro;
namespace manifest = tavro::update::manifest;

namespace {

constexpr std::uint8_t kSeed[32] = {7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += kDigits[c >> 4], s += kDigits[c & 15];
  return s;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The test key, made the accepted one for this run.
const Key& test_key() {
  static Key key = [] {
    Key k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, sizeof kSeed), EVP_PKEY_free);
    std::uint8_t pub[32];
    std::size_t len = sizeof pub;
    FUZZ_CHECK(k && EVP_PKEY_get_raw_public_key(k.get(), pub, &len) == 1);
    ::setenv("TAVRO_UPDATE_PUBKEY", hex(pub).c_str(), 1);
    return k;
  }();
  return key;
}

std::string sign(std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::uint8_t sig[64];
  std::size_t len = sizeof sig;
  FUZZ_CHECK(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, test_key().get()) == 1);
  FUZZ_CHECK(EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const std::uint8_t*>(message.data()),
                            message.size()) == 1);
  return hex(std::span(sig, len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)test_key();
  fuzz::Input in(data, size);
  std::uint8_t mode = in.byte();
  if (mode & 0x80) {
    // Key texts, hex, curve points and verification on arbitrary bytes.
    (void)manifest::split_keys(in.text_piece(400));
    (void)hex::decode(in.text_piece(200));
    manifest::Key key{};
    auto k = in.take(32);
    std::copy(k.begin(), k.end(), key.begin());
    auto sig = in.take(64);
    if (manifest::is_curve_point(key))
      (void)manifest::verify_ed25519(key, std::vector<std::uint8_t>(sig.begin(), sig.end()), in.rest_text());
    return 0;
  }
  std::string_view body = in.rest_text();
  auto as_fetched = manifest::verify_body(body);
  if (!(mode & 1)) return 0;
  auto value = nlohmann::ordered_json::parse(body, nullptr, false);
  // The JSON writer recurses too: deeper documents stop at the reader above.
  if (!value.is_object() || manifest::too_deep(value)) return 0;
  // With a signature of the right form, the document reaches the canonical form.
  value["signature"] = std::string(128, '0');
  auto placeholder = manifest::verify_body(value.dump());
  FUZZ_CHECK(!placeholder && placeholder.error() == "manifest signature mismatch");
  std::string canonical = manifest::write_compact(manifest::canonical(value, false));
  auto back = nlohmann::ordered_json::parse(canonical, nullptr, false);
  FUZZ_CHECK(!back.is_discarded());
  FUZZ_CHECK(manifest::write_compact(manifest::canonical(back, false)) == canonical);

  value["signature"] = sign(manifest::write_compact(manifest::canonical(value, true)));
  auto m = manifest::verify_body(value.dump());
  // Whatever is wrong with it, the signature is not.
  if (!m) {
    for (std::string_view refusal : {"manifest missing signature", "bad manifest signature encoding",
                                     "bad manifest signature length", "manifest signature mismatch"})
      FUZZ_CHECK(m.error() != refusal);
    FUZZ_CHECK(!m.error().starts_with("signature error"));
  }
  return 0;
}
