// An audio output that plays to nothing and records what it is given.
//
// Its one device has a configuration of the test's choosing: a float device
// by default, or one that takes only 16-bit integers (its default
// configuration then says i16, and what streams write is also kept converted
// to 16 bits). A playing stream's callback is driven either by the back end's
// own thread at the device's real rate, or by the test through pull().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_output.h"

namespace tavro::platform::synthetic {

struct NullAudioOptions {
  audio_output::StreamConfig config;
  bool has_device = true;
  // Frames per callback.
  uint32_t period_frames = 480;
  // When false, callbacks run only from pull().
  bool real_time = true;
  // Errors to answer with instead of working.
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // Recording stops growing past this many samples.
  std::size_t max_recorded_samples = 48000 * 2 * 60;
};

// The configuration of a device that takes only 16-bit integers.
NullAudioOptions sixteen_bit_only(uint16_t channels = 2, uint32_t sample_rate = 44100);

class NullAudioBackend : public audio_output::Backend, public std::enable_shared_from_this<NullAudioBackend> {
 public:
  explicit NullAudioBackend(NullAudioOptions options = {});
  ~NullAudioBackend() override;

  std::shared_ptr<audio_output::Device> default_output_device() override;

  // Runs the playing streams' callbacks for this many frames, one period at a
  // time; returns the frames run.
  std::size_t pull(std::size_t frames);

  // Everything the streams wrote, interleaved as the streams were built.
  std::vector<float> recorded() const;
  // The same, as the 16-bit device would have received it.
  std::vector<int16_t> recorded_i16() const;
  void clear_recorded();

  // Streams built and not yet released, and how the last one was built.
  // A stream is open from its building on, and plays (takes part in
  // pull()) only once play() was called on it.
  int open_streams() const;
  int playing_streams();
  int streams_built() const;
  audio_output::StreamConfig last_stream() const;

  // Sends a device error to every playing stream.
  void raise_error(const std::string& text);

  // Blocks until at least this many samples were recorded; false on time-out.
  bool wait_recorded(std::size_t samples, std::chrono::milliseconds timeout) const;

  const NullAudioOptions& options() const { return options_; }

 private:
  class NullDevice;
  class NullStream;
  friend class NullStream;

  void add(NullStream* stream);
  void remove(NullStream* stream);
  void record(std::span<const float> samples);

  NullAudioOptions options_;
  mutable std::mutex mutex_;          // recording and counters
  std::mutex streams_mutex_;          // playing_, held while callbacks run
  mutable std::condition_variable recorded_cv_;
  std::vector<NullStream*> playing_;
  std::vector<float> recorded_;
  int open_ = 0;
  int built_ = 0;
  audio_output::StreamConfig last_;
};

}  // namespace tavro::platform::synthetic
