// Helpers shared by the fuzz targets (fuzz/targets/*.cpp).
//
// Each target defines LLVMFuzzerTestOneInput. Built with libFuzzer it
// searches for inputs; in the ordinary build replay_main.cpp runs it over
// its seed corpus. A target aborts (through FUZZ_CHECK) only on a real
// fault: a crash, a sanitizer report, or a broken round trip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) ::tavro::fuzz::fail(#cond, __FILE__, __LINE__);                          \
  } while (0)

namespace tavro::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

// Reads choices and pieces off the front of an input. Past the end every
// read gives zero or an empty piece, so a target never runs out of input.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}
  explicit Input(std::span<const std::uint8_t> data) : rest_(data) {}

  bool empty() const { return rest_.empty(); }
  std::size_t size() const { return rest_.size(); }

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    std::uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  bool flag() { return byte() & 1; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::uint32_t u32() { return std::uint32_t{u16()} << 16 | u16(); }
  std::uint64_t u64() { return std::uint64_t{u32()} << 32 | u32(); }
  // A value in 0..n-1 (n > 0).
  std::size_t below(std::size_t n) { return n <= 256 ? byte() % n : u16() % n; }

  // A piece whose length (0..max) comes first in two bytes.
  std::span<const std::uint8_t> piece(std::size_t max) { return take(u16() % (max + 1)); }
  std::string_view text_piece(std::size_t max) { return text(piece(max)); }
  // Everything left.
  std::span<const std::uint8_t> rest() { return take(rest_.size()); }
  std::string_view rest_text() { return text(rest()); }

  std::span<const std::uint8_t> take(std::size_t n) {
    n = n < rest_.size() ? n : rest_.size();
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }

  static std::string_view text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// Splits an input into the pieces of a seed written by join(): each piece
// is preceded by its length in two bytes (big-endian).
inline std::vector<std::span<const std::uint8_t>> pieces(Input& in, std::size_t max_pieces, std::size_t max_size) {
  std::vector<std::span<const std::uint8_t>> out;
  while (!in.empty() && out.size() < max_pieces) out.push_back(in.piece(max_size));
  return out;
}

}  // namespace tavro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
