/*
 * Plays float audio through RtAudio's default output device. A probe picks the device and keeps
 * its API, index and description in an RtDevice, and each stream built from it opens an RtAudio
 * object of its own with them. The calls that open, start and stop a stream run inside guarded,
 * which turns thrown and called-back errors into one optional text. A stream that has opened joins
 * a global set, through which errors raised outside such calls reach its error callback.
 */
#include "platform/linux/rtaudio_output.h"

#include <RtAudio.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

namespace tavro::platform::linux_backend {

namespace {

using audio_output::DataCallback;
using audio_output::ErrorCallback;
using audio_output::StreamConfig;

// RtAudio's error callback carries no user pointer. Errors raised while this
// thread opens or starts a stream belong to that call; any other error comes
// from a running stream's audio thread and goes to every live stream.
thread_local std::optional<std::string>* t_call_error = nullptr;

class RtStream;
// Guards g_streams and stays locked while errors are reported, so a stream cannot be destroyed in
// the middle of a report. An error callback must therefore not open or destroy a stream itself, as
// that takes this lock again.
std::mutex g_streams_mutex;
std::set<RtStream*> g_streams;

void on_rtaudio_error(RtAudioError::Type type, const std::string& text);

// Catches what one RtAudio call on this thread reports, thrown or called back.
template <class F>
std::optional<std::string> guarded(F&& call) {
  std::optional<std::string> error;
  // Saved and put back, so that a nested call on this thread keeps its errors apart from the outer
  // one's.
  auto* saved = t_call_error;
  t_call_error = &error;
  try {
    call();
  } catch (const RtAudioError& e) {
    // RtAudio may call back before it throws; the first text is the one kept.
    if (!error) error = e.getMessage();
  } catch (const std::exception& e) {
    if (!error) error = e.what();
  }
  t_call_error = saved;
  return error;
}

class RtStream : public audio_output::Stream {
 public:
  RtStream(uint16_t channels, DataCallback data, ErrorCallback error)
      : channels_(channels), data_(std::move(data)), error_(std::move(error)) {}

  // Leaves the set first, so that no error is reported to a stream being torn down, then stops the
  // audio thread while the members its callback uses still exist.
  ~RtStream() override {
    {
      std::lock_guard lk(g_streams_mutex);
      g_streams.erase(this);
    }
    if (audio_) {
      guarded([&] {
        if (audio_->isStreamRunning()) audio_->stopStream();
        if (audio_->isStreamOpen()) audio_->closeStream();
      });
    }
  }

  // Returns the error text, or nothing on success. RtAudio keeps this as the callback's user
  // pointer, so the object must not move while the stream is open.
  std::optional<std::string> open(RtAudio::Api api, unsigned device, uint32_t rate) {
    auto error = guarded([&] {
      audio_ = std::make_unique<RtAudio>(api);
      audio_->showWarnings(false);
      RtAudio::StreamParameters params;
      params.deviceId = device;
      params.nChannels = channels_;
      // Only a request: RtAudio may write back another size, and the callback goes by the count it
      // is given.
      unsigned frames = 512;
      RtAudio::StreamOptions options;
      options.streamName = "tavro";
      audio_->openStream(&params, nullptr, RTAUDIO_FLOAT32, rate, &frames, &RtStream::callback, this, &options,
                         &on_rtaudio_error);
    });
    // Covers an open that failed without a word. With no error audio_ is set, so it can be asked.
    if (!error && !audio_->isStreamOpen()) error = "output stream did not open";
    if (!error) {
      std::lock_guard lk(g_streams_mutex);
      g_streams.insert(this);
    }
    return error;
  }

  std::expected<void, std::string> play() override {
    auto error = guarded([&] {
      if (!audio_->isStreamRunning()) audio_->startStream();
    });
    if (error) return std::unexpected(*error);
    return {};
  }

  void report(const std::string& text) {
    if (error_) error_(text);
  }

