/*
 * Turns a compressed sample into Annex-B bytes and hands them to the encoder context. The callback
 * first takes a reference to the context and opens a delivery, then builds the access unit,
 * delivers it if it is not empty, and closes the delivery. Building walks the length-prefixed
 * units twice: once to settle whether this is a key frame, then to copy them.
 */
#include "media/sck/vt_output.h"

#include <limits>

#include "media/sck/tap.h"
#include "media/sck/vt_encoder_context.h"

namespace tavro::media::sck {

using platform::Attachments;
using platform::FormatDescription;
using platform::SampleBuffer;

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Appends one unit behind a start code. A Baseline SPS (profile_idc 66) gets
// constraint_set1_flag, declaring the stream decodable as Constrained Baseline.
void append_unit(std::vector<uint8_t>& out, const uint8_t* unit, std::size_t size) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  const std::size_t at = out.size();
  out.insert(out.end(), unit, unit + size);
  // Byte 2 of an SPS holds the constraint flags, so a unit of 2 bytes is left alone. Only the copy
  // in out changes: 0x80 becomes 0xC0.
  if ((unit[0] & 0x1F) == 7 && size > 2 && unit[1] == 66) out[at + 2] |= 0x40;
}

// Only an explicit NotSync of true in the first entry makes this false; anything absent or of
// another type counts as a key frame.
bool key_frame_from_attachments(const SampleBuffer& sample) {
  const std::vector<Attachments>* array = sample.sample_attachments_array();
  if (!array || array->empty()) return true;
  const auto it = array->front().find(platform::kAttachmentNotSync);
  if (it == array->front().end()) return true;
  const bool* not_sync = std::get_if<bool>(&it->second);
  return !not_sync || !*not_sync;
}

// Calls fn(unit, size) for every unit of the length-prefixed data, stopping
// at the first length that is 0 or runs past the data.
template <class Fn>
void walk_units(const uint8_t* data, std::size_t total, int prefix, Fn&& fn) {
  const auto p = static_cast<std::size_t>(prefix);
  std::size_t off = 0;
  while (off + p <= total) {
    uint64_t len = 0;
    // Big-endian: the bytes 0, 0, 1, 0 give 256.
    for (std::size_t i = 0; i < p; ++i) len = (len << 8) | data[off + i];
    off += p;
    // off is at most total here, so the subtraction cannot wrap, whereas adding an untrusted len
    // to off might.
    if (len < 1 || len > total - off) break;
    fn(data + off, static_cast<std::size_t>(len));
    off += static_cast<std::size_t>(len);
  }
}

}  // namespace

AccessUnit build_access_unit(const SampleBuffer& sample) {
  AccessUnit au;
  au.keyframe = key_frame_from_attachments(sample);
  if (!sample.data_buffer()) return au;
  const uint8_t* data = nullptr;
  std::size_t total = 0;
  if (sample.data_buffer()->get_data_pointer(0, nullptr, &total, &data) != platform::kSampleSuccess || !data ||
      total == 0) {
    return au;
  }
  const std::shared_ptr<const FormatDescription>& format = sample.format_description();
  int prefix = 0;
  if (!format || format->h264_parameter_set_at_index(0, nullptr, nullptr, nullptr, &prefix) != 0 || prefix < 1) {
    prefix = 4;
  }

  // Has to finish before any byte is written, because the parameter sets go in front and depend on
  // the answer.
  walk_units(data, total, prefix, [&](const uint8_t* unit, std::size_t) {
    if ((unit[0] & 0x1F) == 5) au.keyframe = true;
  });

  au.bytes.reserve(total + 128);
  if (au.keyframe && format) {
    std::size_t count = 0;
    if (format->h264_parameter_set_at_index(0, nullptr, nullptr, &count, nullptr) == 0) {
      for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* ps = nullptr;
        std::size_t size = 0;
        // An unreadable or empty set is skipped and the rest still go out.
        if (format->h264_parameter_set_at_index(i, &ps, &size, nullptr, nullptr) != 0 || !ps || size == 0) continue;
        append_unit(au.bytes, ps, size);
      }
    }
  }
  walk_units(data, total, prefix, [&](const uint8_t* unit, std::size_t size) {
    const int type = unit[0] & 0x1F;
    if (type == 6 || type == 9) return;
    append_unit(au.bytes, unit, size);
  });
  return au;
}

void vt_compression_output_callback(void* output_refcon, void*, platform::compression::Status status, uint32_t,
                                    const std::shared_ptr<SampleBuffer>& sample) {
  if (status != 0 || !output_refcon || !sample || !sample->data_is_ready()) return;
  // Held for the whole delivery: the caller may stop and release the
  // context from inside its own callback.
  auto ctx = static_cast<VtEncoderContext*>(output_refcon)->weak_from_this().lock();
  // From here on end_delivery must be reached: a return in between would leave the delivery
  // counted and stop() waiting for it.
  if (!ctx || !ctx->begin_delivery()) return;
  AccessUnit au = build_access_unit(*sample);
  // The callback's length is an int32_t, so a larger unit is dropped rather than cut short.
  if (!au.bytes.empty() && au.bytes.size() <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    ctx->deliver(au.bytes.data(), static_cast<int32_t>(au.bytes.size()), au.keyframe,
                 presentation_time_ns(sample->presentation_time_stamp()));
  }
  ctx->end_delivery();
}

}  // namespace tavro::media::sck
