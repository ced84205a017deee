// Display capture -> NV12 -> H.264 at 1920x1080, 30 and 60 fps, through the
// capture library's own code (the same objects as libtavro_sck.so) on a
// private Xvfb whose screen a child process keeps changing.
//
//   sck_capture_encode_bench [--seconds N] [--kbps K] [--screen-content] [--full-motion]
//
// By default a 480x270 window moves over a still 1920x1080 picture (a typical
// screen: a small part changes); --full-motion scrolls the whole screen every
// frame instead (the worst case).
//
// Prints, per frame rate: units per second delivered, encode time per frame
// (wall time inside the encoder, mean and worst), CPU per frame of this
// process (capture, conversion, encoding, Annex-B), and of the X server. A
// capture-only run (raw NV12 written to /dev/null) shows what capture and
// conversion cost without the encoder.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "bench/cpu_time.h"
#include "media/sck/tavro_sck.h"
#include "platform/compression.h"
#include "platform/linux/openh264_session.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_painter.h"
#include "platform/linux/xvfb.h"
#include "platform/screen_capture.h"

using namespace tavro::platform;
using namespace std::chrono_literals;

namespace {

constexpr int kW = 1920, kH = 1080;

struct Sink {
  std::atomic<uint64_t> units{0}, bytes{0}, keys{0};
  static void on_unit(const uint8_t*, int32_t length, bool key, uint64_t, void* user) {
    auto* s = static_cast<Sink*>(user);
    s->units += 1;
    s->bytes += static_cast<uint64_t>(length);
    if (key) s->keys += 1;
  }
};

// Keeps the screen changing: a pattern-filled window moving over a
// full-screen pattern, repainted 120 times a second.
[[noreturn]] void animate(bool full_motion) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  linux_backend::X11Painter p;
  if (!p.ok()) _exit(1);
  const uint32_t back = p.create_window(0, 0, kW, kH, "background", "bench", getpid());
  p.paint(back, linux_backend::make_test_pattern(kW, kH), kW, kH);
  auto next = std::chrono::steady_clock::now();
  if (full_motion) {
    for (int i = 1;; ++i) {
      p.paint(back, linux_backend::make_test_pattern(kW, kH, i * 8), kW, kH);
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
  }
  const int mw = 480, mh = 270;
  const uint32_t mover = p.create_window(0, 0, mw, mh, "mover", "bench", getpid());
  for (int i = 0;; ++i) {
    const double a = i * 0.05;
    p.move_window(mover, static_cast<int>((kW - mw) / 2 + 600 * std::cos(a)),
                  static_cast<int>((kH - mh) / 2 + 300 * std::sin(a)));
    p.paint(mover, linux_backend::make_test_pattern(mw, mh, i * 4), mw, mh);
    next += std::chrono::microseconds(8333);
    std::this_thread::sleep_until(next);
  }
}

struct Window {
  double seconds, cpu, xcpu;
  uint64_t units, bytes;
  linux_backend::OpenH264Backend::Stats enc;
};

Window snapshot(const Sink& sink, const linux_backend::OpenH264Backend& backend, pid_t xvfb) {
  return Window{std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                tavro::bench::process_cpu_seconds(), tavro::bench::other_cpu_seconds(xvfb), sink.units.load(), sink.bytes.load(),
                backend.stats()};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, kbps = 8000;
  bool screen_content = false, full_motion = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--kbps") && i + 1 < argc) kbps = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--screen-content")) screen_content = true;
    else if (!std::strcmp(argv[i], "--full-motion")) full_motion = true;
  }
  std::string why;
  auto server = linux_backend::XvfbServer::start(kW, kH, &why);
  if (!server) {
    std::fprintf(stderr, "cannot start Xvfb: %s\n", why.c_str());
    return 1;
  }
  setenv("DISPLAY", server->display().c_str(), 1);
  const pid_t animator = fork();
  if (animator == 0) animate(full_motion);
  std::this_thread::sleep_for(500ms);

  auto backend = std::make_shared<linux_backend::OpenH264Backend>(
      screen_content ? linux_backend::OpenH264Backend::Mode::kScreenContent : linux_backend::OpenH264Backend::Mode::kRealTime);
  screen_capture::set_backend(std::make_shared<linux_backend::X11CaptureBackend>());
  compression::set_backend(backend);

  cpu_set_t cpus;
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("capture library, %dx%d display capture -> NV12 -> H.264 (%s mode), %s, %d kbit/s, %d cores, %d s per run\n",
              kW, kH, screen_content ? "screen-content" : "real-time",
              full_motion ? "whole screen scrolling" : "480x270 window moving", kbps, CPU_COUNT(&cpus), seconds);
  std::printf("%-8s %9s %9s %13s %12s %13s %13s\n", "fps", "units/s", "kbit/s", "encode ms/fr", "worst ms", "CPU ms/frame",
              "X CPU ms/fr");
  for (int fps : {30, 60}) {
    Sink sink;
    void* ctx = tavro_vt_start(kW, kH, fps, kbps, fps * 4, 0, 0, &Sink::on_unit, &sink);
    if (!ctx) {
      std::fprintf(stderr, "tavro_vt_start failed\n");
      return 1;
    }
    std::this_thread::sleep_for(1s);  // warm-up: the first key frame, buffers
    const Window a = snapshot(sink, *backend, server->pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Window b = snapshot(sink, *backend, server->pid());
    tavro_vt_stop(ctx);
    const double dt = b.seconds - a.seconds;
    const double units = static_cast<double>(b.units - a.units);
    const double encoded = static_cast<double>(b.enc.frames - a.enc.frames);
    std::printf("%-8d %9.1f %9.0f %13.2f %12.2f %13.2f %13.2f\n", fps, units / dt,
                static_cast<double>(b.bytes - a.bytes) * 8 / dt / 1000,
                encoded > 0 ? static_cast<double>(b.enc.encode_ns - a.enc.encode_ns) / encoded / 1e6 : 0.0,
                static_cast<double>(b.enc.max_encode_ns) / 1e6, units > 0 ? (b.cpu - a.cpu) * 1000 / units : 0.0,
                units > 0 ? (b.xcpu - a.xcpu) * 1000 / units : 0.0);
  }

  // Capture and conversion alone: the raw NV12 capture into /dev/null.
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const double cpu0 = tavro::bench::process_cpu_seconds();
  if (tavro_sck_start(kW, kH, 60, null_fd, 0, 0) == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = tavro::bench::process_cpu_seconds() - cpu0;
    tavro_sck_stop();
    std::printf("capture only (grab + BGRX->NV12 + NV12 write), asked 60 fps: %.2f ms CPU per second of capture "
                "(%.1f%% of one core)\n",
                cpu * 1000 / seconds, cpu * 100 / seconds);
  }
  kill(animator, SIGTERM);
  waitpid(animator, nullptr, 0);
  return 0;
}
