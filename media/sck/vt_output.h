// The compression session's output: each compressed frame becomes one
// self-contained Annex-B access unit for the caller's encoded-frame callback.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/compression.h"
#include "platform/sample_buffer.h"

namespace tavro::media::sck {

// Given to the compression session; the reference is the VtEncoderContext.
void vt_compression_output_callback(void* output_refcon, void* source_frame_refcon,
                                    platform::compression::Status status, uint32_t info_flags,
                                    const std::shared_ptr<platform::SampleBuffer>& sample);

struct AccessUnit {
  std::vector<uint8_t> bytes;  // empty: nothing to deliver
  bool keyframe = false;
};

// The access unit of one compressed sample: on a key frame the format
// description's parameter sets first, then every NAL unit except SEI (6) and
// access unit delimiters (9), each behind a 4-byte start code; a Baseline SPS
// declares itself Constrained Baseline.
AccessUnit build_access_unit(const platform::SampleBuffer& sample);

}  // namespace tavro::media::sck
