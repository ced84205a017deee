// Chromium watching the software AV1 encoder: for each size and source, a
// live of tavro-host-dev with a guest page in headless Chromium; the time to
// the first picture, then the frames Chromium decoded over 20 s, its key
// frame requests, and whether its log shows a decode error.
//
//   tests/run_in_lan.sh build/bench/av1_watch_bench [seconds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/linux/x11_painter.h"
#include "platform/linux/xvfb.h"
#include "tests/host_dev/harness.h"

using namespace tavro::tests::host_dev;

namespace {

struct Run {
  const char* source;  // "test" or "display"
  int width, height, kbps;
};

namespace lb = tavro::platform::linux_backend;

// A private X server showing the test pattern with a square in it that
// changes colour all the time, so that every tick has a new picture.
class MovingScreen {
 public:
  MovingScreen(int w, int h) : server_(lb::XvfbServer::start(w, h)) {
    if (!server_) return;
    setenv("DISPLAY", server_->display().c_str(), 1);
    painter_ = std::make_unique<lb::X11Painter>();
    const auto pattern = lb::make_test_pattern(w, h);
    painter_->paint(painter_->create_window(0, 0, w, h, "pattern", "av1-watch", getpid()), pattern, w, h);
    motion_ = std::jthread([this, w, h](std::stop_token stop) {
      lb::X11Painter p;
      const auto win = p.create_window(w / 2 - 128, h / 2 - 128, 256, 256, "motion", "av1-watch", getpid());
      for (int i = 0; !stop.stop_requested(); ++i) {
        p.fill(win, 256, 256, static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i * 11), 90);
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
      }
    });
  }
  ~MovingScreen() {
    motion_ = {};
    painter_.reset();
    server_.reset();
    unsetenv("DISPLAY");
  }
  bool ok() const { return server_ && painter_ && painter_->ok(); }
  std::string display() const { return server_->display(); }

 private:
  std::unique_ptr<lb::XvfbServer> server_;
  std::unique_ptr<lb::X11Painter> painter_;
  std::jthread motion_;
};

void watch(const Run& r, int seconds) {
  std::unique_ptr<MovingScreen> x;
  std::vector<std::string> env;
  if (std::string(r.source) == "display") {
    x = std::make_unique<MovingScreen>(r.width, r.height);
    if (!x->ok()) {
      std::printf("%s %dx%d: Xvfb cannot run here\n", r.source, r.width, r.height);
      return;
    }
    env.push_back("DISPLAY=" + x->display());
  }
  const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
  Watch w = start_watch({"--source", r.source, "--size", size, "--fps", "30", "--kbps", std::to_string(r.kbps),
                         "--codec", "av1", "--cpu", "--no-audio"},
                        env);
  if (!w.ok()) {
    std::printf("%s %s: the live or Chromium did not start\n", r.source, size.c_str());
    return;
  }
  Guests& g = *w.guests;
  g.open("a", w.live.link);
  // A display that stands still sends few pictures: any first one will do.
  auto first = g.wait("a", [](const json& s) { return !s["first_frame_ms"].is_null() && s.value("frames", 0) > 0; },
                      30s);
  if (!first) {
    std::printf("%s %s: no picture within 30 s: %s\n", r.source, size.c_str(), g.last("a").c_str());
    return;
  }
  const int f0 = (*first)["frames"].get<int>();
  const int p0 = (*first)["plis"].get<int>();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  g.forget("a");
  auto last = g.wait("a", [](const json&) { return true; }, 5s);
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string log = g.harness().chromium_output_tail(1 << 22);
  const bool combine_error = log.find("Failed to combine frames") != std::string::npos;
  const int frames = last ? (*last)["frames"].get<int>() - f0 : 0;
  std::printf("%-7s %-9s first picture %5.0f ms  %6.1f fps decoded over %.0f s  %d key frame requests  "
              "codec %s (%s)%s\n",
              r.source, size.c_str(), (*first)["first_frame_ms"].get<double>(), frames / span, span,
              last ? (*last)["plis"].get<int>() - p0 : -1, last ? (*last)["codec"].get<std::string>().c_str() : "?",
              last ? (*last)["decoder"].get<std::string>().c_str() : "?",
              combine_error ? "  DECODE ERRORS in Chromium's log" : "");
  w.live.host->command("stop");
  w.live.host->wait_exit(10s);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("TAVRO_TEST_LAN")) {
    std::fprintf(stderr, "run it inside tests/run_in_lan.sh\n");
    return 2;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("av1 watch: %d s per run, load average %.2f %.2f %.2f\n", seconds, load[0], load[1], load[2]);
  for (const Run& r : {Run{"test", 1280, 720, 4000}, Run{"test", 1920, 1080, 6000}, Run{"display", 1280, 720, 4000},
                       Run{"display", 1920, 1080, 6000}})
    watch(r, seconds);
  return 0;
}
