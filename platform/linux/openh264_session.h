// The H.264 compression session on this machine: the OpenH264 encoder, run
// on the session's output thread ("tavro.vt.output"), its output reshaped into
// what callers of a compression session expect (length-prefixed NAL units,
// parameter sets in the format description, NotSync on frames that are not
// IDR pictures).
//
// The encoder runs in its real-time mode with scene-change detection off, so
// that it behaves like a hardware session: key frames only when asked for or
// when the interval is due, and a bit rate that follows the target. Its
// screen-content modes cannot do that (they force scene-change detection on,
// which turns every scrolled or video-filled picture into an IDR frame, and
// they keep to no bit rate without skipping frames); Mode::kScreenContent
// keeps them available for comparison.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/compression.h"

namespace tavro::platform::linux_backend {

class OpenH264Backend : public compression::Backend {
 public:
  enum class Mode { kRealTime, kScreenContent };
  // What the encoder did across every session of this back end.
  struct Stats {
    uint64_t frames = 0;         // pictures encoded
    uint64_t encode_ns = 0;      // wall time inside the encoder
    uint64_t encode_cpu_ns = 0;  // CPU time of the output threads inside the encoder
    uint64_t max_encode_ns = 0;
  };

  struct Counters;

  explicit OpenH264Backend(Mode mode = Mode::kRealTime);
  Stats stats() const;

  compression::Status create_session(int width, int height, compression::Codec codec,
                                     const compression::EncoderSpecification* specification,
                                     compression::OutputCallback callback, void* refcon,
                                     std::shared_ptr<compression::Session>* out) override;

 private:
  Mode mode_;
  std::shared_ptr<Counters> counters_;
};

}  // namespace tavro::platform::linux_backend
