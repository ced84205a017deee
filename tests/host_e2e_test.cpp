// A live from end to end without a window: tavro-host-dev hosts it through
// the local signalling server, and headless Chromium watches it on the guest
// page of the watch link, three guests at once (each in a frame of the
// harness page, which passes on the state every guest posts). Runs in the
// LAN namespace of run_in_lan.sh.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/x11_painter.h"
#include "platform/linux/xvfb.h"
#include "tests/host_dev/harness.h"

namespace tavro {
namespace {

using namespace tests::host_dev;

// The guest page plays the live: it says so, its video is not paused, its
// clock has run for more than a second and the picture it shows is not
// black (decoded pictures alone show nothing), at `fps` or more; the sound
// arrives.
bool playing(const json& s, double fps = 20) {
  return s.value("state", "") == "watching" && !s.value("paused", true) && s.value("current_time", 0.0) > 1.0 &&
         s.value("picture_luma", -1) > 16 && s.value("frames", 0) > 45 && s.value("fps", 0.0) >= fps &&
         s.value("audio_packets", 0) > 25;
}

// The frame rate of a guest that lacks nothing: 20 a second, or two thirds
// of what the host encoded in its last second when a busy machine lets it
// encode fewer than 30.
double full_rate(HostDev& host) {
  const std::string lines = host.tail(20);
  const auto at = lines.rfind("stats total=");
  if (at == std::string::npos) return 20;
  const auto last = lines.find(" last=", at);
  if (last == std::string::npos) return 20;
  return std::min(20.0, 2.0 / 3.0 * std::atof(lines.c_str() + last + 6));
}

// Playing, and the pictures were decoded from `mime` ("video/AV1"), so that
// a live that fell back to another codec cannot pass.
auto decoding(std::string mime) {
  return [mime](const json& s) { return playing(s) && s.value("codec", "") == mime; };
}

// The live's codec as tavro-host-dev is asked for it, and what the guest
// must decode.
struct CodecCase {
  const char* name;
  std::vector<std::string> args;
  const char* mime;
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class LanOnly {
 protected:
  static bool lan() { return std::getenv("TAVRO_TEST_LAN") != nullptr; }
};

class HostE2e : public ::testing::TestWithParam<CodecCase>, LanOnly {
 protected:
  void SetUp() override {
    if (!lan()) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
  }
};

class HostE2eNet : public ::testing::Test, LanOnly {
 protected:
  void SetUp() override {
    if (!lan()) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
  }
};

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// An X server of the test's own (on a display number it picks itself),
// frozen and continued with signals.
class Xvfb {
 public:
  Xvfb() : server_(platform::linux_backend::XvfbServer::start(640, 480)) {}
  ~Xvfb() { resume(); }
  bool ok() const { return server_ != nullptr; }
  std::string display() const { return server_->display(); }
  void stop() { kill(server_->pid(), SIGSTOP); }
  void resume() {
    if (server_) kill(server_->pid(), SIGCONT);
  }

