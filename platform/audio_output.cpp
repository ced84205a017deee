/*
 * Loads short WAV files as interleaved float samples and plays them through a replaceable,
 * process-wide backend. Playing blocks the caller: a stream callback resamples the sound to the
 * device's rate and channel layout, while the caller waits on a small locked state for the end, an
 * error or a time limit. Failures come back as text, including the case where no backend or device
 * is there.
 */
#include "platform/audio_output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/backend_slot.h"

namespace tavro::platform::audio_output {

namespace {

BackendSlot<Backend> g_backend;

// Sounds are short effects; anything larger is not one of ours.
constexpr std::uintmax_t kMaxWavBytes = 64u << 20;

// Bytes are combined one at a time, so neither host byte order nor alignment matters: 0x44, 0xAC
// gives 0xAC44, which is 44100.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift, since a high byte shifted by 24 could overflow a signed
// int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::kI16: return "i16";
    case SampleFormat::kI32: return "i32";
    case SampleFormat::kF32: return "f32";
  }
  return "unknown";
}

void set_backend(std::shared_ptr<Backend> b) { g_backend.set(std::move(b)); }

std::shared_ptr<Backend> backend() { return g_backend.get(); }

std::shared_ptr<Device> default_output_device() {
  // The local shared_ptr keeps the backend alive during the call even if another one is installed
  // meanwhile.
  auto b = backend();
  return b ? b->default_output_device() : nullptr;
}

