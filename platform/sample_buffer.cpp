/*
 * Builds format descriptions and answers queries on them and on compressed bytes. The query
 * methods report through a status code and optional output pointers, and the data pointers they
 * store point into the object's own vectors, so the caller must keep that object alive while
 * reading.
 */
#include "platform/sample_buffer.h"

namespace tavro::platform {

std::shared_ptr<const FormatDescription> FormatDescription::make_h264(
    std::vector<std::vector<uint8_t>> parameter_sets, int nal_unit_header_length) {
  std::shared_ptr<FormatDescription> d(new FormatDescription());
  d->parameter_sets_ = std::move(parameter_sets);
  d->nal_unit_header_length_ = nal_unit_header_length;
  d->h264_ = true;
  return d;
}

std::shared_ptr<const FormatDescription> FormatDescription::make_video(int width, int height) {
  std::shared_ptr<FormatDescription> d(new FormatDescription());
  d->width_ = width;
  d->height_ = height;
  return d;
}

int FormatDescription::h264_parameter_set_at_index(std::size_t index, const uint8_t** data, std::size_t* size,
                                                   std::size_t* count, int* nal_unit_header_length) const {
  if (!h264_) return kFormatDescriptionParameterError;
  // Stored before the index is checked, so a caller can learn the count even from a call that
  // fails.
  if (count) *count = parameter_sets_.size();
  if (nal_unit_header_length) *nal_unit_header_length = nal_unit_header_length_;
  if (index >= parameter_sets_.size()) {
    // Asking for the count or header length alone is answered even when
    // the description has no parameter set.
    if (!data && !size) return kSampleSuccess;
    return kFormatDescriptionParameterError;
  }
  if (data) *data = parameter_sets_[index].data();
  if (size) *size = parameter_sets_[index].size();
  return kSampleSuccess;
}

int BlockBuffer::get_data_pointer(std::size_t offset, std::size_t* length_at_offset, std::size_t* total_length,
                                  const uint8_t** data) const {
  // With 10 bytes, offset 4 leaves 6 and offset 10 is refused. An empty buffer still accepts
  // offset 0 and reports zero lengths with a null pointer.
  if (offset > bytes_.size() || (offset == bytes_.size() && !bytes_.empty())) return kBlockBufferBadOffset;
  if (length_at_offset) *length_at_offset = bytes_.size() - offset;
  if (total_length) *total_length = bytes_.size();
  if (data) *data = bytes_.empty() ? nullptr : bytes_.data() + offset;
  return kSampleSuccess;
}

}  // namespace tavro::platform
