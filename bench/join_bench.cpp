// Join time: a guest page opened on the watch link of a running live until
// its first picture is shown in headless Chromium, over the LAN namespace's
// loopback-like link. Runs tavro-host-dev and the local signalling server.
//
// Two series, each a guest at a time: lone guests, each opened 1.5 s after
// the previous one left, so that no forced key frame of an earlier guest is
// still inside its second of spacing; and back-to-back guests, each opened
// half a second after the previous one left, which usually find the
// previous guest's key frame less than a second old and wait for the end of
// that second. Each run prints the guest's own times (milliseconds since its
// page opened) of its join steps: WebSocket open, welcome, offer, answer,
// connected, first picture.
//
//   tests/run_in_lan.sh build/bench/join_bench [runs per series]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/host_dev/harness.h"

using namespace tavro::tests::host_dev;

namespace {

struct Series {
  const char* name;
  std::chrono::milliseconds gap;  // from one guest's leaving to the next one's opening
  std::vector<double> first_picture, connected;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void run_series(Guests& g, const std::string& link, Series& s, int runs) {
  for (int i = 0; i < runs; ++i) {
    std::this_thread::sleep_for(s.gap);
    const std::string name = std::string(s.name) + std::to_string(i);
    g.open(name, link);
    auto st = g.wait(name, [](const json& x) { return !x["first_frame_ms"].is_null(); }, 30s);
    if (st) {
      s.first_picture.push_back((*st)["first_frame_ms"].get<double>());
      const auto& times = (*st)["times"];
      if (times.contains("connected")) s.connected.push_back(times["connected"].get<double>());
      std::printf("%s %d: %.0f ms  %s\n", s.name, i + 1, s.first_picture.back(), times.dump().c_str());
    } else {
      std::printf("%s %d: no picture within 30 s\n", s.name, i + 1);
    }
    std::fflush(stdout);
    g.close(name);
  }
}

}  // namespace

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
  Series series[] = {{"lone", 1500ms, {}, {}}, {"back-to-back", 500ms, {}, {}}};
  for (auto& s : series) run_series(g, live.link, s, runs);
  bool any = false;
  for (const auto& s : series) {
    if (s.first_picture.empty()) continue;
    any = true;
    const auto [lo, hi] = std::minmax_element(s.first_picture.begin(), s.first_picture.end());
    std::printf("join %s (%zu runs, %lld ms apart): page opened -> first picture median %.0f ms (min %.0f, max %.0f); "
                "-> connected median %.0f ms\n",
                s.name, s.first_picture.size(), static_cast<long long>(s.gap.count()), median(s.first_picture), *lo,
                *hi, median(s.connected));
  }
  live.host->command("stop");
  live.host->wait_exit(10s);
  return any ? 0 : 1;
}