// On success the channel count and rate are nonzero and the samples form whole frames, which may
// be none at all.
std::expected<Sound, std::string> read_wav(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  // Checked before the buffer is allocated, so a huge file costs no memory.
  if (size > kMaxWavBytes) return std::unexpected("sound file too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::strerror(errno));
  std::vector<uint8_t> bytes(size);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return std::unexpected("short read");

  if (size < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::unexpected("not a WAVE file");
  uint16_t tag = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  bool have_fmt = false;
  const uint8_t* data = nullptr;
  std::size_t data_len = 0;
  for (std::size_t at = 12; at + 8 <= size;) {
    const uint8_t* chunk = bytes.data() + at;
    std::size_t len = le32(chunk + 4);
    std::size_t body = at + 8;
    // A declared length beyond the end of the file is cut to the bytes present, so a truncated
    // sound still plays as far as it goes.
    std::size_t avail = std::min<std::size_t>(len, size - body);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // The fields read below reach offset 24 of the chunk: an 8-byte header and 16 bytes of body.
      if (avail < 16) return std::unexpected("short format chunk");
      tag = le16(chunk + 8);
      channels = le16(chunk + 10);
      rate = le32(chunk + 12);
      bits = le16(chunk + 22);
      if (tag == 0xFFFE && avail >= 26) tag = le16(chunk + 32);  // extensible: the sub-format's first two bytes
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // The search ends here, so a format chunk is accepted only ahead of the data.
      data = chunk + 8;
      data_len = avail;
      break;
    }
    // Chunks are padded to even length. One of 5 bytes at offset 12 has its body at 20, and the
    // next chunk starts at 26.
    at = body + len + (len & 1);
  }
  if (!have_fmt || !data) return std::unexpected("no format or data chunk");
  if (channels == 0 || rate == 0) return std::unexpected("empty sound format");

  Sound sound;
  sound.channels = channels;
  sound.sample_rate = rate;
  if (tag == 1 && bits == 16) {
    // The division drops an odd last byte. Dividing by 32768 maps -32768 to -1.0 and 32767 to just
    // under 1.0.
    sound.samples.resize(data_len / 2);
    for (std::size_t i = 0; i < sound.samples.size(); ++i)
      sound.samples[i] = static_cast<int16_t>(le16(data + 2 * i)) / 32768.0f;
  } else if (tag == 1 && bits == 8) {
    sound.samples.resize(data_len);
    // 8-bit WAV samples are unsigned with silence at 128, so 0 becomes -1.0 and 255 about 0.992.
    for (std::size_t i = 0; i < data_len; ++i) sound.samples[i] = (int(data[i]) - 128) / 128.0f;
  } else if (tag == 3 && bits == 32) {
    sound.samples.resize(data_len / 4);
    for (std::size_t i = 0; i < sound.samples.size(); ++i) {
      uint32_t u = le32(data + 4 * i);
      // Copies the bit pattern; a pointer cast would break the aliasing rules.
      std::memcpy(&sound.samples[i], &u, 4);
    }
  } else {
    return std::unexpected("unsupported sample encoding");
  }
  // Drops an incomplete last frame: 7 stereo samples become 6.
  sound.samples.resize(sound.samples.size() / channels * channels);
  return sound;
}

std::expected<void, std::string> play_sound(const Sound& sound) {
  // A Sound can also come from elsewhere than read_wav, and both values are divisors below.
  if (sound.channels == 0 || sound.sample_rate == 0) return std::unexpected("empty sound format");
  auto device = default_output_device();
  if (!device) return std::unexpected("no output device");
  auto config = device->default_output_config();
  if (!config) return std::unexpected(config.error());
  if (config->channels == 0 || config->sample_rate == 0) return std::unexpected("unusable output configuration");

  struct Player {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::string error;
  } player;
  const std::size_t frames = sound.samples.size() / sound.channels;
  // Source frames per output frame: 22050 Hz on a 44100 Hz device gives 0.5, so every second
  // output frame is interpolated.
  const double step = double(sound.sample_rate) / config->sample_rate;
  const uint16_t out_channels = config->channels;
  double position = 0;

  auto sample_at = [&](std::size_t frame, uint16_t channel) {
    // Reading past the end yields silence, so interpolation at the last frame fades towards zero.
    return frame < frames ? sound.samples[frame * sound.channels + channel] : 0.0f;
  };
  auto data = [&](std::span<float> buffer) {
    for (std::size_t at = 0; at + out_channels <= buffer.size(); at += out_channels) {
      float left = 0, right = 0;
      if (position < double(frames)) {
        auto i = static_cast<std::size_t>(position);
        auto f = static_cast<float>(position - double(i));
        // At position 2.5 this mixes frames 2 and 3 equally.
        auto lerp = [&](uint16_t c) { return sample_at(i, c) + (sample_at(i + 1, c) - sample_at(i, c)) * f; };
        left = lerp(0);
        // A mono sound goes to both sides; source channels after the second are not used.
        right = sound.channels > 1 ? lerp(1) : left;
      }
      position += step;
      if (out_channels == 1) {
        buffer[at] = sound.channels > 1 ? (left + right) * 0.5f : left;
      } else {
        buffer[at] = left;
        buffer[at + 1] = right;
        // Outputs beyond the first two are silenced, because the buffer may hold old contents.
        std::fill(buffer.begin() + at + 2, buffer.begin() + at + out_channels, 0.0f);
      }
    }
    // Set once the last frame has been written to a buffer. Later calls go on writing silence
    // until the stream is released.
    if (position >= double(frames)) {
      std::lock_guard lk(player.mutex);
      if (!player.done) {
        player.done = true;
        player.cv.notify_all();
      }
    }
  };
  auto error = [&](const std::string& text) {
    std::lock_guard lk(player.mutex);
    // The first outcome wins: an error after the end of the sound is ignored.
    if (!player.done) {
      player.done = true;
      player.error = text;
      player.cv.notify_all();
    }
  };

  auto stream = device->build_output_stream(out_channels, config->sample_rate, data, error);
  if (!stream) return std::unexpected(stream.error());
  if (auto played = (*stream)->play(); !played) return std::unexpected(played.error());
  // A device that stops asking for samples must not hold the caller forever.
  auto limit = std::chrono::milliseconds(2000) +
               std::chrono::milliseconds(static_cast<int64_t>(1000.0 * frames / sound.sample_rate));
  bool finished;
  std::string failure;
  {
    std::unique_lock lk(player.mutex);
    // The limit is the sound's length plus 2 s, so one second of audio may take 3 s. The predicate
    // covers a spurious wake-up and a sound that ended before the wait began.
    finished = player.cv.wait_for(lk, limit, [&] { return player.done; });
    failure = player.error;
  }
  // Released while the player state and both lambdas, which refer to locals, still exist, and
  // without the mutex, so a callback in progress can take it and finish.
  stream->reset();
  if (!finished) return std::unexpected("audio output stalled");
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

std::expected<void, std::string> play_wav_file(const std::filesystem::path& path) {
  auto sound = read_wav(path);
  if (!sound) return std::unexpected(sound.error());
  return play_sound(*sound);
}

}  // namespace tavro::platform::audio_output
