// Room codes and participant identifiers.
#pragma once

#include <array>
#include <compare>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "core/error.h"

namespace tavro::core::id {

// The 32 symbols of a room code; generate() picks a symbol by its index.
inline constexpr std::string_view kRoomAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Six symbols of kRoomAlphabet. Only parse() and generate() make one, so the
// six bytes are always printable ASCII.
class RoomCode {
 public:
  // Drops Unicode blanks and '-', upper-cases a-z, reads I and L as 1 and O
  // as 0, then accepts exactly six alphabet symbols.
  static std::expected<RoomCode, error::Error> parse(std::string_view text);
  // Six symbols from the operating system's cryptographic random source.
  static RoomCode generate();
  // "000000": lets records that hold a room code be default-constructed.
  RoomCode() = default;

  std::string_view str() const { return {bytes_.data(), bytes_.size()}; }
  std::string to_string() const { return std::string(str()); }

  bool operator==(const RoomCode&) const = default;
  auto operator<=>(const RoomCode&) const = default;

 private:
  std::array<char, 6> bytes_{'0', '0', '0', '0', '0', '0'};
};

// RoomCode("K7M2QX"); the pretty form puts the quoted code on its own
// indented line followed by a comma.
std::string debug(const RoomCode& room);
std::string debug_pretty(const RoomCode& room);

// A participant identifier made by the signalling server; any text.
class PeerId {
 public:
  PeerId() = default;
  explicit PeerId(std::string value) : value_(std::move(value)) {}
  const std::string& str() const { return value_; }

  bool operator==(const PeerId&) const = default;
  auto operator<=>(const PeerId&) const = default;

 private:
  std::string value_;
};

// PeerId("p1")
std::string debug(const PeerId& id);

}  // namespace tavro::core::id

template <>
struct fmt::formatter<tavro::core::id::RoomCode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavro::core::id::RoomCode& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(r.str(), ctx);
  }
};

template <>
struct fmt::formatter<tavro::core::id::PeerId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavro::core::id::PeerId& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.str(), ctx);
  }
};
