/*
 * Makes room codes from typed text or random bits and writes identifiers as log text. parse()
 * normalises into a buffer and fills a RoomCode only from a buffer of the right length, so a
 * rejected input yields just the error.
 */
#include "core/id.h"

#include <cstdint>
#include <cstdlib>

#include <openssl/rand.h>

#include "core/debug.h"
#include "base/utf8.h"

namespace tavro::core::id {

std::expected<RoomCode, error::Error> RoomCode::parse(std::string_view text) {
  std::string norm;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    auto c = base::utf8::next(text, pos);
    if (!c) {
      // An invalid byte is not a symbol; keep it so the code fails.
      norm += text[at];
      continue;
    }
    if (base::utf8::is_white_space(*c) || *c == '-') continue;
    char32_t x = *c;
    // Upper-casing comes first so that i, l and o also reach the digit swaps below: ilo234 becomes
    // 110234.
    if (x >= 'a' && x <= 'z') x = x - 'a' + 'A';
    if (x == 'I' || x == 'L') x = '1';
    if (x == 'O') x = '0';
    base::utf8::append(norm, x);
    // Length counts bytes, so a non-ASCII symbol takes several places. A seventh byte settles the
    // failure without reading on.
    if (norm.size() > 6) return std::unexpected(error::Error{error::Kind::InvalidRoomCode, {}});
  }
  if (norm.size() != 6) return std::unexpected(error::Error{error::Kind::InvalidRoomCode, {}});
  RoomCode r;
  for (std::size_t k = 0; k < 6; ++k) {
    if (kRoomAlphabet.find(norm[k]) == std::string_view::npos)
      return std::unexpected(error::Error{error::Kind::InvalidRoomCode, {}});
    r.bytes_[k] = norm[k];
  }
  return r;
}

RoomCode RoomCode::generate() {
  std::uint32_t words[6];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(words), sizeof words) != 1) {
    // The system's entropy source is gone: nothing sound can be made.
    std::abort();
  }
  RoomCode r;
  // The top five bits give 0 to 31, one index per symbol with equal odds: 0xFFFFFFFF >> 27 is 31,
  // the Z.
  for (std::size_t k = 0; k < 6; ++k) r.bytes_[k] = kRoomAlphabet[words[k] >> 27];
  return r;
}

std::string debug(const RoomCode& room) { return "RoomCode(" + debug::quote(room.str()) + ")"; }

std::string debug_pretty(const RoomCode& room) { return "RoomCode(\n    " + debug::quote(room.str()) + ",\n)"; }

std::string debug(const PeerId& id) { return "PeerId(" + debug::quote(id.str()) + ")"; }

}  // namespace tavro::core::id
