// Pure helpers over H.264 access units in Annex-B form (NAL units each after a
// 00 00 01 or 00 00 00 01 start code). They never fail: malformed input gives
// fewer units.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace tavro::media::nal {

enum class NalKind : std::uint8_t { Unspecified = 0, Slice = 1, Idr = 2, Sei = 3, Sps = 4, Pps = 5, Aud = 6, Other = 7 };

NalKind kind_of(std::uint8_t nal_type);

struct NalUnit {
  std::span<const std::uint8_t> data;  // header byte first, no start code; a view into the caller's bytes
  NalKind kind;
  std::uint8_t nal_type;
};

std::vector<NalUnit> split_annexb(std::span<const std::uint8_t> bytes);
// Every unit after a 00 00 00 01 start code.
base::Bytes join_annexb(const std::vector<NalUnit>& units);

// Keeps the last SPS and PPS seen in `cache` and puts them in front of a key
// frame that has no SPS. Returns the caller's buffer when nothing changes.
base::Bytes h264_ensure_sps(const base::Bytes& access_unit, bool keyframe, std::optional<base::Bytes>& cache);
// The access unit without SVC prefix units (type 14); the same buffer when it
// has none.
base::Bytes h264_strip_svc_prefix(const base::Bytes& access_unit);
// "sps={} pps={} sei={} idr={} slc={} oth={}".
std::string h264_nal_summary(std::span<const std::uint8_t> bytes);
// profile_idc, constraint flags and level_idc of the first SPS.
std::optional<std::array<std::uint8_t, 3>> h264_sps_profile_level_id(std::span<const std::uint8_t> bytes);

}  // namespace tavro::media::nal
