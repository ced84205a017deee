// The video pipeline as the engine runs it: display capture -> NV12 -> H.264
// in the capture library (loaded at run time from next to this program) ->
// frame pacer -> the engine's channel, at 1920x1080, 30 and 60 fps, on a
// private Xvfb whose whole screen a child process scrolls every frame.
//
//   video_pipeline_bench [--seconds N] [--kbps K] [--pin 0,1]
//   taskset -c 0,1 video_pipeline_bench        # everything on two cores
//
// --pin moves only the pipeline onto the listed cores once the X server and
// the screen animation (stand-ins of the desktop) are running elsewhere.
//
// Prints, per frame rate: frames per second out of the pacer, the pacer's
// jitter (how far each gap between two frames is from the one period, p50 and
// p99), the frames the encoder produced per second, CPU per delivered frame of
// this process (capture, conversion, encoding, pacing) and of the X server.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_time.h"
#include "media/probe.h"
#include "media/video.h"
#include "platform/linux/x11_painter.h"
#include "platform/linux/xvfb.h"

using namespace tavro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 1920, kH = 1080;

// Scrolls a full-screen pattern, repainted 120 times a second, so that every
// captured frame differs everywhere. The pictures are made once: the
// painter's own work should not compete with what is measured.
[[noreturn]] void scroll_screen() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  platform::linux_backend::X11Painter p;
  if (!p.ok()) _exit(1);
  const uint32_t w = p.create_window(0, 0, kW, kH, "background", "bench", getpid());
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int i = 0; i < 16; ++i) pictures.push_back(platform::linux_backend::make_test_pattern(kW, kH, i * 8));
  auto next = Clock::now();
  for (std::size_t i = 1;; ++i) {
    p.paint(w, pictures[i % pictures.size()], kW, kH);
    next += std::chrono::microseconds(8333);
    std::this_thread::sleep_until(next);
  }
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, kbps = 8000;
  std::string pin;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--kbps") && i + 1 < argc) kbps = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--pin") && i + 1 < argc) pin = argv[++i];
  }
  std::string why;
  auto server = platform::linux_backend::XvfbServer::start(kW, kH, &why);
  if (!server) {
    std::fprintf(stderr, "cannot start Xvfb: %s\n", why.c_str());
    return 1;
  }
  setenv("DISPLAY", server->display().c_str(), 1);
  const pid_t animator = fork();
  if (animator == 0) scroll_screen();
  std::this_thread::sleep_for(500ms);

  if (!pin.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const char* p = pin.c_str(); *p;) {
      char* end = nullptr;
      const long cpu = std::strtol(p, &end, 10);
      if (end == p) break;
      CPU_SET(static_cast<int>(cpu), &set);
      p = *end == ',' ? end + 1 : end;
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      std::perror("sched_setaffinity");
      return 1;
    }
  }
  const auto probe = media::probe::probe();
  if (probe.encoder != media::probe::EncoderKind::VideoToolbox) {
    std::fprintf(stderr, "the capture library is not next to this program\n");
    return 1;
  }
  cpu_set_t cpus;
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("video pipeline, %dx%d display, whole screen scrolling, %d kbit/s, %d cores%s, %d s per run\n", kW, kH,
              kbps, CPU_COUNT(&cpus), pin.empty() ? "" : " (the pipeline alone)", seconds);
  std::printf("%-5s %10s %12s %12s %10s %13s %12s\n", "fps", "paced/s", "jitter p50", "jitter p99", "encoded/s",
              "CPU ms/frame", "X ms/frame");
  for (std::uint32_t fps : {30u, 60u}) {
    auto p = media::video::VideoPipeline::spawn_sync(
        probe, {media::targets::CaptureTarget::display(0, 0), kW, kH, fps, static_cast<std::uint32_t>(kbps), fps * 4, false});
    if (!p) {
      std::fprintf(stderr, "pipeline: %s\n", p.error().to_string().c_str());
      return 1;
    }
    auto& rx = p->frames();
    const auto warm_end = Clock::now() + 1s;
    while (Clock::now() < warm_end) rx.pop_blocking_for(warm_end - Clock::now());
    const double cpu0 = bench::process_cpu_seconds(), x0 = bench::other_cpu_seconds(server->pid());
    const std::uint64_t encoded0 = p->progress().frames;
    const auto t0 = Clock::now(), end = t0 + std::chrono::seconds(seconds);
    std::vector<double> jitter_ms;
    std::size_t frames = 0;
    auto last = Clock::time_point{};
    const double period_ms = 1000.0 / fps;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      auto f = rx.pop_blocking_for(end - now);
      if (!f) continue;
      const auto at = Clock::now();
      if (last != Clock::time_point{}) {
        jitter_ms.push_back(std::abs(std::chrono::duration<double, std::milli>(at - last).count() - period_ms));
      }
      last = at;
      ++frames;
    }
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = bench::process_cpu_seconds() - cpu0, xcpu = bench::other_cpu_seconds(server->pid()) - x0;
    const std::uint64_t encoded = p->progress().frames - encoded0;
    std::printf("%-5u %10.1f %10.2fms %10.2fms %10.1f %13.2f %12.2f\n", fps, static_cast<double>(frames) / dt,
                percentile(jitter_ms, 0.5), percentile(jitter_ms, 0.99), static_cast<double>(encoded) / dt,
                frames ? cpu * 1000 / static_cast<double>(frames) : 0.0,
                frames ? xcpu * 1000 / static_cast<double>(frames) : 0.0);
    p->vt()->shutdown();
  }
  kill(animator, SIGTERM);
  waitpid(animator, nullptr, 0);
  return 0;
}
