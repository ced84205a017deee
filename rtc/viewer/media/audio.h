// The viewer's Opus path: an async task per audio track decodes each packet
// to 48 kHz stereo floats and appends them to a short shared queue (at most
// 150 ms); the thread "tavro-watch-audio" plays the queue on the default
// output device, resampling linearly to the device's rate in the output
// callback. Decoding ahead of the device drops the oldest samples; a device
// ahead of decoding plays silence.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "rtc/viewer/viewer.h"

namespace tavro::webrtc::media {
class TrackRemote;
}

namespace tavro::rtc::viewer::media {

inline constexpr std::size_t kQueueMaxSamples = 14400;  // 150 ms of stereo at 48 kHz
inline constexpr std::size_t kDecodeFrames = 5760;      // 120 ms, the longest Opus frame
inline constexpr std::uint16_t kAudioMaxLate = 64;

// Interleaved stereo floats at 48000 frames per second.
struct SampleQueue {
  std::mutex mu;
  std::deque<float> samples;

  // Appends and trims the oldest samples down to kQueueMaxSamples.
  void append(std::span<const float> interleaved);
};

// The output callback's state for one stream.
struct OutputState {
  OutputState(std::uint16_t channels, std::uint32_t device_rate)
      : channels(channels), step(48000.0 / static_cast<double>(device_rate)) {}
  std::uint16_t channels;
  double step;
  double position = 0;
  float prev_l = 0, prev_r = 0, cur_l = 0, cur_r = 0;
};

// Fills one device buffer of interleaved frames from the queue.
void fill_output(OutputState& state, SampleQueue& queue, std::span<float> buffer);

// The body of "tavro-watch-audio": plays the queue until the viewer stops or
// a newer audio track of the viewer has started its own output.
void output_thread(ViewerShared shared, std::shared_ptr<SampleQueue> queue, std::uint64_t generation);

boost::asio::awaitable<void> audio_track_task(std::shared_ptr<webrtc::media::TrackRemote> track, ViewerShared shared);

}  // namespace tavro::rtc::viewer::media
