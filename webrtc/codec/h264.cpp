/*
 * Converts between Annex-B frames and H.264 RTP payloads. On the way out, split_annex_b() finds
 * the units as slices of the frame, and the payloader gathers small ones in a pending list or cuts
 * a large one into fragments. The pending list is flushed before a large unit and at the end,
 * which keeps the units in stream order. On the way in, the depacketiser handles one payload at a
 * time and remembers between calls only whether a fragmented unit is open, so payloads must arrive
 * in order.
 */
#include "webrtc/codec/h264.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <immintrin.h>

#include "webrtc/wire.h"

namespace tavro::webrtc::codec {

namespace {

constexpr std::uint8_t kAud = 9;
constexpr std::uint8_t kFiller = 12;
constexpr std::array<std::uint8_t, 4> kStartCode = {0, 0, 0, 1};

// Position of the next 00 00 01 at or after `from`, or size. Every viewer's
// writer splits every frame, so the scan matters: with AVX2 it tests 32
// positions a step; otherwise it looks for 01 bytes (memchr runs many bytes
// a step) and checks the two bytes before each.
std::size_t find_start_plain(const std::uint8_t* d, std::size_t n, std::size_t from) {
  // i is where the 01 byte may stand, not where the start code begins. Starting at from + 2 keeps
  // both look-back reads at or after from.
  for (std::size_t i = from + 2; i < n;) {
    const void* p = std::memchr(d + i, 1, n - i);
    if (!p) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - d);
    if (d[at - 1] == 0 && d[at - 2] == 0) return at - 2;
    i = at + 1;
  }
  return n;
}

// The target attribute lets this one function use AVX2 in a build for older processors, so it may
// only be called after the processor check in find_start().
__attribute__((target("avx2"))) std::size_t find_start_avx2(const std::uint8_t* d, std::size_t n,
                                                              std::size_t from) {
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi8(1);
  std::size_t i = from;
  // Positions i..i+31 need bytes up to i+33.
  for (; i + 34 <= n; i += 32) {
    // a, b and c hold the first, second and third byte of 32 candidate positions. A position hits
    // when a | b is zero and c is one.
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 1));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 2));
    const __m256i hit =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, b), zero), _mm256_cmpeq_epi8(c, one));
    // Bit k of the mask stands for position i + k, so the lowest set bit is the earliest start
    // code. The zero test must come first because __builtin_ctz is undefined for 0.
    if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit))) return i + __builtin_ctz(mask);
  }
  // Fewer than 34 bytes remain here, too few for another step; short inputs are scanned by this
  // loop alone.
  for (; i + 3 <= n; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
  return n;
}

// Set while statics are built, possibly before the runtime has read the
// processor's features by itself.
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

std::size_t find_start(const std::uint8_t* d, std::size_t n, std::size_t from) {
  return kHaveAvx2 ? find_start_avx2(d, n, from) : find_start_plain(d, n, from);
}

// Sends the waiting units and empties the list. A single unit goes out as it is, still sharing the
// frame's buffer; two or more are copied into one STAP-A. The caller resets its own pending_size.
void flush_aggregate(std::vector<Bytes>& pending, std::vector<rtp::Payload>& out) {
  if (pending.empty()) return;
  if (pending.size() == 1) {
    out.emplace_back(pending[0]);
  } else {
    std::size_t size = 1;
    // The STAP-A header takes F if any unit has it set, and the highest NRI, so the packet counts
    // as at least as important as each unit in it.
    std::uint8_t f = 0, nri = 0;
    for (const auto& n : pending) {
      size += 2 + n.size();
      f |= n[0] & 0x80;
      nri = std::max<std::uint8_t>(nri, n[0] & 0x60);
    }
    std::vector<std::uint8_t> v;
    v.reserve(size);
    v.push_back(std::uint8_t(f | nri | kH264StapA));
    for (const auto& n : pending) {
      v.push_back(std::uint8_t(n.size() >> 8));
      v.push_back(std::uint8_t(n.size()));
      v.insert(v.end(), n.begin(), n.end());
    }
    out.emplace_back(Bytes(std::move(v)));
  }
  pending.clear();
}

Error err(std::string_view what) { return Error(fmt::format("h264: {}", what)); }

}  // namespace

std::vector<Bytes> split_annex_b(const Bytes& s) {
  std::vector<Bytes> units;
  const std::uint8_t* d = s.data();
  std::size_t n = s.size();
  std::size_t start = find_start(d, n, 0);
  // start == n means no start code was found, as a real one begins at least three bytes before the
  // end.
  if (start == n) {
    if (n) units.push_back(s);
    return units;
  }
  while (start < n) {
    std::size_t begin = start + 3;
    std::size_t next = find_start(d, n, begin);
    std::size_t end = next;
    while (end > begin && d[end - 1] == 0) --end;
    // Empty units are skipped, so callers may read the first byte of each unit without a check.
    // For 00 00 00 01 67 01 00 00 00 01 68 the first pass has begin 4 and next 7, trims end to 6
    // and yields 67 01.
    if (end > begin) units.push_back(s.slice(begin, end - begin));
    start = next;
  }
  return units;
}

