// Encoder counters shared by both video paths, with their status line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavro::media::encode {

struct Progress {
  std::optional<std::uint32_t> load;  // percent
  std::optional<std::uint32_t> qvs;
  std::uint64_t frames_in = 0;  // 0: no progress yet
  std::uint64_t frames = 0;
  std::uint64_t dup = 0;
  std::uint64_t drop = 0;
  std::uint64_t skip = 0;
  float fps = 0;
  float speed = 0;  // fps / configured fps
  std::uint32_t kbps = 0;
  std::uint32_t cap_us = 0;
  std::uint32_t enc_us = 0;
  std::uint32_t max_us = 0;
  std::optional<bool> zero_copy;

  // "n=… fps=… speed=…x kbps=…" with the optional parts, or "encoder
  // reported no progress".
  std::string label() const;

  bool operator==(const Progress&) const = default;
};

}  // namespace tavro::media::encode
