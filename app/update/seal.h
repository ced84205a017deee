// The application bundle's seal: Contents/CodeSeal.json lists the bundle's
// identifier, the SHA-256 of every file (and the target of every symbolic
// link) and the sealing public key, signed with Ed25519 over the canonical
// form of the update manifest (app/update/manifest.h).
//
// Checking is fail-closed: a file that is extra, missing or changed, a link
// that leaves the bundle, anything but folders, files and links, a bad
// signature - each breaks the seal.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tavro::update::seal {

inline constexpr const char* kSealPath = "Contents/CodeSeal.json";

struct Sealed {
  std::string identifier;
  // Lower-case hexadecimal SHA-256 of the 32-byte public key.
  std::string root;
};

// Checks the bundle's seal.
std::expected<Sealed, std::string> verify(const std::filesystem::path& bundle);

// Writes the seal of the bundle as it is now.
std::expected<void, std::string> seal_bundle(const std::filesystem::path& bundle, const std::string& identifier,
                                             const std::array<uint8_t, 32>& private_key);

// The designated-requirement text of a sealed bundle:
// identifier "<id>" and certificate root = H"<root>"
std::string requirement_text(const Sealed& sealed);

}  // namespace tavro::update::seal
