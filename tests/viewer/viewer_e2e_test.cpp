// The viewer against the local signalling server and a host made from our
// WebRTC stack, in a LAN namespace (tests/run_in_lan.sh): what the watch
// window sees (status texts, final texts, pictures) and what it plays.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/linux/h264_decoder.h"
#include "platform/synthetic/null_audio_output.h"
#include "rtc/viewer/media/convert.h"
#include "rtc/viewer/media/tracks.h"
#include "rtc/viewer/viewer.h"
#include "tests/signal_dev/server.h"
#include "tests/viewer/watch_fixture.h"
#include "tests/viewer/host_standin.h"

namespace tavro::tests::viewer {
namespace {

using namespace std::chrono_literals;
using rtc::viewer::Viewer;
using rtc::viewer::ViewerEvent;
using Clock = std::chrono::steady_clock;

constexpr const char* kConnecting = "conectando…";
constexpr const char* kToHost = "conectando no host…";
constexpr const char* kNoServer = "sem conexão com o servidor, tentando de novo…";
// Decoded pictures must match one of the host's recent pictures this well.
constexpr double kMinPsnr = 30.0;

class ViewerE2E : public WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    audio = std::make_shared<platform::synthetic::NullAudioBackend>();
    options.audio = audio;
    options.join.welcome = 3s;
    options.backoff_start = 100ms;
    options.backoff_max = 400ms;
  }
  void TearDown() override {
    viewer.reset();
    host.reset();
    WatchTest::TearDown();
  }

  void start_host(bool av1 = false, std::optional<std::string> pass = std::nullopt,
                  std::chrono::milliseconds media_delay = 0ms) {
    StandInOptions o{server->base_url(), room, std::move(pass), av1};
    o.media_delay = media_delay;
    auto h = StandInHost::start(std::move(o));
    ASSERT_TRUE(h) << h.error().message();
    host = std::move(*h);
  }
  void connect() {
    start_host();
    start_viewer();
    ASSERT_TRUE(wait_event(ViewerEvent::status(""), 20s)) << dump();
  }

  std::shared_ptr<platform::synthetic::NullAudioBackend> audio;
  std::unique_ptr<StandInHost> host;
};

double best_psnr(const rtc::viewer::VideoFrame& f, const StandInHost& h) {
  double best = 0;
  const auto w = static_cast<std::uint32_t>(h.width()), ht = static_cast<std::uint32_t>(h.height());
  std::vector<std::uint8_t> bgra(std::size_t{w} * ht * 4);
  for (const auto& pic : h.recent_pictures()) {
    const std::uint8_t* y = pic.data();
    const std::uint8_t* u = y + std::size_t{w} * ht;
    const std::uint8_t* v = u + std::size_t{w / 2} * (ht / 2);
    rtc::viewer::media::i420_to_bgra({y, u, v, w, w / 2, w / 2, w, ht}, bgra.data());
    best = std::max(best, platform::linux_backend::psnr(bgra.data(), f.data.data(), bgra.size()));
  }
  return best;
}

TEST_F(ViewerE2E, ShowsTheHostsPicturesAndPlaysItsSound) {
  connect();
  EXPECT_EQ(statuses(), (std::vector<std::string>{kConnecting, kToHost, kToHost, ""})) << dump();

  const auto end = Clock::now() + 10s;
  while (viewer->frame_count() < 10 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_GE(viewer->frame_count(), 10u);
  auto frame = viewer->take_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 640u);
  EXPECT_EQ(frame->height, 360u);
  ASSERT_EQ(frame->data.size(), 640u * 360u * 4u);
  EXPECT_GT(best_psnr(*frame, *host), kMinPsnr);

  // Half a second of the tone at the device's 48 kHz.
  ASSERT_TRUE(audio->wait_recorded(48000, 10s));
  EXPECT_EQ(audio->last_stream().sample_rate, 48000u);
  const auto pcm = audio->recorded();
  const float peak = *std::max_element(pcm.begin(), pcm.end());
  EXPECT_GT(peak, 0.1f) << "only silence was played";

  // Released mid-watch, the viewer winds down, its decode and audio-output
  // threads with it, before the release returns.
  const auto t0 = Clock::now();
  viewer.reset();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(rtc::viewer::wait_threads_idle(0ms));
}

TEST_F(ViewerE2E, KickedByTheHost) {
  connect();
  host->kick(host->guest());
  EXPECT_TRUE(wait_event(ViewerEvent::ended("o host tirou você da live"), 10s)) << dump();
}

TEST_F(ViewerE2E, LiveEnded) {
  connect();
  host->bye();
  EXPECT_TRUE(wait_event(ViewerEvent::ended("a live acabou"), 10s)) << dump();
}

TEST_F(ViewerE2E, PasswordRoomEndsTheWatch) {
  start_host(false, std::string("s3cret"));
  start_viewer();
  EXPECT_TRUE(wait_event(ViewerEvent::ended("essa live tem senha: abra o link no navegador e entre uma vez"), 10s))
      << dump();
}