 private:
  static int callback(void* out, void*, unsigned frames, double, RtAudioStreamStatus, void* user) {
    auto* self = static_cast<RtStream*>(user);
    // Samples are interleaved: 512 frames of 2 channels make a span of 1024 floats.
    std::span<float> buffer(static_cast<float*>(out), std::size_t(frames) * self->channels_);
    // Silence goes in first, so whatever data_ leaves unwritten plays as silence.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    self->data_(buffer);
    // Zero tells RtAudio to keep the stream running.
    return 0;
  }

  uint16_t channels_;
  DataCallback data_;
  ErrorCallback error_;
  std::unique_ptr<RtAudio> audio_;
};

void on_rtaudio_error(RtAudioError::Type type, const std::string& text) {
  if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
  // A guarded call is under way on this thread, so the error is its result and not news for the
  // live streams.
  if (t_call_error) {
    if (!*t_call_error) *t_call_error = text;
    return;
  }
  std::lock_guard lk(g_streams_mutex);
  for (auto* s : g_streams) s->report(text);
}

class RtDevice : public audio_output::Device {
 public:
  RtDevice(RtAudio::Api api, unsigned index, RtAudio::DeviceInfo info) : api_(api), index_(index), info_(std::move(info)) {}

  std::string name() const override { return info_.name; }

  std::expected<StreamConfig, std::string> default_output_config() override {
    if (info_.outputChannels == 0) return std::unexpected("device has no output channels");
    StreamConfig c;
    // RtAudio converts float samples to the device's own format.
    c.sample_format = audio_output::SampleFormat::kF32;
    // Devices that list dozens of channels (ALSA's "default") still play
    // stereo on the first two.
    c.channels = static_cast<uint16_t>(std::min(info_.outputChannels, 2u));
    c.sample_rate = info_.preferredSampleRate;
    // Without a preferred rate 48000 is taken if the device lists it or lists nothing, else the
    // last rate listed: {22050, 44100} gives 44100.
    if (c.sample_rate == 0) {
      auto& rates = info_.sampleRates;
      if (std::find(rates.begin(), rates.end(), 48000u) != rates.end() || rates.empty())
        c.sample_rate = 48000;
      else
        c.sample_rate = rates.back();
    }
    return c;
  }

  std::expected<std::unique_ptr<audio_output::Stream>, std::string> build_output_stream(uint16_t channels,
                                                                                         uint32_t sample_rate,
                                                                                         DataCallback data,
                                                                                         ErrorCallback error) override {
    if (channels == 0 || sample_rate == 0) return std::unexpected("invalid stream configuration");
    auto stream = std::make_unique<RtStream>(channels, std::move(data), std::move(error));
    // On failure the stream is destroyed on return, which closes whatever had been opened.
    if (auto failed = stream->open(api_, index_, sample_rate)) return std::unexpected(*failed);
    return stream;
  }

 private:
  RtAudio::Api api_;
  unsigned index_;
  RtAudio::DeviceInfo info_;
};

}  // namespace

std::shared_ptr<audio_output::Device> RtAudioOutput::default_output_device() {
  // Stays null when there is no usable device and also when RtAudio reports an error, whose text
  // is dropped here.
  std::shared_ptr<audio_output::Device> device;
  guarded([&] {
    RtAudio audio;
    audio.showWarnings(false);
    if (audio.getDeviceCount() == 0) return;
    unsigned index = audio.getDefaultOutputDevice();
    auto info = audio.getDeviceInfo(index);
    if (!info.probed || info.outputChannels == 0) return;
    // The index has meaning only within the API that was probed, so the two are kept together for
    // opening streams later.
    device = std::make_shared<RtDevice>(audio.getCurrentApi(), index, std::move(info));
  });
  return device;
}

void install_audio_output() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A back end that was set earlier stays in place.
    if (!audio_output::backend()) audio_output::set_backend(std::make_shared<RtAudioOutput>());
  });
}

}  // namespace tavro::platform::linux_backend
