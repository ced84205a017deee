// Audio output: the machine's default output device, its default
// configuration, and float output streams fed from a callback.
//
//   auto device = audio_output::default_output_device();       // nullptr: none
//   auto config = device->default_output_config();            // format, channels, rate
//   auto stream = device->build_output_stream(config->channels, config->sample_rate,
//       [&](std::span<float> buffer) { ... fill interleaved frames ... },
//       [](const std::string& error) { ... });
//   (*stream)->play();                                         // releasing it stops playback
//
// Streams always take 32-bit float samples from their callback; the back end
// converts them to whatever the device takes. The configuration's sample
// format says what the device itself offers, for callers that only play to
// float devices.
//
// Without an installed back end there is no output device.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform::audio_output {

enum class SampleFormat { kI16, kI32, kF32 };

// "i16", "i32", "f32".
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  SampleFormat sample_format = SampleFormat::kF32;
  uint16_t channels = 2;
  uint32_t sample_rate = 48000;
};

// Fills one device buffer: interleaved frames of the stream's channel count.
// Runs on the back end's real-time thread; it must not block for long.
using DataCallback = std::function<void(std::span<float> buffer)>;
// Errors the device reports while the stream runs.
using ErrorCallback = std::function<void(const std::string& error)>;

class Stream {
 public:
  // Stops playback; once the destructor returns the callbacks are never
  // called again.
  virtual ~Stream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string name() const = 0;
  virtual std::expected<StreamConfig, std::string> default_output_config() = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(uint16_t channels,
                                                                                   uint32_t sample_rate,
                                                                                   DataCallback data,
                                                                                   ErrorCallback error) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // nullptr when the machine has no output device.
  virtual std::shared_ptr<Device> default_output_device() = 0;
};

void set_backend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> backend();

std::shared_ptr<Device> default_output_device();

// A finished sound: interleaved samples at their own rate.
struct Sound {
  std::vector<float> samples;
  uint16_t channels = 1;
  uint32_t sample_rate = 48000;
};

// Reads a RIFF/WAVE file of 8- or 16-bit integer or 32-bit float PCM.
std::expected<Sound, std::string> read_wav(const std::filesystem::path& path);

// Plays a sound to its end on the default output device and returns once it
// has been handed to the device (the command-line player's job). The sound is
// resampled linearly to the device's rate; a mono sound goes to the first two
// channels, a stereo one is mixed down for a mono device; further channels
// stay silent.
std::expected<void, std::string> play_sound(const Sound& sound);
std::expected<void, std::string> play_wav_file(const std::filesystem::path& path);

}  // namespace tavro::platform::audio_output
