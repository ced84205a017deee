// What the software AV1 pipeline pays, once a second while its captured
// window shows nothing new, to learn whether the window has closed: one
// look at the window list for that window, on a private Xvfb holding 10, 50
// and 200 top-level windows.
//
//   window_check_bench [--rounds N]
//
// Prints, per window count: the wall time of one look (median and p99) and
// the CPU time of this process and of the X server per look.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/cpu_time.h"
#include "media/targets.h"
#include "platform/linux/x11_painter.h"
#include "platform/linux/xvfb.h"

using namespace tavro;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int rounds = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[++i]));
  }
  std::string error;
  auto server = platform::linux_backend::XvfbServer::start(1920, 1080, &error);
  if (!server) {
    std::fprintf(stderr, "no Xvfb: %s\n", error.c_str());
    return 1;
  }
  setenv("DISPLAY", server->display().c_str(), 1);
  platform::linux_backend::X11Painter painter;
  if (!painter.ok()) return 1;

  std::vector<std::uint32_t> windows;
  for (int count : {10, 50, 200}) {
    while (int(windows.size()) < count) {
      const int i = int(windows.size());
      windows.push_back(painter.create_window(20 * (i % 40), 10 * (i % 60), 400, 300, "window " + std::to_string(i),
                                              "bench", getpid() + 1 + i, false));
    }
    // The captured window is the one listed last.
    const std::uint32_t number = painter.number(windows.front());
    if (media::targets::window_closed(number)) {
      std::fprintf(stderr, "window %u taken for closed\n", number);
      return 1;
    }
    std::vector<double> ms;
    const double cpu0 = bench::process_cpu_seconds(), server0 = bench::other_cpu_seconds(server->pid());
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      media::targets::window_closed(number);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double cpu = (bench::process_cpu_seconds() - cpu0) / rounds * 1000;
    const double server_cpu = (bench::other_cpu_seconds(server->pid()) - server0) / rounds * 1000;
    std::sort(ms.begin(), ms.end());
    std::printf("%3d windows: one look %.2f ms (p99 %.2f ms), CPU %.2f ms here and %.2f ms in the X server\n", count,
                ms[ms.size() / 2], ms[ms.size() * 99 / 100], cpu, server_cpu);
  }
  return 0;
}
