/*
 * Writes and checks a signed inventory of a bundle's contents. Sealing and checking share
 * inventory(), which turns the tree into a map of digests and link targets, and the manifest's
 * canonical form, so both arrive at the same bytes however the JSON is laid out. verify() checks
 * the signature first, then compares list and disk in both directions. It takes the key from the
 * seal itself, so a caller who cares who sealed the bundle has to compare Sealed::root. Sealing
 * has to be the last change made to a bundle's files.
 */
#include "app/update/seal.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/hex.h"
#include "app/http.h"
#include "app/paths.h"
#include "app/update/manifest.h"

namespace tavro::update::seal {

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMaxSealBytes = 4 << 20;

std::expected<std::string, std::string> file_digest(const fs::path& path) {
  // 2 GiB. The cast comes before the shift because 2 << 30 is 2147483648, one more than a 32-bit
  // int holds.
  auto bytes = paths::read_file(path, std::size_t(2) << 30);
  if (!bytes) return std::unexpected(fmt::format("cannot read {}", path.string()));
  http::Sha256 sha;
  sha.update(*bytes);
  return sha.hex();
}

// Compares path text only, so both paths must be resolved beforehand. With root /b, /b/x gives "x"
// and passes, /c gives "../c" and fails, and /b itself gives "." and passes.
bool inside(const fs::path& root, const fs::path& p) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Every entry of the bundle but the seal, by its path inside the bundle:
// "sha256:<hex>" for files, "link:<target>" for links.
std::expected<std::map<std::string, std::string>, std::string> inventory(const fs::path& bundle) {
  std::error_code ec;
  // Link targets are resolved below, so the root must be too; under a root reached through a link
  // they would all seem to lie outside.
  auto root = fs::canonical(bundle, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", bundle.string(), ec.message()));
  std::map<std::string, std::string> out;
  // The iterator does not descend into linked folders, so such a link is one entry. An error ends
  // the loop and is reported after it.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto rel = it->path().lexically_relative(root).generic_string();
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(st)) {
      // The weak form also resolves a target that does not exist, so a dangling link is judged by
      // where it points.
      auto resolved = fs::weakly_canonical(it->path(), ec);
      if (ec || !inside(root, resolved)) return std::unexpected(fmt::format("{} leaves the bundle", rel));
      // Records the link's text as written, not the resolved path.
      out[rel] = "link:" + fs::read_symlink(it->path(), ec).string();
    } else if (fs::is_regular_file(st)) {
      // The seal cannot hold its own digest. A link at this path is not skipped: it was handled by
      // the branch above.
      if (rel == kSealPath) continue;
      auto digest = file_digest(it->path());
      if (!digest) return std::unexpected(digest.error());
      out[rel] = "sha256:" + *digest;
    } else if (!fs::is_directory(st)) {
      // Folders get no entry of their own and count through what they contain.
      return std::unexpected(fmt::format("{} is not a file, folder or link", rel));
    }
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", bundle.string(), ec.message()));
  return out;
}

nlohmann::ordered_json seal_document(const std::string& identifier, const std::map<std::string, std::string>& files,
                                     const std::string& public_hex) {
  nlohmann::ordered_json doc;
  doc["identifier"] = identifier;
  // Set explicitly so that a bundle without files still gets an object, which verify() insists on,
  // and not null.
  doc["files"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : files) doc["files"][k] = v;
  doc["public_key"] = public_hex;
  return doc;
}

}  // namespace

std::string requirement_text(const Sealed& s) {
  return fmt::format("identifier \"{}\" and certificate root = H\"{}\"", s.identifier, s.root);
}

std::expected<Sealed, std::string> verify(const fs::path& bundle) {
  auto text = paths::read_file(bundle / kSealPath, kMaxSealBytes);
  if (!text) return std::unexpected("no code seal");
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(*text);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("code seal unreadable");
  }
  // contains() comes before each lookup because operator[] on this non-const document would insert
  // a null member.
  if (!doc.is_object() || !doc.contains("identifier") || !doc["identifier"].is_string() || !doc.contains("files") ||
      !doc["files"].is_object() || !doc.contains("public_key") || !doc["public_key"].is_string() ||
      !doc.contains("signature") || !doc["signature"].is_string())
    return std::unexpected("code seal unreadable");
  auto key = hex::decode(doc["public_key"].get<std::string>());
  auto sig = hex::decode(doc["signature"].get<std::string>());
  // The sizes must be settled before the copy, which writes key->size() bytes into a fixed array.
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return std::unexpected("code seal unreadable");
  manifest::Key k;
  std::copy(key->begin(), key->end(), k.begin());
  if (!manifest::is_curve_point(k)) return std::unexpected("code seal key is not a curve point");

  if (!manifest::verify_ed25519(k, *sig, manifest::write_compact(manifest::canonical(doc, true))))
    return std::unexpected("code seal signature invalid");

  // Hashing the whole tree waits until the signature holds.
  auto files = inventory(bundle);
  if (!files) return std::unexpected(files.error());
  const auto& listed = doc["files"];
  // This direction finds missing and changed entries. A file replaced by a link also differs, by
  // its "link:" prefix.
  for (const auto& [name, value] : listed.items()) {
    auto it = files->find(name);
    if (it == files->end()) return std::unexpected(fmt::format("{} is missing", name));
    if (!value.is_string() || value.get<std::string>() != it->second)
      return std::unexpected(fmt::format("{} was changed", name));
  }
  // The other direction finds what was added after sealing.
  for (const auto& [name, value] : *files)
    if (!listed.contains(name)) return std::unexpected(fmt::format("{} is not sealed", name));

  http::Sha256 root;
  // Hashes the raw bytes and not the hex text, so the case of the digits in the seal does not
  // alter the root.
  root.update(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
  return Sealed{doc["identifier"].get<std::string>(), root.hex()};
}

std::expected<void, std::string> seal_bundle(const fs::path& bundle, const std::string& identifier,
                                             const std::array<uint8_t, 32>& private_key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), private_key.size()), EVP_PKEY_free);
  if (!pkey) return std::unexpected("bad sealing key");
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len);
  auto files = inventory(bundle);
  if (!files) return std::unexpected(files.error());
  auto doc = seal_document(identifier, *files, hex::encode(pub));
  std::string message = manifest::write_compact(manifest::canonical(doc, true));
  std::array<uint8_t, 64> sig{};
  size_t sig_len = sig.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, so no digest is named and the message goes in with one call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return std::unexpected("sealing failed");
  // Added after the message was built; verify() drops this member again before it checks.
  doc["signature"] = hex::encode(std::span(sig.data(), sig_len));
  std::error_code ec;
  // The error is not looked at, since without the folder the write below fails.
  fs::create_directories(bundle / "Contents", ec);
  if (!paths::write_file_atomic(bundle / kSealPath, doc.dump(2), 0644)) return std::unexpected("cannot write the seal");
  return {};
}

}  // namespace tavro::update::seal
