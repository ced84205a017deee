// Join time: a guest page opened on the watch link of a running live until
// its first picture is shown in headless Chromium, over the LAN namespace's
// loopback-like link. Runs tavro-host-dev and the local signalling server.
//
//   tests/run_in_lan.sh build/bench/join_bench [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/host_dev/harness.h"

using namespace tavro::tests::host_dev;

int main(int argc, char** argv) {
  if (!std::getenv("TAVRO_TEST_LAN")) {
    std::fprintf(stderr, "run it inside tests/run_in_lan.sh\n");
    return 2;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  Watch w = start_watch({"--source", "test", "--size", "1280x720", "--fps", "30", "--kbps", "4000", "--no-audio"});
  if (!w.ok()) {
    std::fprintf(stderr, "the live or Chromium did not start\n");
    return 1;
  }
  Live& live = w.live;
  Guests& g = *w.guests;
  // A first guest warms Chromium up (its first page load is slower).
  g.open("warm", live.link);
  g.wait("warm", [](const json& s) { return !s["first_frame_ms"].is_null(); }, 30s);
  g.close("warm");
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const std::string name = "g" + std::to_string(i);
    g.open(name, live.link);
    auto s = g.wait(name, [](const json& st) { return !st["first_frame_ms"].is_null(); }, 30s);
    if (s) {
      ms.push_back((*s)["first_frame_ms"].get<double>());
      std::printf("run %d: %.0f ms  %s\n", i + 1, ms.back(), (*s)["times"].dump().c_str());
    } else {
      std::printf("run %d: no picture within 30 s\n", i + 1);
    }
    g.close(name);
    std::this_thread::sleep_for(500ms);
  }
  if (ms.empty()) return 1;
  std::sort(ms.begin(), ms.end());
  const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  std::printf("join: page opened -> first picture, %zu runs: median %.0f ms, min %.0f ms, max %.0f ms\n", ms.size(),
              median, ms.front(), ms.back());
  live.host->command("stop");
  live.host->wait_exit(10s);
  return 0;
}
