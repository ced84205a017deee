// AV1 OBU helpers: key frames leave the encoder with the sequence header in
// them, so a viewer that joins at any key frame can start decoding there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace tavro::media::svtav1::obu {

// The sequence-header OBU of a temporal unit (header byte included, with a
// size field), or nullopt when the unit has none or is malformed.
std::optional<std::vector<std::uint8_t>> av1_extract_sequence_header_obu(std::span<const std::uint8_t> tu);

// The unit with `cached_header` inserted when it lacks a sequence header:
// after a leading temporal delimiter when there is one, else in front.
base::Bytes ensure_keyframe_sequence_header(std::span<const std::uint8_t> tu,
                                            std::span<const std::uint8_t> cached_header);

}  // namespace tavro::media::svtav1::obu
