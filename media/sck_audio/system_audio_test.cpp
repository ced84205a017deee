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
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <pulse/sample.h>
#include <pulse/simple.h>
#include <pulse/timeval.h>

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

// Plays the tone into the default sink until stopped. The tone is queued
// two seconds ahead, not the client library's quarter of a second: the
// null sink plays on by the clock, and with the quarter a player or sound
// server kept off the processor that long left it silence to play, a hole
// in the sound before the capture.
class TonePlayer {
 public:
  explicit TonePlayer(const std::string& server) {
    thread_ = std::thread([this, server] {
      pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
      pa_buffer_attr ahead{};
      ahead.maxlength = ahead.minreq = ahead.prebuf = ahead.fragsize = std::uint32_t(-1);
      ahead.tlength = std::uint32_t(pa_usec_to_bytes(2 * PA_USEC_PER_SEC, &spec));
      pa_simple* s = pa_simple_new(server.c_str(), "tone", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                   &ahead, nullptr);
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

// Positions of the upward zero crossings, interpolated between samples.
std::vector<double> upward_crossings(const std::vector<float>& x) {
  std::vector<double> ups;
  for (std::size_t i = 1; i < x.size(); ++i)
    if (x[i - 1] < 0 && x[i] >= 0) ups.push_back(double(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
  return ups;
}

// Frequency from the spacing of upward zero crossings.
double measured_frequency(const std::vector<double>& ups) {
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

  using Clock = std::chrono::steady_clock;
  auto p = AudioPipeline::spawn(false);
  ASSERT_TRUE(p) << p.error().to_string();

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<float> left;
  std::vector<float> pcm(5760 * 2);
  std::vector<Clock::time_point> arrived;
  // 2.5 s of audio: the first half second settles, the rest is measured.
  constexpr std::size_t kPackets = 125, kSettle = 25;
  while (arrived.size() < kPackets) {
    auto f = (*p)->packets().pop_blocking_for(10s);
    ASSERT_TRUE(f) << "no packet within 10 s after " << arrived.size();
    arrived.push_back(Clock::now());
    int n = opus_decode_float(dec, f->data.data(), int(f->data.size()), pcm.data(), 5760, 0);
    ASSERT_EQ(n, 960) << "each packet holds 20 ms";
    if (arrived.size() > kSettle)
      for (int i = 0; i < n; ++i) left.push_back(pcm[2 * i]);
  }
  opus_decoder_destroy(dec);

  // The sound is recorded in real time: packet k holds the 20 ms that end
  // k x 20 ms after those of the first packet, so measured from the first
  // one it never comes sooner (a reader kept off the processor only takes
  // packets later, and a first packet taken late lets the next ones come a
  // little early, by far less than the 0.3 s allowed, where a pipeline a
  // quarter faster than the sound would be ahead by half a second at the
  // end). And the packets keep up with the sound: how far one comes after
  // its own time grows by well under a second over these 2.5 s, where a
  // pipeline two thirds as fast as the sound would add more. On a quiet
  // machine the 100 measured packets take about 2 s.
  std::size_t early = 0;
  double least_lag = 1e9, last_lag = 0;
  for (std::size_t k = 0; k < arrived.size(); ++k) {
    const double lag = std::chrono::duration<double>(arrived[k] - arrived[0]).count() - 0.02 * double(k);
    if (lag < -0.3) ++early;
    least_lag = std::min(least_lag, lag);
    last_lag = lag;
  }
  const double seconds = std::chrono::duration<double>(arrived.back() - arrived[kSettle]).count();
  std::printf("%zu packets of 20 ms in %.2f s; against the first packet, %.3f s ahead at most, %.3f s behind at the end\n",
              kPackets - kSettle - 1, seconds, -least_lag, last_lag);
  EXPECT_EQ(early, 0u) << "packets before the sound they hold was recorded";
  EXPECT_LT(last_lag - least_lag, 1.0) << "the packets fall behind the sound";

  // One tone, with no packet missing or repeated: an upward zero crossing
  // every 48000 / 997 samples, where a lost or repeated packet of 960
  // samples would put the crossings around its edge about 3 samples out of
  // step (the edge comes out of the decoder 120 samples late, the 2.5 ms
  // of look-ahead of Opus in its restricted low-delay mode). Only the
  // packets' edges are judged: the private sound server on a busy machine
  // has been seen to put a glitch of its own into the sound once, before
  // the capture.
  const auto ups = upward_crossings(left);
  const double f = measured_frequency(ups);
  EXPECT_NEAR(f, kTone, kTone * 0.01) << "measured " << f << " Hz";
  double worst_at_edge = 0, worst_elsewhere = 0;
  for (std::size_t j = 1; j < ups.size(); ++j) {
    const double off = std::fabs(ups[j] - ups[j - 1] - 48000.0 / kTone);
    const bool edge = std::floor((ups[j] - 120) / 960.0) != std::floor((ups[j - 1] - 120) / 960.0);
    double& worst = edge ? worst_at_edge : worst_elsewhere;
    worst = std::max(worst, off);
  }
  std::printf("zero crossings out of step by %.3f samples at most at the packets' edges, %.3f elsewhere\n",
              worst_at_edge, worst_elsewhere);
  EXPECT_LT(worst_at_edge, 1.0) << "a packet is missing or repeated";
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
