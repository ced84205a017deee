// The software AV1 pipeline under a storm of key-frame requests: 1080p30
// from the test source, its frames taken as the engine takes them, and a
// key frame asked for every 100 ms, straight at the pipeline (the engine
// would space them to one a second). Version-1 libraries answer each with a
// switch to a standby encoder instance. Prints the process's resident memory
// and thread count every 5 s, their extremes, and the key frames that came.
//
//   svtav1_keyframe_storm_bench [seconds] [width height]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "media/svtav1/ffi.h"
#include "media/svtav1/pipeline.h"

using namespace tavro::media;
using Clock = std::chrono::steady_clock;

namespace {

// VmRSS in MiB and the thread count, from /proc/self/status.
std::pair<double, int> rss_and_threads() {
  std::ifstream f("/proc/self/status");
  double rss = 0;
  int threads = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024;
    if (line.rfind("Threads:", 0) == 0) threads = std::atoi(line.c_str() + 8);
  }
  return {rss, threads};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const std::uint32_t w = argc > 3 ? std::atoi(argv[2]) : 1920, h = argc > 3 ? std::atoi(argv[3]) : 1080;
  const svtav1::SvtAv1Api* api = svtav1::load_library();
  if (!api) {
    std::printf("libSvtAv1Enc is not available\n");
    return 1;
  }
  double load[3] = {};
  getloadavg(load, 3);
  const auto [rss0, threads0] = rss_and_threads();
  std::printf("svtav1 %s %ux%u@30, a key frame asked for every 100 ms for %d s; load average %.2f %.2f %.2f\n",
              api->svt_av1_get_version ? api->svt_av1_get_version() : "?", w, h, seconds, load[0], load[1], load[2]);
  std::printf("before the live: rss %.0f MiB, %d threads\n", rss0, threads0);

  auto started = svtav1::SvtAv1Pipeline::spawn({targets::CaptureTarget::test_src(), w, h, 30, 6000, 60, true});
  if (!started) {
    std::printf("%s\n", started.error().to_string().c_str());
    return 1;
  }
  auto& [pipeline, frames] = *started;
  std::atomic<std::uint64_t> delivered{0}, keys{0};
  std::jthread reader([&, rx = std::move(frames)]() mutable {
    while (auto f = rx.pop_blocking()) {
      ++delivered;
      keys += f->keyframe;
    }
  });

  double rss_max = 0;
  int threads_min = 1 << 30, threads_max = 0;
  const auto t0 = Clock::now();
  for (int tick = 1; Clock::now() - t0 < std::chrono::seconds(seconds); ++tick) {
    pipeline->request_keyframe();
    std::this_thread::sleep_until(t0 + tick * std::chrono::milliseconds(100));
    const auto [rss, threads] = rss_and_threads();
    // The first seconds build the first standby; the steady state counts.
    if (Clock::now() - t0 > std::chrono::seconds(5)) {
      rss_max = std::max(rss_max, rss);
      threads_min = std::min(threads_min, threads);
      threads_max = std::max(threads_max, threads);
    }
    if (tick % 50 == 0)
      std::printf("%3d s: rss %4.0f MiB  %3d threads  %5llu frames  %4llu key frames\n", tick / 10, rss, threads,
                  static_cast<unsigned long long>(delivered.load()), static_cast<unsigned long long>(keys.load()));
  }
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("after 5 s: rss at most %.0f MiB, threads %d to %d; %.1f frames/s, %.2f key frames/s\n", rss_max,
              threads_min, threads_max, delivered / span, keys / span);
  pipeline.reset();
  reader.join();
  return 0;
}
