#include "app/sfx.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/paths.h"
#include "base/log.h"
#include "platform/audio_output.h"
#include "platform/thread_name.h"

namespace tavro::sfx {

namespace {

constexpr const char* kLog = "tavro::sfx";

void put(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The shape of the sound relies on this exact float arithmetic, including
// the frequency term multiplied by the index rather than integrated.
int16_t sample(float f0, float f1, uint32_t i, uint32_t n) {
  float t = static_cast<float>(i) / static_cast<float>(n);
  float envelope = t < 0.1f ? t / 0.1f : std::max((1.0f - t) / 0.9f, 0.0f);
  float phase = ((f0 + (f1 - f0) * t) * static_cast<float>(i) / 22050.0f) * 6.2831855f;
  float v = std::clamp(std::sin(phase) * envelope * 0.32f, -1.0f, 1.0f) * 32767.0f;
  return static_cast<int16_t>(std::clamp(std::trunc(v), -32768.0f, 32767.0f));
}

// A name nobody can predict, created only if nothing is there (a link
// planted in the shared temporary folder is never followed), readable by
// this user alone.
std::expected<std::filesystem::path, std::string> write_temp(const std::string& bytes) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  auto path = dir / ("tavro-sfx-" + std::to_string(std::max<int64_t>(ns, 0)) + "-" + paths::random_hex(8) + ".wav");
  if (auto written = paths::write_new_file(path, bytes, 0600); !written) return std::unexpected(written.error());
  return path;
}

}  // namespace

std::vector<int16_t> chirp_samples(float f0, float f1, float d) {
  float count = std::max(d * 22050.0f, 1.0f);
  uint32_t n = std::isnan(count) ? 1 : static_cast<uint32_t>(count);  // a NaN duration passes max()
  std::vector<int16_t> out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = sample(f0, f1, i, n);
  return out;
}

std::string wav_bytes(const std::vector<int16_t>& samples) {
  uint32_t len = static_cast<uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + len);
  out += "RIFF";
  put(out, len + 36, 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, 1, 2);
  put(out, kSampleRate, 4);
  put(out, kSampleRate * 2, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out += "data";
  put(out, len, 4);
  for (int16_t s : samples) put(out, static_cast<uint16_t>(s), 2);
  return out;
}

void play_chirp(float f0, float f1, float d) {
  auto file = write_temp(wav_bytes(chirp_samples(f0, f1, d)));
  if (!file) {
    TLOG_DEBUG(kLog, "sfx: {}", file.error());
    return;
  }
  auto played = platform::audio_output::play_wav_file(*file);
  std::error_code ec;
  std::filesystem::remove(*file, ec);
  if (!played) TLOG_DEBUG(kLog, "sfx: {}", played.error());
}

void Player::play(float f0, float f1, float d) {
  // No thread, no sound: the UI goes on.
  (void)chirps_.spawn([f0, f1, d] {
    platform::set_current_thread_name("tavro-sfx");
    play_chirp(f0, f1, d);
  });
}

}  // namespace tavro::sfx
