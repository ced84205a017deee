// The signed update manifest: fetched, checked against the accepted Ed25519
// keys over its canonical form, then read as a Manifest.
//
// The canonical form, which the server-side signer reproduces byte for
// byte: objects with their members sorted bytewise by key at every level,
// the top-level "signature" member left out, written compactly (see
// write_compact for strings and numbers).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavro::update::manifest {

struct Asset {
  std::string url;
  std::string sha256;
};

struct Manifest {
  std::string version;
  std::optional<Asset> windows_zip;
  std::optional<Asset> macos;
  std::optional<Asset> macos_app;
  std::string signature;
  std::optional<std::string> pubkey_hint;
};

using Key = std::array<uint8_t, 32>;

// Fetches TAVRO_UPDATE_URL (or the product's default address), verifies and
// reads it. Blocking; one HTTP request of at most 8 seconds, cut short by a
// stop request.
std::expected<Manifest, std::string> fetch_verified(std::stop_token stop = {});

// Verifies and reads a manifest document already fetched.
std::expected<Manifest, std::string> verify_body(std::string_view body);

// The manifest's address: TAVRO_UPDATE_URL trimmed, else the default.
std::string manifest_url();

// Whether a document is nested deeper than any manifest (64 levels); such a
// document is refused before its signed form is built, since canonical()
// and write_compact() recurse once per level.
bool too_deep(const nlohmann::ordered_json& value);

// A value rebuilt with sorted members; `top` drops the "signature" member.
nlohmann::json canonical(const nlohmann::ordered_json& value, bool top);

// Compact JSON: no white space; only '"', '\\' and control characters
// escaped (\b \t \n \f \r, others \u00xx); integers in plain decimal; other
// numbers in the shortest form that reads back to the same double, with a
// ".0" or an exponent so they stay numbers with a fraction.
std::string write_compact(const nlohmann::json& value);

// The keys of a key text: pieces between white space and commas that are
// hexadecimal of exactly 32 bytes; anything else is skipped.
std::vector<Key> split_keys(std::string_view text);

// The accepted keys: TAVRO_UPDATE_PUBKEY when set and not blank, else the
// built-in key.
std::vector<Key> accepted_keys();

// Whether 32 bytes are the encoding of a point of the Ed25519 curve.
bool is_curve_point(const Key& key);

// Standard Ed25519 verification of a 64-byte signature.
bool verify_ed25519(const Key& key, const std::vector<uint8_t>& signature, std::string_view message);

}  // namespace tavro::update::manifest
