// The software AV1 encoder at 1080p30 and 720p30 with the program's fixed
// settings: throughput (frames per second when fed as fast as it takes them)
// and CPU time per frame, on all the machine's cores and on two.
//
//   svtav1_bench [frames]      (default 300 per run)
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "media/svtav1/encoder.h"
#include "media/svtav1/ffi.h"

using namespace tavro::media::svtav1;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Screen-like content: the moving test picture with a band of fine detail
// that scrolls by 4 pixels a frame.
struct Content {
  std::uint32_t w, h;
  std::vector<std::uint8_t> texture;
  std::vector<std::uint8_t> picture;
  Content(std::uint32_t w_, std::uint32_t h_) : w(w_), h(h_), picture(std::size_t(w_) * h_ * 3 / 2) {
    std::mt19937 rng(1);
    texture.resize(std::size_t(w) * 2 * (h / 3));
    for (auto& b : texture) b = std::uint8_t(rng() & 0xF0);
  }
  const std::vector<std::uint8_t>& frame(std::uint64_t n) {
    fill_test_pattern_i420(picture, w, h, n);
    const std::uint32_t top = h / 3, rows = h / 3;
    for (std::uint32_t y = 0; y < rows; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        picture[std::size_t(top + y) * w + x] = texture[std::size_t(y) * 2 * w + (x + 4 * n) % (2 * w)];
    return picture;
  }
};

void run(const char* label, std::uint32_t w, std::uint32_t h, std::uint32_t kbps, int frames, int cores) {
  auto enc = SvtAv1Encoder::create(w, h, 30, kbps, 60);
  if (!enc) {
    std::printf("%s: %s\n", label, enc.error().to_string().c_str());
    return;
  }
  Content content(w, h);
  // Warm-up: the first pictures.
  for (int i = 0; i < 10; ++i) (void)enc->encode_i420_pipelined(content.frame(i), false, 0);

  std::uint64_t bytes = 0, out = 0;
  double worst_ms = 0;
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < frames; ++i) {
    const auto& pic = content.frame(10 + i);
    const auto s = Clock::now();
    auto packets = enc->encode_i420_pipelined(pic, false, 0);
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    if (!packets) {
      std::printf("%s: %s\n", label, packets.error().to_string().c_str());
      return;
    }
    for (const auto& p : *packets) bytes += p.data.size(), ++out;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  std::printf("%-6s %d cores: %6.1f fps  cpu %6.2f ms/frame (%5.1f%% of one core at 30 fps)  worst call %6.1f ms  "
              "%.0f kbit/s at 30 fps\n",
              label, cores, frames / wall, cpu * 1000 / frames, cpu * 30 * 100 / frames, worst_ms,
              double(bytes) * 8 / 1000 / (double(out) / 30));
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  setenv("SVT_LOG", "1", 0);
  const SvtAv1Api* api = load_library();
  if (!api) {
    std::printf("libSvtAv1Enc is not available\n");
    return 1;
  }
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  const int n = CPU_COUNT(&all);
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("svtav1: %s, %d frames per run, load average %.2f %.2f %.2f\n",
              api->svt_av1_get_version ? api->svt_av1_get_version() : "?", frames, load[0], load[1], load[2]);
  run("1080p", 1920, 1080, 6000, frames, n);
  run("720p", 1280, 720, 3000, frames, n);

  // Two cores: threads made from here on (the library's included) inherit it.
  cpu_set_t two;
  CPU_ZERO(&two);
  int picked = 0;
  for (int c = 0; c < CPU_SETSIZE && picked < 2; ++c)
    if (CPU_ISSET(c, &all)) CPU_SET(c, &two), ++picked;
  sched_setaffinity(0, sizeof two, &two);
  run("1080p", 1920, 1080, 6000, frames, 2);
  run("720p", 1280, 720, 3000, frames, 2);
  return 0;
}