// An AV1 live shows no picture, and its notice asking for H.264 stays the
// status for as long as the connection lasts, whichever the session hears
// of first, the track or the connected state: the host's media starts with
// its connection, or a second after it (the connected state first); then an
// outage takes the connection to disconnected and back, long after the
// track (the track first).
TEST_F(ViewerE2E, Av1LiveKeepsAskingForH264) {
  const std::string notice(rtc::viewer::media::kAv1Text);
  // The status a second after `from` events, once one came.
  auto settled_status = [&](std::size_t from) -> std::optional<std::string> {
    const auto end = Clock::now() + 20s;
    while (log.seen().size() <= from && Clock::now() < end) {
      std::this_thread::sleep_for(10ms);
      log.drain(*viewer);
    }
    if (log.seen().size() <= from) return std::nullopt;
    std::this_thread::sleep_for(1s);
    return statuses().back();
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds media_delay;
    bool outage;
  };
  for (const Case& c : {Case{"media at once", 0ms, false}, Case{"media after the connected state", 1s, true}}) {
    SCOPED_TRACE(c.name);
    viewer.reset();
    host.reset();
    log = EventLog{};
    room = core::id::RoomCode::generate();
    start_host(true, std::nullopt, c.media_delay);
    start_viewer();
    ASSERT_TRUE(host->wait_connected(20s)) << dump();
    ASSERT_TRUE(wait_event(ViewerEvent::status(notice), 20s)) << dump();
    EXPECT_EQ(settled_status(0), notice) << dump();
    if (c.outage) {
      std::size_t after_outage = 0;
      {
        UdpOutage outage;
        if (!outage.ok()) GTEST_SKIP() << "needs nft (nftables)";
        std::size_t from = log.seen().size();
        const ViewerEvent oscillated = ViewerEvent::status("a conexão oscilou…");
        ASSERT_TRUE(wait_event(oscillated, 20s, from)) << dump();
        while (log.seen()[from].event != oscillated) ++from;
        after_outage = from + 1;
      }
      EXPECT_EQ(settled_status(after_outage), notice) << dump();
    }
    EXPECT_EQ(viewer->frame_count(), 0u);
  }
}

TEST_F(ViewerE2E, RejoinsAtOnceWhenTheServerDropsIt) {
  connect();
  const std::size_t before = log.seen().size();
  ASSERT_TRUE(server->drop(host->guest()));
  ASSERT_TRUE(wait_event(ViewerEvent::status(kConnecting), 10s, before)) << dump();
  // The host offers the rejoined guest again and the picture comes back.
  ASSERT_TRUE(wait_event(ViewerEvent::status(""), 20s, before)) << dump();
  const auto count = viewer->frame_count();
  const auto end = Clock::now() + 10s;
  while (viewer->frame_count() < count + 5 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_GE(viewer->frame_count(), count + 5);
}

TEST_F(ViewerE2E, BacksOffWhileTheServerRefusesTheJoin) {
  base::log::Capture logs;
  start_host();
  signal_dev::Faults f;
  f.close_on_hello = true;
  server->set_faults(f);
  start_viewer();
  // Five attempts: waits of 100, 200, 400 and 400 ms between them.
  const auto end = Clock::now() + 15s;
  std::vector<EventLog::Seen> attempts;
  while (attempts.size() < 5 && Clock::now() < end) {
    log.drain(*viewer);
    attempts.clear();
    for (const auto& e : log.seen())
      if (e.event == ViewerEvent::status(kConnecting)) attempts.push_back(e);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(attempts.size(), 5u) << dump();
  // The test drains the events every 10 ms or so, later when a busy machine
  // keeps it off the processor: an attempt came after the queue was last
  // seen empty before it and before it was taken, so the wait between two
  // is at most the span from the one to the other.
  const std::chrono::milliseconds least[] = {100ms, 200ms, 400ms, 400ms};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_GE(attempts[i + 1].at - attempts[i].after, least[i]) << "wait " << i;
  const auto seen = statuses();
  EXPECT_GE(std::count(seen.begin(), seen.end(), std::string(kNoServer)), 4) << dump();
  EXPECT_EQ(logs.count(" signaling: "), 1u) << "the same reason is logged once, not at every attempt";

  server->set_faults({});
  EXPECT_TRUE(wait_event(ViewerEvent::status(""), 20s)) << dump();
}

// Releasing the handle abandons a join in progress or a back-off wait at
// once: every thread of the viewer is gone long before the join's time
// limit or the wait would have run out.
TEST_F(ViewerE2E, ReleaseAbandonsAJoinOrABackoffAtOnce) {
  signal_dev::Faults silent;
  silent.withhold_welcome = true;
  signal_dev::Faults refusing;
  refusing.close_on_hello = true;
  const std::pair<signal_dev::Faults, const char*> cases[] = {{silent, kConnecting}, {refusing, kNoServer}};
  options.join.welcome = 20s;
  options.backoff_start = options.backoff_max = 60s;
  for (const auto& [faults, reached] : cases) {
    SCOPED_TRACE(reached);
    log = EventLog{};
    server->set_faults(faults);
    start_viewer();
    ASSERT_TRUE(wait_event(ViewerEvent::status(reached), 10s)) << dump();
    const auto t0 = Clock::now();
    viewer.reset();
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_TRUE(rtc::viewer::wait_threads_idle(0ms));
  }
}

}  // namespace
}  // namespace tavro::tests::viewer
