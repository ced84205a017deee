/*
 * Cuts H.264 Annex B bytes into units, and bases parameter-set caching, prefix removal, the
 * summary and the profile lookup on that split. Split units are views into the input, so they hold
 * only while its bytes live; joining copies them out behind 4-byte start codes. The only state
 * kept between calls is the cache the caller passes in.
 */
#include "media/nal.h"

#include <fmt/format.h>

namespace tavro::media::nal {

namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

// Position of the next 00 00 01 at or after `from`, or npos.
std::size_t find_start(std::span<const std::uint8_t> b, std::size_t from) {
  for (std::size_t p = from; p + 3 <= b.size(); ++p) {
    if (b[p + 2] > 1) {
      p += 2;  // none of p, p+1, p+2 can begin a start code
      continue;
    }
    if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) return p;
  }
  // The largest size_t value, which no real position can equal.
  return std::span<const std::uint8_t>::extent;
}

}  // namespace

NalKind kind_of(std::uint8_t nal_type) {
  switch (nal_type) {
    case 0: return NalKind::Unspecified;
    case 1: return NalKind::Slice;
    case 5: return NalKind::Idr;
    case 6: return NalKind::Sei;
    case 7: return NalKind::Sps;
    case 8: return NalKind::Pps;
    case 9: return NalKind::Aud;
    default: return NalKind::Other;
  }
}

std::vector<NalUnit> split_annexb(std::span<const std::uint8_t> b) {
  std::vector<NalUnit> out;
  const std::size_t n = b.size();
  // The shortest unit is a 3-byte start code and one payload byte.
  if (n < 4) return out;
  constexpr std::size_t npos = std::span<const std::uint8_t>::extent;
  std::size_t p = 0;
  while (p + 3 < n) {
    std::size_t payload;
    if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) {
      payload = p + 3;
    } else if (p + 4 < n && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1) {
      payload = p + 4;
    } else {
      ++p;
      continue;
    }
    std::size_t end = n;
    if (payload + 3 <= n) {
      const std::size_t next = find_start(b, payload);
      if (next != npos) {
        // In 00 00 00 01 67 AA 00 00 00 01 68 the search finds 7 and the step below makes it 6, so
        // the first unit is 67 AA. Only one zero is dropped; further ones stay in the unit.
        end = next;
        // A zero byte before 00 00 01 belongs to a 4-byte start code.
        if (end > payload && b[end - 1] == 0) --end;
      }
    }
    if (end > payload) {
      // The type is the low five bits of the header byte: 0x67 gives 7, an SPS.
      const std::uint8_t t = b[payload] & 0x1F;
      out.push_back({b.subspan(payload, end - payload), kind_of(t), t});
    }
    p = std::max(end, payload);
  }
  return out;
}

base::Bytes join_annexb(const std::vector<NalUnit>& units) {
  std::size_t size = 0;
  for (const auto& u : units) size += 4 + u.data.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  for (const auto& u : units) {
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), u.data.begin(), u.data.end());
  }
  return base::Bytes(std::move(out));
}

base::Bytes h264_ensure_sps(const base::Bytes& au, bool keyframe, std::optional<base::Bytes>& cache) {
  const bool cached = cache.has_value() && !cache->empty();
  // Once the cache is filled, other frames skip parsing, so only keyframes can replace the cached
  // sets.
  if (!keyframe && cached) return au;
  const auto units = split_annexb(au.span());
  bool has_sps = false;
  for (const auto& u : units) has_sps |= u.kind == NalKind::Sps;
  if (has_sps) {
    std::vector<NalUnit> sets;
    for (const auto& u : units) {
      if (u.kind == NalKind::Sps || u.kind == NalKind::Pps) sets.push_back(u);
    }
    // The cache is replaced as a whole, with every SPS and PPS of this unit in their order.
    base::Bytes joined = join_annexb(sets);
    if (!joined.empty()) cache = std::move(joined);
    return au;
  }
  if (keyframe && cached) {
    // The cached sets carry their own start codes, so plain concatenation yields a valid stream.
    std::vector<std::uint8_t> out;
    out.reserve(cache->size() + au.size());
    out.insert(out.end(), cache->begin(), cache->end());
    out.insert(out.end(), au.begin(), au.end());
    return base::Bytes(std::move(out));
  }
  return au;
}

base::Bytes h264_strip_svc_prefix(const base::Bytes& au) {
  auto units = split_annexb(au.span());
  const auto before = units.size();
  std::erase_if(units, [](const NalUnit& u) { return u.nal_type == 14; });
  // Without a type 14 unit the input keeps its bytes; otherwise the rebuild turns 3-byte start
  // codes into 4-byte ones.
  if (units.size() == before) return au;
  return join_annexb(units);
}

std::string h264_nal_summary(std::span<const std::uint8_t> bytes) {
  unsigned sps = 0, pps = 0, sei = 0, idr = 0, slc = 0, oth = 0;
  for (const auto& u : split_annexb(bytes)) {
    switch (u.kind) {
      case NalKind::Sps: ++sps; break;
      case NalKind::Pps: ++pps; break;
      case NalKind::Sei: ++sei; break;
      case NalKind::Idr: ++idr; break;
      case NalKind::Slice: ++slc; break;
      case NalKind::Unspecified:
      case NalKind::Other: ++oth; break;
      case NalKind::Aud: break;
    }
  }
  return fmt::format("sps={} pps={} sei={} idr={} slc={} oth={}", sps, pps, sei, idr, slc, oth);
}

std::optional<std::array<std::uint8_t, 3>> h264_sps_profile_level_id(std::span<const std::uint8_t> bytes) {
  for (const auto& u : split_annexb(bytes)) {
    if (u.kind != NalKind::Sps) continue;
    std::array<std::uint8_t, 3> out{};
    std::size_t got = 0, zeros = 0;
    // Starts at 1 to pass the header byte. A 3 after two zeros is an emulation prevention byte,
    // not data: 67 00 00 03 28 yields 00 00 28.
    for (std::size_t i = 1; i < u.data.size() && got < 3; ++i) {
      const std::uint8_t c = u.data[i];
      if (zeros >= 2 && c == 3) {
        zeros = 0;
        continue;
      }
      zeros = c == 0 ? zeros + 1 : 0;
      out[got++] = c;
    }
    // The first SPS decides; when it is too short, later ones are not tried.
    if (got < 3) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace tavro::media::nal
