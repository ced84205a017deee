// The watch window's cost per picture: OpenH264 decoding plus the conversion
// to B, G, R, A, on 1920x1080 H.264 from the test encoder (a scrolling
// gradient with a moving square: every pixel changes every frame, the worst
// case for a screen share).
//
//   viewer_decode_bench [--frames N] [--kbps K]
//
// Prints p50, p99 and the worst of decode + conversion per frame, and of the
// conversion alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtc/viewer/media/convert.h"
#include "rtc/viewer/media/video.h"
#include "tests/support/test_media.h"

using namespace tavro;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  std::vector<double> ms;
  void add(Clock::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
  double at(double q) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  }
  void print(const char* what) {
    std::printf("%-28s p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  (%zu frames)\n", what, at(0.5), at(0.99), at(1.0),
                ms.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  int frames = 600, kbps = 8000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--frames")) frames = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--kbps")) kbps = std::atoi(argv[i + 1]);
  }
  auto enc = testing::H264TestEncoder::create(1920, 1080, 60, kbps * 1000);
  if (!enc) {
    std::fprintf(stderr, "encoder: %s\n", enc.error().message().c_str());
    return 1;
  }
  std::vector<base::Bytes> units;
  for (int i = 0; i < frames; ++i) units.push_back(*(*enc)->encode_next(i == 0));

  auto [tx, rx] = base::unbounded<rtc::viewer::ViewerEvent>();
  rtc::viewer::ViewerShared shared{std::move(tx),
                                   std::make_shared<rtc::viewer::FrameSlot>(),
                                   std::make_shared<std::atomic<std::uint64_t>>(0),
                                   std::make_shared<std::atomic<bool>>(false),
                                   std::make_shared<std::atomic<std::uint64_t>>(0),
                                   nullptr,
                                   std::make_shared<const rtc::viewer::WatchOptions>()};
  auto dec = rtc::viewer::media::H264Decoder::create();
  if (!dec) return 1;
  Figures whole, convert;
  std::vector<std::uint8_t> out(1920 * 1080 * 4);
  for (const auto& u : units) {
    const auto t0 = Clock::now();
    auto r = rtc::viewer::media::decode_into_slot(**dec, shared, u.span());
    whole.add(Clock::now() - t0);
    if (!r || !*r) {
      std::fprintf(stderr, "a frame did not decode\n");
      return 1;
    }
    shared.frame->take();  // the window takes each picture
  }
  // The decoder alone, from a fresh decoder.
  Figures decode_only;
  auto dec2 = rtc::viewer::media::H264Decoder::create();
  for (const auto& un : units) {
    const auto t0 = Clock::now();
    (void)(*dec2)->decode(un.span());
    decode_only.add(Clock::now() - t0);
  }
  std::vector<std::uint8_t> y(1920 * 1080, 100), u(960 * 540, 90), v(960 * 540, 200);
  rtc::viewer::media::I420View view{y.data(), u.data(), v.data(), 1920, 960, 960, 1920, 1080};
  for (int i = 0; i < frames; ++i) {
    const auto t0 = Clock::now();
    rtc::viewer::media::i420_to_bgra(view, out.data());
    convert.add(Clock::now() - t0);
  }
  std::printf("1920x1080, %d kbps, fast conversion path: %s\n", kbps,
              rtc::viewer::media::detail::avx2_fma_available() ? "avx2+fma" : "plain");
  whole.print("decode + conversion");
  decode_only.print("decoding alone");
  convert.print("conversion alone");
  return 0;
}
