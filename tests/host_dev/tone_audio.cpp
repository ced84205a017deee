// A stand-in for the system-audio capture program in end-to-end tests: a
// 440 Hz tone as 48 kHz stereo s16le on standard output, one 20 ms block at
// a time in real time, until the pipe closes or the pipeline kills it.
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <vector>

int main() {
  constexpr int kRate = 48000, kFrames = 960;
  std::vector<std::int16_t> block(kFrames * 2);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::uint64_t n = 0;; ) {
    for (int i = 0; i < kFrames; ++i, ++n) {
      const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(n) / kRate));
      block[2 * i] = block[2 * i + 1] = v;
    }
    const char* p = reinterpret_cast<const char*>(block.data());
    for (std::size_t left = block.size() * 2; left > 0;) {
      const ssize_t w = write(1, p, left);
      if (w <= 0) return 0;
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    next.tv_nsec += 20'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}
