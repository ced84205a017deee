// A small JPEG of what is being shared, for the rich-presence preview: at
// most 480 pixels on its longer side and at most 49 152 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/targets.h"

namespace tavro::media::preview {

// Blocking. The capture library's preview of the running capture of this
// target when there is one, else a screenshot of the display or window; none
// when no picture can be made.
std::optional<std::vector<std::uint8_t>> preview_jpeg(const targets::CaptureTarget& target);

// Marks a capture of `target` running in the capture library while it lives.
// The library keeps one preview picture, of whatever capture it ran last;
// preview_jpeg takes it only for the target of the running capture, so a
// picture of one source never stands in for another. Every holder of a
// library capture keeps one of these for the capture's life.
class RunningCapture {
 public:
  // The library's capture kind and target.
  RunningCapture(std::uint32_t kind, std::uint64_t target);
  ~RunningCapture();
  RunningCapture(const RunningCapture&) = delete;
  RunningCapture& operator=(const RunningCapture&) = delete;

 private:
  std::uint64_t id_;
};

// The JPEG of an RGB picture (3 bytes per pixel, rows top first) at the first
// of the qualities 40, 28, 18, 10 whose file is 32 to 49 152 bytes.
std::optional<std::vector<std::uint8_t>> encode_preview(std::span<const std::uint8_t> rgb, int width, int height);

// The picture size for a source of width x height: the longer side at most
// 480 (the other in proportion, at least 2), both even.
std::pair<int, int> preview_size(int width, int height);

}  // namespace tavro::media::preview