 private:
  std::unique_ptr<platform::linux_backend::XvfbServer> server_;
};

// Three guests watch; one is kicked, one leaves and comes back, and the end
// of the live ends every watch.
TEST_P(HostE2e, ThreeGuestsWatchALive) {
  std::vector<std::string> args = {"--source", "test", "--size", "640x360", "--fps", "30", "--kbps", "2000"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  Watch w = start_watch(args);
  ASSERT_TRUE(w.ok());
  Live& live = w.live;
  Guests& g = *w.guests;
  const auto watching = decoding(GetParam().mime);
  for (const char* name : {"a", "b", "c"}) g.open(name, live.link);
  std::map<std::string, std::string> ids;
  for (const char* name : {"a", "b", "c"}) {
    auto s = g.wait(name, watching, 30s);
    ASSERT_TRUE(s) << name << " never played: " << g.last(name) << "\n" << live.host->tail();
    ids[name] = (*s)["peer_id"].get<std::string>();
    // Nothing was clicked, so the browser may refuse sound: the page says
    // whether it plays without.
    EXPECT_EQ((*s)["message"], (*s)["muted"].get<bool>() ? "sound off" : "") << s->dump();
  }

  // A kicked guest is told so and its watch ends.
  live.host->command("kick " + ids["a"]);
  auto kicked = g.wait("a", [](const json& s) { return s.value("ended", false); }, 10s);
  ASSERT_TRUE(kicked) << g.last("a");
  EXPECT_NE((*kicked)["message"].get<std::string>().find("kicked"), std::string::npos) << kicked->dump();
  EXPECT_TRUE(live.host->wait_line("peer_left " + ids["a"], 10s));

  // A guest that leaves and comes back gets the picture again.
  g.close("b");
  EXPECT_TRUE(live.host->wait_line("peer_left " + ids["b"], 10s)) << live.host->tail();
  g.open("b", live.link);
  auto back = g.wait("b", [&](const json& s) { return s.value("peer_id", "") != ids["b"] && watching(s); }, 30s);
  EXPECT_TRUE(back) << g.last("b") << "\n" << live.host->tail();

  // The one left undisturbed kept playing throughout.
  EXPECT_TRUE(g.wait("c", watching, 5s)) << g.last("c");

  // Stopping the live ends every watch.
  const std::size_t mark = live.host->line_count();
  live.host->command("stop");
  EXPECT_TRUE(live.host->wait_line("stopped", 10s, mark)) << live.host->tail();
  for (const char* name : {"b", "c"}) {
    auto ended = g.wait(name, [](const json& s) { return s.value("ended", false); }, 10s);
    EXPECT_TRUE(ended) << name << ": " << g.last(name);
  }
  EXPECT_EQ(live.host->wait_exit(10s), 0);
}

// One guest's link loses a fifth of what reaches it for a minute: NACK and
// PLI keep its picture going, the host never takes it for gone while it
// receives, and the other guest does not notice.
TEST_F(HostE2eNet, LossOnOneGuest) {
  if (run("command -v nft > /dev/null") != 0) GTEST_SKIP() << "needs nft (nftables)";
  Watch w = start_watch({"--source", "test", "--size", "640x360", "--fps", "30", "--kbps", "4000"});
  ASSERT_TRUE(w.ok());
  Live& live = w.live;
  Guests& g = *w.guests;
  g.open("lossy", live.link);
  g.open("clean", live.link);
  HostDev& host = *live.host;
  auto lossy = g.wait(
      "lossy", [&](const json& s) { return playing(s, full_rate(host)) && s.value("local_port", 0) > 0; }, 30s);
  ASSERT_TRUE(lossy) << g.last("lossy");
  ASSERT_TRUE(g.wait("clean", [&](const json& s) { return playing(s, full_rate(host)); }, 30s)) << g.last("clean");
  const std::string id = (*lossy)["peer_id"].get<std::string>();
  const int port = (*lossy)["local_port"].get<int>();

  const std::size_t mark = live.host->line_count();
  ASSERT_EQ(run("nft add table inet tavro_loss && "
                "nft add chain inet tavro_loss in '{ type filter hook input priority 0; }' && "
                "nft add rule inet tavro_loss in udp dport " + std::to_string(port) +
                " numgen random mod 5 0 drop"), 0);
  struct Unloss {
    ~Unloss() { run("nft delete table inet tavro_loss"); }
  } unloss;
  // The guest keeps receiving: new pictures in every 5 s of the minute.
  int frames = (*lossy)["frames"].get<int>();
  const int first = frames;
  std::optional<json> after;
  for (int second = 5; second <= 60; second += 5) {
    std::this_thread::sleep_for(5s);
    g.forget("lossy");
    after = g.wait("lossy", [&](const json& s) { return s.value("frames", 0) > frames; }, 5s);
    ASSERT_TRUE(after) << "the lossy guest's picture stopped after " << second << " s: " << g.last("lossy");
    frames = (*after)["frames"].get<int>();
  }
  // ... and the host never took it for disconnected meanwhile, so the
  // viewer count never moved.
  for (const char* state : {"disconnected", "failed", "closed"}) {
    EXPECT_FALSE(live.host->wait_line("connection " + id + " " + state, 0ms, mark)) << live.host->tail();
  }
  for (const char* fewer : {"viewers 0", "viewers 1"}) {
    EXPECT_FALSE(live.host->wait_line(fewer, 0ms, mark)) << live.host->tail();
  }
  EXPECT_GT((*after)["nacks"].get<int>(), 0) << after->dump();
  // Whether the ladder acts depends on the fractions the browser reports,
  // which NACK repairs often bring to zero: recorded, not required (the
  // ladder's rules have their own unit tests).
  const bool isolated = live.host->wait_line("isolated " + id + " 1", 0ms, mark).has_value();
  const auto lowered = live.host->wait_line("bitrate ", 0ms, mark);
  RecordProperty("ladder", isolated ? "isolated" : lowered ? *lowered : "none");
  g.forget("clean");
  EXPECT_TRUE(g.wait("clean", [&](const json& s) { return s.value("fps", 0.0) >= full_rate(host); }, 5s))
      << g.last("clean") << "\n" << host.tail(5);
  RecordProperty("lossy_frames_in_the_minute", std::to_string(frames - first));
  RecordProperty("lossy_nacks", (*after)["nacks"].dump());
  RecordProperty("lossy_plis", (*after)["plis"].dump());
}

// A password room watched on the guest page: the page asks for the
// password, asks again after a wrong one, and joins with the right one. Its
// state line follows the peer connection: while no packet gets through it
// says it is connecting, never "watching", and once they do it plays.
TEST_F(HostE2eNet, PasswordRoomOnTheGuestPage) {
  if (run("command -v nft > /dev/null") != 0) GTEST_SKIP() << "needs nft (nftables)";
  Watch w = start_watch({"--source", "test", "--size", "640x360", "--fps", "30", "--kbps", "2000", "--password",
                         "s3nha"});
  ASSERT_TRUE(w.ok());
  Guests& g = *w.guests;
  auto state_is = [](const char* state, const char* message) {
    return [=](const json& s) { return s.value("state", "") == state && s.value("message", "") == message; };
  };
  ASSERT_EQ(run("nft add table inet tavro_block && "
                "nft add chain inet tavro_block in '{ type filter hook input priority 0; }' && "
                "nft add rule inet tavro_block in meta l4proto udp drop"),
            0);
  g.open("a", w.live.link);
  auto asked = g.wait("a", state_is("password", "password required"), 20s);
  ASSERT_TRUE(asked) << g.last("a");
  EXPECT_FALSE(asked->value("ended", true));
  g.password("a", "errada");
  ASSERT_TRUE(g.wait("a", state_is("password", "wrong password"), 20s)) << g.last("a");
  g.password("a", "s3nha");

  auto answered = g.wait("a", [](const json& s) { return s["times"].contains("answer"); }, 20s);
  ASSERT_TRUE(answered) << g.last("a") << "\n" << w.live.host->tail();
  EXPECT_FALSE(g.wait("a", [](const json& s) { return s.value("state", "") == "watching"; }, 6s)) << g.last("a");
  auto blocked = g.wait("a", [](const json&) { return true; }, 1s);
  ASSERT_TRUE(blocked);
  EXPECT_NE((*blocked)["conn_state"], "connected") << blocked->dump();
  EXPECT_TRUE((*blocked)["state"] == "connecting to the host" || (*blocked)["state"] == "connection failed")
      << blocked->dump();

  EXPECT_EQ(run("nft delete table inet tavro_block"), 0);
  auto in = g.wait("a", [](const json& s) { return s.value("state", "") == "watching" && playing(s); }, 60s);
  ASSERT_TRUE(in) << g.last("a") << "\n" << w.live.host->tail();
  EXPECT_EQ((*in)["conn_state"], "connected");
}

// A key frame of the software AV1 encoder at 1280x720 takes many packets;
// Chromium decodes them (it drops a temporal unit that its packets split
// into two frames), and its log shows no decode error.
TEST_F(HostE2eNet, ChromiumDecodesLargeAv1KeyFrames) {
  Watch w = start_watch({"--source", "test", "--size", "1280x720", "--fps", "30", "--kbps", "4000", "--codec", "av1",
                         "--cpu"});
  ASSERT_TRUE(w.ok());
  Guests& g = *w.guests;
  g.open("a", w.live.link);
  auto s = g.wait("a", [](const json& s) { return decoding("video/AV1")(s) && s.value("frames", 0) > 150; }, 40s);
  ASSERT_TRUE(s) << g.last("a") << "\n" << w.live.host->tail() << "\n" << g.harness().chromium_output_tail();
  RecordProperty("first_frame_ms", (*s)["first_frame_ms"].dump());
  RecordProperty("decoder", (*s)["decoder"].dump());
  // A guest that decodes has no reason to ask for key frames again and
  // again (it asks while it waits for the first one).
  const int frames = (*s)["frames"].get<int>(), plis = (*s)["plis"].get<int>();
  auto later = g.wait("a", [&](const json& s) { return s.value("frames", 0) > frames + 100; }, 20s);
  ASSERT_TRUE(later) << g.last("a");
  EXPECT_LE((*later)["plis"].get<int>(), plis + 1) << later->dump();
  const std::string log = g.harness().chromium_output_tail(1 << 20);
  EXPECT_EQ(log.find("Failed to combine frames"), std::string::npos) << log;
}

// Without the capture library the hardware H.264 path cannot start and the
// software AV1 encoder takes over: the offers, made for H.264 when the live
// started, follow the codec that is sent, and the guest watches AV1.
TEST_F(HostE2eNet, WithoutTheCaptureLibraryTheGuestIsOfferedAv1AndWatches) {
  Watch w = start_watch({"--source", "test", "--size", "640x360", "--fps", "30", "--kbps", "2000", "--codec", "h264"},
                        {"TAVRO_SCK_LIB="});
  ASSERT_TRUE(w.ok());
  Guests& g = *w.guests;
  g.open("a", w.live.link);
  auto s = g.wait("a", [](const json& s) { return decoding("video/AV1")(s) && s.value("fps", 0.0) >= 25; }, 40s);
  EXPECT_TRUE(s) << g.last("a") << "\n" << w.live.host->tail();
  EXPECT_TRUE(w.live.host->wait_line("log encode started SVT-AV1 AV1", 0ms)) << w.live.host->tail();
  EXPECT_TRUE(w.live.host->wait_line("log vídeo em AV1 (oferecido H.264)", 0ms)) << w.live.host->tail();
}

// The X server of a captured display stops answering. The capture library
// re-sends the last picture of a still or frozen screen every 250 ms, so
// the stream never goes quiet: the guest keeps receiving throughout, and
// gets live pictures again once the server is back.
TEST_F(HostE2eNet, FrozenDisplayKeepsTheGuestReceiving) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb cannot run here";
  Watch w = start_watch({"--source", "display", "--size", "640x480", "--fps", "30", "--kbps", "2000"},
                        {"DISPLAY=" + x.display()});
  ASSERT_TRUE(w.ok());
  Live& live = w.live;
  Guests& g = *w.guests;
  g.open("a", live.link);
  // A still screen is sent at a lower rate: any steady picture will do.
  auto start = g.wait("a", [](const json& s) { return s.value("frames", 0) > 20; }, 30s);
  ASSERT_TRUE(start) << g.last("a") << "\n" << live.host->tail();

  const std::size_t mark = live.host->line_count();
  x.stop();
  const int frozen_at = (*start)["frames"].get<int>();
  auto during = g.wait("a", [&](const json& s) { return s.value("frames", 0) > frozen_at + 15; }, 8s);
  x.resume();
  EXPECT_TRUE(during) << "nothing arrived while the display was frozen: " << g.last("a");
  const int resumed_at = during ? (*during)["frames"].get<int>() : frozen_at;
  EXPECT_TRUE(g.wait("a", [&](const json& s) { return s.value("frames", 0) > resumed_at + 15; }, 15s)) << g.last("a");
  EXPECT_FALSE(live.host->wait_line("error ", 0ms, mark)) << live.host->tail();
}

// A white window shared with the software AV1 encoder closes. Its capture
// ends and the encoder must not go on sending the window's last picture as
// a still screen: the engine starts the capture anew, falls back to the
// synthetic picture, and the guest's picture leaves the window's white.
TEST_F(HostE2eNet, AClosedWindowOnTheCpuEncoderGivesWayToTheSyntheticPicture) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb cannot run here";
  setenv("DISPLAY", x.display().c_str(), 1);
  platform::linux_backend::X11Painter painter;
  unsetenv("DISPLAY");
  ASSERT_TRUE(painter.ok());
  const uint32_t window = painter.create_window(0, 0, 640, 480, "janela branca", "editor", 4242);
  painter.fill(window, 640, 480, 255, 255, 255);
  painter.warp_pointer(639, 479);
  const std::string number = std::to_string(painter.number(window));

