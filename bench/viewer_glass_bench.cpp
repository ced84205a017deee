// Glass-to-glass latency of a live as the watch window gets it: a time code
// drawn on a private Xvfb display -> display capture -> host engine
// (tavro-host-dev) -> loopback -> the viewer -> its latest-frame slot, read
// back from the decoded picture.
//
//   tests/run_in_lan.sh build/bench/viewer_glass_bench [--seconds N] [--host-dev PATH] [--case WxH@FPS ...]
//
// Needs a LAN namespace (the viewer offers no loopback candidates). The
// time code is 32 black or white blocks (tenths of a millisecond of the
// monotonic clock) repainted as fast as the X server takes them over a still
// test picture; the figures include up to one capture interval between the
// paint and the capture that sees it. The bench reads the slot every
// millisecond (the watch window does so every 8 ms).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_painter.h"
#include "platform/linux/xvfb.h"
#include "platform/synthetic/null_audio_output.h"
#include "rtc/viewer/viewer.h"
#include "tests/signal_dev/server.h"

extern char** environ;

using namespace tavro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBits = 32;
constexpr int kBlock = 32;  // pixels per bit, and the code's height

std::uint32_t now_code() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count() / 100);
}

void draw_code(std::vector<std::uint8_t>& bgrx, std::uint32_t code) {
  const int w = kBits * kBlock;
  for (int bit = 0; bit < kBits; ++bit) {
    const std::uint8_t v = (code >> (kBits - 1 - bit)) & 1 ? 255 : 0;
    for (int y = 0; y < kBlock; ++y) {
      std::memset(bgrx.data() + (std::size_t(y) * w + std::size_t(bit) * kBlock) * 4, v, kBlock * 4);
    }
  }
}

std::uint32_t read_code(const rtc::viewer::VideoFrame& f, int screen_w) {
  // The stream may be scaled from the screen: sample block centres scaled.
  const double sx = double(f.width) / screen_w;
  std::uint32_t code = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    const auto x = static_cast<std::uint32_t>((bit * kBlock + kBlock / 2) * sx);
    const auto y = static_cast<std::uint32_t>(kBlock / 2 * sx);
    const std::uint8_t* px = f.data.data() + (std::size_t(y) * f.width + x) * 4;
    code = (code << 1) | (px[1] > 128 ? 1u : 0u);
  }
  return code;
}

struct Case {
  int width, height, fps;
};

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
}

bool run_case(const Case& c, const std::string& host_dev, int seconds) {
  std::string err;
  auto x = platform::linux_backend::XvfbServer::start(c.width, c.height, &err);
  if (!x) {
    std::fprintf(stderr, "Xvfb: %s\n", err.c_str());
    return false;
  }
  ::setenv("DISPLAY", x->display().c_str(), 1);
  platform::linux_backend::X11Painter painter;
  if (!painter.ok()) return false;
  const auto bg = painter.create_window(0, 0, c.width, c.height, "screen", "bench", getpid());
  painter.paint(bg, platform::linux_backend::make_test_pattern(c.width, c.height), c.width, c.height);
  const auto code_win = painter.create_window(0, 0, kBits * kBlock, kBlock, "code", "bench", getpid());

  std::atomic<bool> stop{false};
  std::thread paint_thread([&] {
    platform::linux_backend::X11Painter p;
    std::vector<std::uint8_t> bgrx(std::size_t(kBits) * kBlock * kBlock * 4);
    while (!stop) {
      draw_code(bgrx, now_code());
      p.paint(code_win, bgrx, kBits * kBlock, kBlock);
      std::this_thread::sleep_for(500us);
    }
  });

  auto server = signal_dev::Server::start({});
  if (!server) return false;
  const auto room = core::id::RoomCode::generate();
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  const std::string fps = std::to_string(c.fps);
  std::vector<std::string> args = {host_dev, "--signal", (*server)->base_url(), "--room", room.to_string(),
                                    "--source", "display:0", "--size", size, "--fps", fps, "--no-audio"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t host = -1;
  if (posix_spawn(&host, host_dev.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", host_dev.c_str());
    stop = true;
    paint_thread.join();
    return false;
  }

  rtc::viewer::WatchOptions opt;
  opt.audio = std::make_shared<platform::synthetic::NullAudioBackend>();
  std::vector<double> ms;
  std::uint64_t bad = 0;
  {
    auto viewer = rtc::viewer::Viewer::start((*server)->base_url(), room, std::nullopt, opt);
    const auto give_up = Clock::now() + 30s;
    std::optional<Clock::time_point> connected;
    std::uint64_t seen = 0;
    while (Clock::now() < give_up) {
      while (auto e = viewer.try_event()) {
        if (e->kind == rtc::viewer::ViewerEvent::Kind::Status && e->text.empty() && !connected) connected = Clock::now();
      }
      if (connected && Clock::now() - *connected > 1s + std::chrono::seconds(seconds)) break;
      if (viewer.frame_count() != seen) {
        seen = viewer.frame_count();
        auto f = viewer.take_frame();
        const std::uint32_t now = now_code();
        if (f && connected && Clock::now() - *connected > 1s) {
          const std::uint32_t code = read_code(*f, c.width);
          const double d = double(now - code) / 10.0;
          if (d >= 0 && d < 5000) {
            ms.push_back(d);
          } else {
            ++bad;
          }
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  kill(host, SIGTERM);
  int status = 0;
  waitpid(host, &status, 0);
  stop = true;
  paint_thread.join();
  if (ms.empty()) {
    std::printf("%dx%d@%d: no picture read back\n", c.width, c.height, c.fps);
    return false;
  }
  std::printf("%dx%d@%d  glass-to-glass p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms  (%zu pictures, %llu unreadable)\n",
              c.width, c.height, c.fps, at(ms, 0.5), at(ms, 0.99), at(ms, 1.0), ms.size(),
              static_cast<unsigned long long>(bad));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host_dev = TAVRO_HOST_DEV;
  int seconds = 10;
  std::vector<Case> cases;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--host-dev")) host_dev = argv[i + 1];
    if (!std::strcmp(argv[i], "--case")) {
      Case c{};
      if (std::sscanf(argv[i + 1], "%dx%d@%d", &c.width, &c.height, &c.fps) == 3) cases.push_back(c);
    }
  }
  if (cases.empty()) cases = {{1920, 1080, 60}, {1280, 720, 30}};
  ::setenv("TAVRO_UPNP", "0", 1);
  ::setenv("TAVRO_STUN", "none", 1);
  ::setenv("TAVRO_SCK_LIB", TAVRO_SCK_LIB_PATH, 0);
  bool ok = true;
  for (const auto& c : cases) ok &= run_case(c, host_dev, seconds);
  return ok ? 0 : 1;
}
