// What the media subsystem hands to the rest of the program: its error and
// the one record in which every encoded video access unit and every Opus
// packet travels to the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/bytes.h"

namespace tavro::media {

// Displays as "io: <the I/O error's own text>" for an I/O error, and as its
// text for a message.
class Error {
 public:
  enum class Kind { Io, Message };

  static Error io(std::error_code code) { return Error(Kind::Io, std::move(code), {}); }
  static Error io_errno(int err) { return io(std::error_code(err, std::system_category())); }
  static Error message(std::string text) { return Error(Kind::Message, {}, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::error_code& io_error() const { return io_; }
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind k, std::error_code io, std::string text) : kind_(k), io_(std::move(io)), text_(std::move(text)) {}
  Kind kind_;
  std::error_code io_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

// One encoded unit on its way to the engine. Moved, never copied, through
// the channels; `data` is shared by every viewer it is handed to.
struct EncodedFrame {
  // Presentation time in nanoseconds on the capture clock.
  std::optional<std::uint64_t> pts;
  // Producers set the nominal frame time; the pacer widens it over missed ticks.
  std::chrono::nanoseconds duration{0};
  base::Bytes data;
  bool keyframe = false;
  // No producer sets it; the pacer clears it on every frame it accepts.
  bool spare_flag = false;
  // No later frame refers to this one (software AV1 only).
  bool non_reference = false;
};

// The nominal frame time: 1 s / fps in whole nanoseconds, 1 s below 2 fps.
inline std::chrono::nanoseconds frame_duration(std::uint32_t fps) {
  return std::chrono::nanoseconds(fps < 2 ? 1'000'000'000ull : 1'000'000'000ull / fps);
}

}  // namespace tavro::media

template <>
struct fmt::formatter<tavro::media::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavro::media::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
