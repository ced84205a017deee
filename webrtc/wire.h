// Big-endian reading and writing for the wire formats of the stack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro::webrtc::wire {

// Assembles and splits integers one byte at a time, most significant byte first, so the result
// does not depend on host byte order or pointer alignment; callers must guarantee enough bytes at
// the pointer, as no length is checked.
inline std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t be24(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 16) | (p[1] << 8) | p[2]; }
// Each byte is widened before shifting because it would otherwise promote to signed int, where
// 0x80 << 24 does not fit.
inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
// Bits 24 to 31 of the value are dropped silently: 0x01020304 is stored as 02 03 04.
inline void put24(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 16);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
// The high half goes first, matching be64; the second cast keeps just the low 32 bits.
inline void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, std::uint32_t(v >> 32));
  put32(p + 4, std::uint32_t(v));
}

}  // namespace tavro::webrtc::wire
