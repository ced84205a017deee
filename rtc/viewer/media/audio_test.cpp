#include "rtc/viewer/media/audio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/synthetic/null_audio_output.h"

namespace tavro::rtc::viewer::media {
namespace {

void queue_frames(SampleQueue& q, std::initializer_list<std::pair<float, float>> frames) {
  std::vector<float> s;
  for (auto [l, r] : frames) {
    s.push_back(l);
    s.push_back(r);
  }
  q.append(s);
}

TEST(AudioQueue, TrimsTheOldestDownTo150Ms) {
  SampleQueue q;
  std::vector<float> old(13000);
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<float>(i);
  q.append(old);
  q.append(std::vector<float>(1920, -1.0f));  // one 20 ms packet
  ASSERT_EQ(q.samples.size(), kQueueMaxSamples);
  EXPECT_EQ(q.samples.front(), 520.0f);  // the 520 oldest went
  EXPECT_EQ(q.samples.back(), -1.0f);
}

TEST(AudioOutput, ChannelLayouts) {
  // At the device's own rate each output frame takes one queued frame and
  // plays the one before it: the interpolation starts from silence.
  struct Case {
    std::uint16_t channels;
    std::vector<float> want;  // two frames
  };
  const Case cases[] = {
      {2, {0, 0, 0.5f, -0.25f}},
      {4, {0, 0, 0, 0, 0.5f, -0.25f, 0, 0}},
      {1, {0, 0.125f}},  // the mean of left and right
  };
  for (const auto& c : cases) {
    SampleQueue q;
    queue_frames(q, {{0.5f, -0.25f}, {0.1f, 0.3f}});
    OutputState st(c.channels, 48000);
    std::vector<float> out(c.want.size(), 9.0f);
    fill_output(st, q, out);
    EXPECT_EQ(out, c.want) << c.channels << " channels";
    EXPECT_TRUE(q.samples.empty());
  }
}

TEST(AudioOutput, UnderrunPlaysSilenceAndKeepsAHalfFrame) {
  SampleQueue q;
  q.append(std::vector<float>{0.7f});  // a single leftover sample
  OutputState st(2, 48000);
  std::vector<float> out(8, 9.0f);
  fill_output(st, q, out);
  EXPECT_EQ(out, std::vector<float>(8, 0.0f));
  EXPECT_EQ(q.samples.size(), 1u);
}

TEST(AudioOutput, ResamplesTo44100ByInterpolation) {
  SampleQueue q;
  std::vector<float> ramp;
  for (int i = 1; i <= 4800; ++i) {
    ramp.push_back(static_cast<float>(i));
    ramp.push_back(-static_cast<float>(i));
  }
  q.append(ramp);
  OutputState st(2, 44100);
  std::vector<float> out(441 * 2);
  fill_output(st, q, out);
  // 441 output frames take 441 × 48000 / 44100 = 480 queued frames (one
  // fewer when the summed steps round just below).
  const std::size_t consumed = (ramp.size() - q.samples.size()) / 2;
  EXPECT_GE(consumed, 479u);
  EXPECT_LE(consumed, 480u);
  for (std::size_t i = 1; i < 441; ++i) {
    EXPECT_GT(out[i * 2], out[(i - 1) * 2]);  // a rising ramp stays rising
    EXPECT_FLOAT_EQ(out[i * 2], -out[i * 2 + 1]);
  }
  // Playback starts by blending from silence into the first frame.
  EXPECT_NEAR(out[0], 0.0884, 1e-3);
  EXPECT_NEAR(out[2], 1.1769, 1e-3);
}

ViewerShared shared_with(std::shared_ptr<platform::audio_output::Backend> backend) {
  auto [tx, rx] = base::unbounded<ViewerEvent>();
  WatchOptions o;
  o.audio = std::move(backend);
  return ViewerShared{std::move(tx),
                      std::make_shared<FrameSlot>(),
                      std::make_shared<std::atomic<std::uint64_t>>(0),
                      std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<std::atomic<std::uint64_t>>(1),
                      nullptr,
                      std::make_shared<const WatchOptions>(std::move(o))};
}

bool wait_open_streams(const platform::synthetic::NullAudioBackend& b, int n) {
  for (int i = 0; i < 500 && b.open_streams() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return b.open_streams() == n;
}

// The output thread builds its stream and only then starts it: until then
// a pull() runs no callback and records nothing.
bool wait_playing_streams(platform::synthetic::NullAudioBackend& b, int n) {
  for (int i = 0; i < 500 && b.playing_streams() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return b.playing_streams() == n;
}

// A device that takes only 16-bit samples still plays: streams are float and
// the output layer converts.
TEST(AudioOutputThread, PlaysOnA16BitDeviceUntilStopped) {
  auto opts = platform::synthetic::sixteen_bit_only(2, 48000);
  opts.real_time = false;
  auto backend = std::make_shared<platform::synthetic::NullAudioBackend>(opts);
  auto shared = shared_with(backend);
  auto queue = std::make_shared<SampleQueue>();
  queue_frames(*queue, {{0.5f, -0.5f}, {0.25f, -0.25f}});
  std::thread t(output_thread, shared, queue, 1);
  // Whatever fails below, the thread is stopped and joined.
  struct Stopper {
    ViewerShared& shared;
    std::thread& t;
    ~Stopper() {
      shared.stop->store(true);
      if (t.joinable()) t.join();
    }
  } stopper{shared, t};
  ASSERT_TRUE(wait_playing_streams(*backend, 1));
  EXPECT_EQ(backend->open_streams(), 1);
  EXPECT_EQ(backend->last_stream().channels, 2);
  EXPECT_EQ(backend->last_stream().sample_rate, 48000u);
  backend->pull(480);
  // The two frames come out whole and in order, with silence (and only
  // silence) around them: how much silence comes first depends on when the
  // output first asked for samples.
  const auto got = backend->recorded();
  const std::vector<float> frames = {0.5f, -0.5f, 0.25f, -0.25f};
  auto at = std::search(got.begin(), got.end(), frames.begin(), frames.end());
  ASSERT_NE(at, got.end());
  EXPECT_TRUE(std::all_of(got.begin(), at, [](float v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(at + 4, got.end(), [](float v) { return v == 0; }));
  EXPECT_GE(got.size(), 480u * 2);
  shared.stop->store(true);
  t.join();
  EXPECT_EQ(backend->open_streams(), 0);
}

TEST(AudioOutputThread, ANewerTrackEndsTheOlderOutput) {
  auto opts = platform::synthetic::NullAudioOptions{};
  opts.real_time = false;
  auto backend = std::make_shared<platform::synthetic::NullAudioBackend>(opts);
  auto shared = shared_with(backend);
  std::thread t(output_thread, shared, std::make_shared<SampleQueue>(), 1);
  ASSERT_TRUE(wait_open_streams(*backend, 1));
  shared.audio_generation->store(2);  // a new track started its own output
  t.join();
  EXPECT_EQ(backend->open_streams(), 0);
  EXPECT_FALSE(shared.stop->load());
}

// Without a device that plays, the output thread ends by itself, at once
// rather than when the stop flag is set, says why and leaves no stream.
TEST(AudioOutputThread, NoDeviceEndsAtOnce) {
  const auto with = [](auto change) {
    platform::synthetic::NullAudioOptions o;
    o.real_time = false;
    change(o);
    return o;
  };
  using Options = platform::synthetic::NullAudioOptions;
  const struct {
    Options options;
    std::string warning;
  } cases[] = {
      {with([](Options& o) { o.has_device = false; }), "watch audio: no output device"},
      {with([](Options& o) { o.config_error = "no config"; }), "watch audio: no output config"},
      {with([](Options& o) { o.build_error = "device busy"; }), "watch audio: device busy"},
      {with([](Options& o) { o.play_error = "cannot start"; }), "watch audio play: cannot start"},
  };
  for (const auto& c : cases) {
    base::log::Capture logs;
    auto backend = std::make_shared<platform::synthetic::NullAudioBackend>(c.options);
    auto shared = shared_with(backend);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread t([shared, ended] {
      output_thread(shared, std::make_shared<SampleQueue>(), 1);
      *ended = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!*ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool by_itself = *ended;
    // A thread that waits for the flag ends here, and the case fails.
    shared.stop->store(true);
    t.join();
    EXPECT_TRUE(by_itself) << c.warning;
    EXPECT_EQ(logs.count(c.warning), 1u) << c.warning;
    EXPECT_EQ(backend->open_streams(), 0) << c.warning;
  }
}

}  // namespace
}  // namespace tavro::rtc::viewer::media
