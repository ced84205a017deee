/*
 * Turns one remote Opus track into sound with two loops. audio_track_task decodes samples in a
 * coroutine and appends stereo floats to a SampleQueue, while output_thread holds the device
 * stream whose callback, fill_output, drains that queue. The queue's mutex guards the audio passed
 * between them, and a generation counter shared by the viewer's tracks decides whose output may
 * keep playing.
 */
#include "rtc/viewer/media/audio.h"

#include <opus/opus.h>

#include <functional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/audio_output.h"
#include "platform/thread_name.h"
#include "rtc/viewer/media/tracks.h"
#include "webrtc/codec/sample_builder.h"
#include "webrtc/media/track.h"

namespace tavro::rtc::viewer::media {

namespace {

constexpr std::string_view kLog = "tavro_rtc::viewer::media";

// Frees the decoder on each way out of the coroutine, including the early return when creation
// reports an error.
struct OpusDecoderHandle {
  OpusDecoder* dec = nullptr;
  ~OpusDecoderHandle() {
    if (dec) opus_decoder_destroy(dec);
  }
};

// A newer track raises the counter, so equality fails for the older output. output_thread polls
// this every 200 ms, so two outputs can overlap briefly.
bool output_current(const ViewerShared& shared, std::uint64_t generation) {
  return !shared.stopping() && shared.audio_generation->load() == generation;
}

}  // namespace

void SampleQueue::append(std::span<const float> interleaved) {
  std::lock_guard lock(mu);
  samples.insert(samples.end(), interleaved.begin(), interleaved.end());
  if (samples.size() > kQueueMaxSamples) {
    // With 14400 samples queued, a 1920-sample packet pushes out the 1920 oldest. The cap and the
    // decoder's appends are both even, so trimming keeps left and right in step.
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() - kQueueMaxSamples));
  }
}

void fill_output(OutputState& s, SampleQueue& queue, std::span<float> buffer) {
  // A zero channel count would keep the loop below from advancing.
  const std::size_t channels = s.channels ? s.channels : 1;
  std::lock_guard lock(queue.mu);
  auto& q = queue.samples;
  for (std::size_t i = 0; i + channels <= buffer.size(); i += channels) {
    // position is the fraction of the way from the prev frame to the cur frame. At 44100 Hz the
    // step is about 1.088, so the first output frame takes one queued frame and leaves 0.088; at
    // 96000 Hz the step is 0.5 and every second output frame takes one.
    s.position += s.step;
    while (s.position >= 1.0) {
      s.prev_l = s.cur_l;
      s.prev_r = s.cur_r;
      // Frames leave only as whole pairs, which keeps the channels from swapping. On underrun the
      // target becomes zero and the interpolation leads into silence.
      if (q.size() >= 2) {
        s.cur_l = q[0];
        s.cur_r = q[1];
        q.pop_front();
        q.pop_front();
      } else {
        s.cur_l = s.cur_r = 0.0f;
      }
      s.position -= 1.0;
    }
    const float f = static_cast<float>(s.position);
    const float l = s.prev_l + (s.cur_l - s.prev_l) * f;
    const float r = s.prev_r + (s.cur_r - s.prev_r) * f;
    float* frame = buffer.data() + i;
    if (channels == 1) {
      frame[0] = (l + r) * 0.5f;
      continue;
    }
    frame[0] = l;
    frame[1] = r;
    for (std::size_t c = 2; c < channels; ++c) frame[c] = 0.0f;
  }
}

void output_thread(ViewerShared shared, std::shared_ptr<SampleQueue> queue, std::uint64_t generation) {
  ThreadTicket ticket;
  platform::set_current_thread_name("tavro-watch-audio");
  namespace ao = platform::audio_output;
  // A backend set in the options takes precedence over the platform's default device.
  const auto& chosen = shared.options->audio;
  std::shared_ptr<ao::Device> device = chosen ? chosen->default_output_device() : ao::default_output_device();
  if (!device) {
    TLOG_WARN(kLog, "watch audio: no output device");
    return;
  }
  auto config = device->default_output_config();
  if (!config) {
    TLOG_WARN(kLog, "watch audio: no output config");
    return;
  }
  // Streams take floats whatever the device itself offers (a 16-bit device
  // is common here); the output layer converts.
  auto state = std::make_shared<OutputState>(config->channels, config->sample_rate);
  // The callback holds its own references to state and queue, so both last as long as it does.
  auto stream = device->build_output_stream(
      config->channels, config->sample_rate,
      [state, queue](std::span<float> buffer) { fill_output(*state, *queue, buffer); },
      [](const std::string& error) { TLOG_WARN(kLog, "watch audio stream: {}", error); });
  if (!stream) {
    TLOG_WARN(kLog, "watch audio: {}", stream.error());
    return;
  }
  if (auto r = (*stream)->play(); !r) {
    TLOG_WARN(kLog, "watch audio play: {}", r.error());
    return;
  }
  while (output_current(shared, generation)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

boost::asio::awaitable<void> audio_track_task(std::shared_ptr<webrtc::media::TrackRemote> track, ViewerShared shared) {
  auto queue = std::make_shared<SampleQueue>();
  // fetch_add returns the old value, so a counter at 1 gives this track generation 2 and retires
  // the output holding 1.
  const std::uint64_t generation = shared.audio_generation->fetch_add(1) + 1;
  // Without the thread decoding goes on and nothing is played.
  shared.threads->spawn([shared, queue, generation] { output_thread(shared, queue, generation); });
  int err = 0;
  OpusDecoderHandle opus{opus_decoder_create(48000, 2, &err)};
  if (!opus.dec || err != OPUS_OK) {
    TLOG_ERROR(kLog, "opus decoder: {}", opus_strerror(err));
    co_return;
  }
  webrtc::codec::SampleBuilder builder(kAudioMaxLate, webrtc::codec::depacketizer_for("audio/opus"), 48000);
  std::vector<float> pcm(kDecodeFrames * 2);
  const std::function<void(webrtc::codec::Sample&)> play = [&](webrtc::codec::Sample& sample) {
    const auto& data = sample.data;
    // An empty sample is passed as null, which Opus takes as a lost packet and conceals.
    const int n = opus_decode_float(opus.dec, data.empty() ? nullptr : data.data(), static_cast<opus_int32>(data.size()),
                                    pcm.data(), static_cast<int>(kDecodeFrames), 0);
    // n counts frames per channel: a 20 ms packet gives 960, hence 1920 floats. A negative n is an
    // error code and adds nothing. append copies, so pcm can be reused for the next sample.
    if (n >= 0) queue->append({pcm.data(), static_cast<std::size_t>(n) * 2});
  };
  const std::function<void()> nothing_more;
  co_await read_samples(*track, shared, builder, play, nothing_more);
}

}  // namespace tavro::rtc::viewer::media