std::vector<rtp::Payload> H264Payloader::payload(std::size_t max_payload, const Bytes& frame) {
  std::vector<rtp::Payload> out;
  // A fragment needs two header bytes and at least one body byte. With a limit of 2 the piece
  // length would be 0 and the loop below would never advance.
  if (max_payload < 3) return out;
  std::vector<Bytes> pending;
  std::size_t pending_size = 1;  // STAP-A header
  for (const Bytes& nal : split_annex_b(frame)) {
    std::uint8_t type = nal[0] & 0x1F;
    if (type == kAud || type == kFiller) continue;
    if (nal.size() <= max_payload) {
      // The first unit is taken without counting the aggregate overhead, since it goes out bare if
      // nothing joins it. A unit of exactly max_payload bytes therefore still fits, and the next
      // unit flushes it.
      if (!pending.empty() && pending_size + 2 + nal.size() > max_payload) {
        flush_aggregate(pending, out);
        pending_size = 1;
      }
      pending.push_back(nal);
      pending_size += 2 + nal.size();
      continue;
    }
    flush_aggregate(pending, out);
    pending_size = 1;
    // FU-A: the unit's header goes into the FU indicator and header; the body
    // after it is cut into pieces sent straight from the frame.
    const std::uint8_t indicator = std::uint8_t((nal[0] & 0xE0) | kH264FuA);
    const std::size_t piece = max_payload - 2;
    Bytes body = nal.slice(1);
    // The unit is larger than max_payload, so its body is longer than one piece and there are at
    // least two fragments: start and end bits never meet in one header.
    for (std::size_t off = 0; off < body.size(); off += piece) {
      std::size_t len = std::min(piece, body.size() - off);
      std::uint8_t fu = type;
      if (off == 0) fu |= 0x80;
      if (off + len == body.size()) fu |= 0x40;
      const std::uint8_t head[2] = {indicator, fu};
      out.emplace_back(head, body.slice(off, len));
    }
  }
  flush_aggregate(pending, out);
  return out;
}

// On an error, units appended earlier from the same payload stay in out and in_fu_ keeps its
// value, so the caller has to discard the buffer and call reset() before the next sample.
Result<void> H264Depacketizer::unmarshal(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out) {
  if (p.empty()) return std::unexpected(err("empty payload"));
  std::uint8_t type = p[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    if (in_fu_) return std::unexpected(err("NAL unit inside an unfinished FU-A"));
    out.insert(out.end(), kStartCode.begin(), kStartCode.end());
    out.insert(out.end(), p.begin(), p.end());
    return {};
  }
  if (type == kH264StapA) {
    if (in_fu_) return std::unexpected(err("STAP-A inside an unfinished FU-A"));
    std::size_t pos = 1;
    if (pos >= p.size()) return std::unexpected(err("empty STAP-A"));
    while (pos < p.size()) {
      if (pos + 2 > p.size()) return std::unexpected(err("STAP-A size runs past the payload"));
      std::size_t len = wire::be16(p.data() + pos);
      pos += 2;
      // A zero length is refused as well, since a unit needs at least its header byte.
      if (len == 0 || pos + len > p.size()) return std::unexpected(err("STAP-A unit runs past the payload"));
      out.insert(out.end(), kStartCode.begin(), kStartCode.end());
      out.insert(out.end(), p.begin() + pos, p.begin() + pos + len);
      pos += len;
    }
    return {};
  }
  if (type == kH264FuA) {
    if (p.size() < 3) return std::unexpected(err("FU-A without data"));
    bool start = p[1] & 0x80, end = p[1] & 0x40;
    if (start) {
      if (in_fu_) return std::unexpected(err("FU-A start inside an unfinished FU-A"));
      out.insert(out.end(), kStartCode.begin(), kStartCode.end());
      // Restores the unit header that the payloader split up: F and NRI from the indicator, the
      // type from the FU header. 0x7C 0x85 becomes 0x65.
      out.push_back(std::uint8_t((p[0] & 0xE0) | (p[1] & 0x1F)));
      in_fu_ = true;
    } else if (!in_fu_) {
      return std::unexpected(err("FU-A fragment without its start"));
    }
    out.insert(out.end(), p.begin() + 2, p.end());
    if (end) in_fu_ = false;
    return {};
  }
  return std::unexpected(err(fmt::format("unsupported NAL unit type {}", type)));
}

// An FU-A payload can begin a sample only if its start bit is set; other types count as a possible
// beginning.
bool H264Depacketizer::is_partition_head(std::span<const std::uint8_t> p) const {
  if (p.size() < 2) return false;
  if ((p[0] & 0x1F) == kH264FuA) return p[1] & 0x80;
  return true;
}

}  // namespace tavro::webrtc::codec