  Watch w = start_watch({"--source", "window:" + number, "--size", "640x480", "--fps", "30", "--kbps", "2000",
                         "--codec", "av1", "--cpu"},
                        {"DISPLAY=" + x.display()});
  ASSERT_TRUE(w.ok());
  Live& live = w.live;
  Guests& g = *w.guests;
  g.open("a", live.link);
  // A still window is sent at the lower rate of a still screen.
  auto shows = [](auto luma) {
    return [=](const json& s) {
      return s.value("state", "") == "watching" && s.value("codec", "") == "video/AV1" &&
             luma(s.value("picture_luma", -1));
    };
  };
  auto white = g.wait("a", shows([](int l) { return l > 220; }), 40s);
  ASSERT_TRUE(white) << g.last("a") << "\n" << live.host->tail();

  const std::size_t mark = live.host->line_count();
  painter.destroy_window(window);
  auto after = g.wait("a", shows([](int l) { return l >= 0 && l < 180; }), 30s);
  EXPECT_TRUE(after) << "the closed window's picture stayed on: " << g.last("a") << "\n" << live.host->tail();
  EXPECT_TRUE(live.host->wait_line("log a captura caiu; reiniciando o encoder", 10s, mark)) << live.host->tail();
  EXPECT_TRUE(live.host->wait_line("log captura falhou (", 10s, mark)) << live.host->tail();
  EXPECT_TRUE(g.wait("a", [](const json& s) { return decoding("video/AV1")(s); }, 20s))
      << "the synthetic picture plays: " << g.last("a");
}

// Debian's Firefox has no H.264 for WebRTC: its OpenH264 plugin is a
// download, which neither the test's profile nor its namespace allows. On
// the guest page of an H.264 live the page says what it lacks, and the host,
// refused every answer, lets it go instead of counting it for as long as it
// stays.
TEST_F(HostE2eNet, FirefoxWithoutH264IsToldSoAndLetGo) {
  if (!tests::chromium::firefox_program()) GTEST_SKIP() << "needs Firefox (firefox-esr or firefox)";
  tests::chromium::Options firefox;
  firefox.browser = tests::chromium::Browser::Firefox;
  Watch w = start_watch({"--source", "test", "--size", "640x360", "--fps", "30", "--kbps", "2000", "--codec", "h264"},
                        {}, firefox);
  ASSERT_TRUE(w.ok());
  Live& live = w.live;
  Guests& g = *w.guests;
  const std::size_t mark = live.host->line_count();
  g.open("firefox", live.link);
  auto told = g.wait(
      "firefox", [](const json& s) { return s.value("state", "") == "this browser cannot play this live"; }, 60s);
  ASSERT_TRUE(told) << g.last("firefox") << "\n" << live.host->tail() << "\n" << g.harness().chromium_output_tail();
  EXPECT_EQ((*told)["message"], "it has no H.264 decoder") << told->dump();
  const std::string id = (*told)["peer_id"].get<std::string>();

  // Its answers are refused, it is offered again once, then let go.
  auto left = live.host->wait_line_at("peer_left " + id, 30s, mark);
  ASSERT_TRUE(left) << live.host->tail();
  EXPECT_TRUE(live.host->wait_line("viewers 0", 10s, *left)) << live.host->tail();
  EXPECT_TRUE(live.host->wait_line("error set remote answer: set remote answer: it cannot receive H.264: ", 0ms, mark))
      << live.host->tail();
  EXPECT_FALSE(live.host->wait_line("connection " + id + " connected", 0ms, mark)) << live.host->tail();
  // The page goes on saying so; the host offers nothing more.
  g.forget("firefox");
  auto later = g.wait("firefox", [](const json&) { return true; }, 10s);
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["state"], "this browser cannot play this live") << later->dump();
  EXPECT_EQ((*later)["offers"], 2) << later->dump();
}

// Without --cpu an AV1 request falls back to H.264 here (no "GPU+" encoder).
INSTANTIATE_TEST_SUITE_P(Codecs, HostE2e,
                         ::testing::Values(CodecCase{"h264", {"--codec", "h264"}, "video/H264"},
                                           CodecCase{"av1", {"--codec", "av1", "--cpu"}, "video/AV1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavro
