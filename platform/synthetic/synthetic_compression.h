// A compression back end for tests: records what the caller asked of each
// session and produces small stand-in frames (or none, when the test feeds
// the output callback itself).
//
// Stand-in frames: a key frame (forced, or the first) is one IDR slice (type
// 5) with an SPS of profile_idc 66 and a PPS in the format description; any
// other frame is one non-IDR slice (type 1) marked NotSync. The slice bytes
// carry the frame number, so a test can tell frames apart.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "platform/compression.h"

namespace tavro::platform::synthetic {

class SyntheticCompression : public compression::Backend {
 public:
  struct EncodedCall {
    MediaTime pts, duration;
    bool force_key_frame = false;
    int width = 0, height = 0;
    std::vector<uint8_t> luma_head;  // first bytes of the picture's Y plane
  };
  struct Record {
    int width = 0, height = 0;
    bool had_specification = false;
    std::vector<std::pair<compression::Property, compression::PropertyValue>> properties;  // accepted ones, in order
    std::vector<compression::Property> refused;
    bool prepared = false;
    int completes = 0;
    bool invalidated = false;
    std::vector<EncodedCall> frames;
  };

  // The first create call (with a specification) fails with `with_spec`;
  // every create call without one fails with `without_spec`. 0: succeed.
  void set_create_failures(compression::Status with_spec, compression::Status without_spec);
  void refuse_profile(compression::ProfileLevel profile);
  void refuse_property(compression::Property property);
  // Whether sessions make stand-in frames (default) or leave the output to the test.
  void set_auto_output(bool on);
  // Each stand-in frame's callback is held up this long (for tests of stop).
  void set_output_delay(std::chrono::milliseconds delay);

  int sessions() const;
  Record record(int index) const;
  // Waits until session `index` has received `count` frames.
  bool wait_frames(int index, std::size_t count, std::chrono::milliseconds limit) const;
  // Calls session `index`'s output callback from a fresh thread, as the
  // session's output thread would, and waits for it to return.
  void emit(int index, compression::Status status, uint32_t flags, const std::shared_ptr<SampleBuffer>& sample);

  compression::Status create_session(int width, int height, compression::Codec codec,
                                     const compression::EncoderSpecification* specification,
                                     compression::OutputCallback callback, void* refcon,
                                     std::shared_ptr<compression::Session>* out) override;

 private:
  friend class SyntheticSession;
  struct SessionState;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  compression::Status fail_with_spec_ = 0, fail_without_spec_ = 0;
  std::set<compression::ProfileLevel> refused_profiles_;
  std::set<compression::Property> refused_properties_;
  bool auto_output_ = true;
  std::chrono::milliseconds output_delay_{0};
  std::vector<std::shared_ptr<SessionState>> sessions_;
};

}  // namespace tavro::platform::synthetic
