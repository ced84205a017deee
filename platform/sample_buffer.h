// Sample buffers: one captured picture or one compressed frame with its
// times, format description and per-sample attachments.
//
// A capture output receives a SampleBuffer whose image_buffer() is the
// picture. A compression session delivers one whose data is the compressed
// frame as length-prefixed NAL units (the prefix length is in the format
// description), whose format description carries the H.264 parameter sets,
// and whose attachments say whether the frame is a sync sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/media_time.h"
#include "platform/pixel_buffer.h"

namespace tavro::platform {

// Status codes of sample and format-description calls.
inline constexpr int kSampleSuccess = 0;
inline constexpr int kSampleParameterError = -12710;
inline constexpr int kFormatDescriptionParameterError = -12710;
inline constexpr int kBlockBufferBadOffset = -12703;

// Attachment keys.
inline constexpr const char* kAttachmentNotSync = "NotSync";
inline constexpr const char* kAttachmentDependsOnOthers = "DependsOnOthers";
inline constexpr const char* kAttachmentFrameStatus = "FrameStatus";

using AttachmentValue = std::variant<bool, int64_t, std::string>;
using Attachments = std::map<std::string, AttachmentValue>;

class FormatDescription {
 public:
  // H.264: the parameter sets (SPS, PPS, each without start code or prefix)
  // in index order, and the byte length of the NAL unit length prefix.
  static std::shared_ptr<const FormatDescription> make_h264(std::vector<std::vector<uint8_t>> parameter_sets,
                                                            int nal_unit_header_length);
  // A picture description: width and height only.
  static std::shared_ptr<const FormatDescription> make_video(int width, int height);

  // Parameter set `index`; any output pointer may be null. Fails with
  // kFormatDescriptionParameterError for a description without parameter sets
  // or an index past the last (the count and header length are still stored).
  int h264_parameter_set_at_index(std::size_t index, const uint8_t** data, std::size_t* size,
                                  std::size_t* count, int* nal_unit_header_length) const;

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  FormatDescription() = default;
  std::vector<std::vector<uint8_t>> parameter_sets_;
  int nal_unit_header_length_ = 0;
  bool h264_ = false;
  int width_ = 0;
  int height_ = 0;
};

// A run of bytes of a compressed sample.
class BlockBuffer {
 public:
  explicit BlockBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // Pointer and lengths at offset; kBlockBufferBadOffset past the end.
  int get_data_pointer(std::size_t offset, std::size_t* length_at_offset, std::size_t* total_length,
                       const uint8_t** data) const;
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

class SampleBuffer {
 public:
  struct Init {
    std::shared_ptr<PixelBuffer> image;
    std::shared_ptr<const BlockBuffer> data;
    std::shared_ptr<const FormatDescription> format;
    MediaTime pts = MediaTime::invalid();
    MediaTime duration = MediaTime::invalid();
    bool data_ready = true;
    // One dictionary per sample; absent when the sample has none.
    std::optional<std::vector<Attachments>> attachments;
  };
  explicit SampleBuffer(Init init) : s_(std::move(init)) {}

  const std::shared_ptr<PixelBuffer>& image_buffer() const { return s_.image; }
  const std::shared_ptr<const BlockBuffer>& data_buffer() const { return s_.data; }
  const std::shared_ptr<const FormatDescription>& format_description() const { return s_.format; }
  MediaTime presentation_time_stamp() const { return s_.pts; }
  MediaTime duration() const { return s_.duration; }
  bool data_is_ready() const { return s_.data_ready; }
  // The attachments array without creating one: nullptr when absent.
  const std::vector<Attachments>* sample_attachments_array() const {
    return s_.attachments ? &*s_.attachments : nullptr;
  }

 private:
  Init s_;
};

}  // namespace tavro::platform
