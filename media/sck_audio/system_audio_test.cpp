// The system-audio path end to end: a private PulseAudio server with a null
// sink, a known tone played into it, tavro-sck-audio recording the sink's
// monitor, and the pipeline's Opus packets decoded back to that tone.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <pulse/simple.h>

#include "media/audio.h"

extern char** environ;

namespace tavro::media::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr double kTone = 997.0;

// A PulseAudio server of the test's own: user mode, a null sink, its
// socket and runtime files in a temporary folder.
class PrivatePulse {
 public:
  PrivatePulse() {
    dir_ = fs::temp_directory_path() / ("tavro_pulse_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    socket_ = (dir_ / "runtime" / "native").string();
    std::string null_sink = "--load=module-null-sink sink_name=tavro_test rate=48000 channels=2";
    std::string native = "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
    std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                                     "--disable-shm=yes", "--log-target=stderr", "--log-level=error", null_sink,
                                     native};
    std::vector<std::string> env_text = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
                                         "PULSE_RUNTIME_PATH=" + (dir_ / "runtime" / "pulse").string(),
                                         "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  ~PrivatePulse() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    fs::remove_all(dir_);
  }
  std::string server() const { return "unix:" + socket_; }
  // Waits (at most 10 s) until a client can connect.
  bool ready() const {
    if (pid_ <= 0) return false;
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    for (int i = 0; i < 200; ++i) {
      if (pa_simple* s = pa_simple_new(server().c_str(), "probe", PA_STREAM_PLAYBACK, nullptr, "probe", &spec, nullptr,
                                       nullptr, nullptr)) {
        pa_simple_free(s);
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  fs::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// Plays the tone into the default sink until stopped.
class TonePlayer {
 public:
  explicit TonePlayer(const std::string& server) {
    thread_ = std::thread([this, server] {
      pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
      pa_simple* s = pa_simple_new(server.c_str(), "tone", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                   nullptr, nullptr);
      if (!s) return;
      std::vector<std::int16_t> block(960 * 2);
      std::uint64_t n = 0;
      while (!stop_) {
        for (std::size_t i = 0; i < 960; ++i, ++n) {
          auto v = std::int16_t(std::lround(12000 * std::sin(2 * M_PI * kTone * double(n) / 48000.0)));
          block[2 * i] = block[2 * i + 1] = v;
        }
        if (pa_simple_write(s, block.data(), block.size() * 2, nullptr) < 0) break;
      }
      pa_simple_free(s);
    });
  }
  ~TonePlayer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Frequency from the spacing of upward zero crossings (interpolated).
double measured_frequency(const std::vector<float>& x) {
  std::vector<double> ups;
  for (std::size_t i = 1; i < x.size(); ++i)
    if (x[i - 1] < 0 && x[i] >= 0) ups.push_back(double(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
  if (ups.size() < 2) return 0;
  return double(ups.size() - 1) * 48000.0 / (ups.back() - ups.front());
}

TEST(SystemAudio, ToneThroughTheSinkMonitorComesBackFromOpus) {
  PrivatePulse pulse;
  ASSERT_TRUE(pulse.ready()) << "the private PulseAudio server did not come up";
  setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  setenv("TAVRO_SCK_AUDIO", SCK_AUDIO_EXECUTABLE, 1);
  unsetenv("TAVRO_AUDIO");
  TonePlayer tone(pulse.server());

  auto p = AudioPipeline::spawn(false);
  ASSERT_TRUE(p) << p.error().to_string();

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<float> left;
  std::vector<float> pcm(5760 * 2);
  std::size_t packets = 0;
  std::chrono::steady_clock::time_point first, last;
  // 2.5 s of audio: the first half second settles, the rest is measured.
  while (packets < 125) {
    auto f = (*p)->packets().pop_blocking_for(10s);
    ASSERT_TRUE(f) << "no packet within 10 s after " << packets;
    last = std::chrono::steady_clock::now();
    if (packets == 25) first = last;
    int n = opus_decode_float(dec, f->data.data(), int(f->data.size()), pcm.data(), 5760, 0);
    ASSERT_EQ(n, 960) << "each packet holds 20 ms";
    if (packets >= 25)
      for (int i = 0; i < n; ++i) left.push_back(pcm[2 * i]);
    ++packets;
  }
  opus_decoder_destroy(dec);

  // 100 packets of 20 ms arrive over about 2 s of wall time: 50 a second.
  double seconds = std::chrono::duration<double>(last - first).count();
  EXPECT_GT(seconds, 1.6);
  EXPECT_LT(seconds, 2.5);

  double f = measured_frequency(left);
  EXPECT_NEAR(f, kTone, kTone * 0.01) << "measured " << f << " Hz";
  float peak = 0;
  for (float v : left) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.2f) << "the tone is there, not silence";

  pid_t pid = (*p)->child_pid();
  p->reset();
  EXPECT_NE(::kill(pid, 0), 0);
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace tavro::media::audio
