// libtavro_sck.so as the application uses it: loaded at run time, bound by
// name, driven through its nine C functions, under a private Xvfb and with no
// X display at all.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "media/sck/sck_test_support.h"
#include "media/sck/tavro_sck.h"
#include "platform/convert.h"
#include "platform/linux/h264_decoder.h"
#include "platform/linux/x11_painter.h"
#include "platform/linux/xvfb.h"

namespace tavro::media::sck {
namespace {

using namespace testing;
using platform::linux_backend::H264Decoder;
using platform::linux_backend::I420Picture;
using platform::linux_backend::psnr;
using platform::linux_backend::split_annex_b;

// One pointer per exported function, with the types of the public header, so a call goes through
// the binary interface and not through linked code.
struct Api {
  TavroVtStartFn vt_start;
  TavroVtForceIdrFn force_idr;
  TavroVtSetBitrateFn set_bitrate;
  TavroVtStopFn vt_stop;
  TavroSckI420StartFn i420_start;
  TavroSckI420StopFn i420_stop;
  TavroSckPreviewRgbFn preview_rgb;
  TavroSckStartFn sck_start;
  TavroSckStopFn sck_stop;
};

// Loads the library on the first call and keeps it loaded to the end of the process, so the
// pointers stay valid in every test. RTLD_NOW resolves the library's function references at once,
// so an unresolved one fails here and not in the middle of a test.
const Api& api() {
  static Api* a = [] {
    void* h = dlopen(TAVRO_SCK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      std::abort();
    }
    auto* t = new Api{};
    t->vt_start = reinterpret_cast<TavroVtStartFn>(dlsym(h, "tavro_vt_start"));
    t->force_idr = reinterpret_cast<TavroVtForceIdrFn>(dlsym(h, "tavro_vt_force_idr"));
    t->set_bitrate = reinterpret_cast<TavroVtSetBitrateFn>(dlsym(h, "tavro_vt_set_bitrate"));
    t->vt_stop = reinterpret_cast<TavroVtStopFn>(dlsym(h, "tavro_vt_stop"));
    t->i420_start = reinterpret_cast<TavroSckI420StartFn>(dlsym(h, "tavro_sck_i420_start"));
    t->i420_stop = reinterpret_cast<TavroSckI420StopFn>(dlsym(h, "tavro_sck_i420_stop"));
    t->preview_rgb = reinterpret_cast<TavroSckPreviewRgbFn>(dlsym(h, "tavro_sck_preview_rgb"));
    t->sck_start = reinterpret_cast<TavroSckStartFn>(dlsym(h, "tavro_sck_start"));
    t->sck_stop = reinterpret_cast<TavroSckStopFn>(dlsym(h, "tavro_sck_stop"));
    return t;
  }();
  return *a;
}

// Standard output of a shell command, or an empty string if it cannot be started. Lines longer
// than the buffer arrive in pieces that are joined again.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The type is the low five bits of a NAL unit's first byte: 7 is an SPS, 8 a PPS, 5 a slice of an
// IDR picture. The order within the access unit is kept.
std::vector<int> nal_types(const std::vector<uint8_t>& au) {
  std::vector<int> t;
  for (const auto& nal : split_annex_b(au.data(), au.size())) t.push_back(nal[0] & 0x1F);
  return t;
}

// Reads exactly n bytes (or fails after 5 s without data).
bool read_exact(int fd, uint8_t* p, std::size_t n) {
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    // The 5 s start anew with each chunk, so a slow but steady writer does not fail the read.
    if (poll(&pf, 1, 5000) <= 0) return false;
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

TEST(Library, ExportsExactlyTheNineFunctions) {
  // Lists only dynamic symbols the library itself defines. The sets must be equal, so an extra
  // visible symbol fails the test just as a missing function does.
  const std::string out = run(std::string("nm -D --defined-only ") + TAVRO_SCK_LIBRARY);
  std::set<std::string> names;
  char line[512];
  FILE* f = fmemopen(const_cast<char*>(out.data()), out.size(), "r");
  while (f && fgets(line, sizeof line, f)) {
    char addr[64], type[8], name[256];
    // Keeps lines of the form address, type, name. The widths leave room for the terminating zero
    // in each buffer.
    if (std::sscanf(line, "%63s %7s %255s", addr, type, name) == 3) names.insert(name);
  }
  if (f) fclose(f);
  const std::set<std::string> want = {"tavro_vt_start",       "tavro_vt_force_idr",   "tavro_vt_set_bitrate",
                                      "tavro_vt_stop",        "tavro_sck_i420_start", "tavro_sck_i420_stop",
                                      "tavro_sck_preview_rgb", "tavro_sck_start",      "tavro_sck_stop"};
  EXPECT_EQ(names, want) << out;
  // The NEEDED entries are the shared libraries the loader must find; none may be another part of
  // this project.
  const std::string needed = run(std::string("readelf -d ") + TAVRO_SCK_LIBRARY + " | grep NEEDED");
  EXPECT_EQ(needed.find("tavro"), std::string::npos) << "the library stands alone: " << needed;
}

// Takes DISPLAY away for the length of one test and puts it back afterwards, so tests in the same
// process do not affect each other through it.
class WithoutDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* d = std::getenv("DISPLAY");
    // Copied into a string before unsetenv, because the pointer from getenv need not stay valid
    // after the environment changes.
    saved_ = d ? std::optional<std::string>(d) : std::nullopt;
    unsetenv("DISPLAY");
  }
  void TearDown() override {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
  }
  std::optional<std::string> saved_;
};

TEST_F(WithoutDisplay, TestPatternEncodesAndDecodes) {
  Units units;
  void* ctx = api().vt_start(320, 240, 30, 1000, 30, 2, 0, &Units::callback, &units);
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(units.wait(10));
  api().vt_stop(ctx);
  // Counted after the stop has returned: ten units were awaited, and up to two more may have
  // slipped in before the stop.
  const std::size_t n = units.size();
  EXPECT_LE(n, 12u) << "nothing after the stop";
  H264Decoder dec;
  // On a busy machine the session drops a frame that fell behind, so the
  // pattern's frame number is read back from the time stamp: numbers only
  // climb, and each picture is the grey of its own number.
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    auto u = units.at(i);
    EXPECT_EQ(u.keyframe, i == 0) << i;
    // Adding half a second's worth rounds to the nearest number. Frame 1 has the stamp 33333333,
    // and 33333333 * 30 = 999999990 would give 0 if simply divided.
    const std::uint64_t frame = (u.pts * 30 + 500'000'000ull) / 1'000'000'000ull;
    EXPECT_EQ(u.pts, frame * 1'000'000'000ull / 30) << i;
    if (i == 0) {
      // Parameter sets come before the IDR slice, so a decoder can start from this unit alone.
      EXPECT_EQ(nal_types(u.bytes), (std::vector<int>{7, 8, 5}));
      EXPECT_EQ(frame, 0u);
    } else {
      EXPECT_GT(frame, previous) << i;
    }
    previous = frame;
    auto pic = dec.decode(u.bytes.data(), u.bytes.size());
    ASSERT_TRUE(pic) << i;
    ASSERT_EQ(pic->width, 320);
    // Index 19200 is row 60, column 0; in a flat picture any pixel would do. Frame 9 should be 64
    // + 45 = 109, and frame 26 wraps to 64 + 130 % 128 = 66.
    EXPECT_NEAR(pic->y[160 * 120], 64 + static_cast<int>(5 * frame % 128), 2) << "flat grey climbing by 5";
  }
}

TEST_F(WithoutDisplay, PipeFramesEncodeAndBitrateChangesTakeHold) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Units units;
  // For kind 3 the target is the descriptor to read frames from.
  void* ctx = api().vt_start(320, 240, 30, 2000, 300, 3, static_cast<uint64_t>(fds[0]), &Units::callback, &units);
  ASSERT_NE(ctx, nullptr);
  // A fixed seed gives the same noise, and so the same input, on every run.
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> sent;
  // A checkerboard of 8-pixel squares that moves 2 pixels a frame, with noise on top and neutral
  // chroma. Luma runs from 40 to 183. Noise and motion are costly to encode, so the bitrate
  // setting has something to limit.
  auto frame = [&](int i) {
    std::vector<uint8_t> f(320 * 240 * 3 / 2, 128);
    for (int y = 0; y < 240; ++y) {
      for (int x = 0; x < 320; ++x) {
        f[y * 320 + x] = static_cast<uint8_t>(40 + (((x + 2 * i) / 8 + y / 8) % 2) * 120 + rng() % 24);
      }
    }
    return f;
  };
  std::size_t high = 0, low = 0;
  for (int i = 0; i < 120; ++i) {
    if (i == 60) {
      ASSERT_TRUE(api().set_bitrate(ctx, 150));
    }
    sent.push_back(frame(i));
    // A frame is 115200 bytes, more than a Linux pipe holds by default (65536), so this write
    // finishes only as the library reads.
    ASSERT_EQ(write(fds[1], sent.back().data(), sent.back().size()), static_cast<ssize_t>(sent.back().size()));
    // Waiting for each unit before sending the next frame ties unit i to frame i, which the size
    // sums and the picture comparison below depend on.
    ASSERT_TRUE(units.wait(static_cast<std::size_t>(i + 1))) << "frame " << i;
    const std::size_t size = units.at(static_cast<std::size_t>(i)).bytes.size();
    // Frames 0 to 19 are left out because they hold the costly start, and 60 to 89 to give the
    // encoder time to settle at the new rate. That leaves 40 frames at the high rate and 30 at the
    // low one.
    if (i >= 20 && i < 60) high += size;
    if (i >= 90) low += size;
  }
  // The read end is closed only after the stop, because the library may read from it until then.
  close(fds[1]);
  api().vt_stop(ctx);
  close(fds[0]);
  // Bytes to bits, divided by the frames summed, times 30 frames a second: 333333 bytes over 40
  // frames are about 2000 kbit/s.
  const double high_kbps = high * 8.0 / 40 * 30 / 1000, low_kbps = low * 8.0 / 30 * 30 / 1000;
  std::printf("pipe 320x240@30: %.0f kbit/s at 2000, %.0f kbit/s at 150\n", high_kbps, low_kbps);
  EXPECT_LT(low_kbps * 3, high_kbps);
  EXPECT_LT(low_kbps, 400);

  H264Decoder dec;
  double worst = 99;
  // Only the frames sent before the bitrate drop are compared; the low rate is expected to cost
  // quality.
  for (std::size_t i = 0; i < 60; ++i) {
    auto u = units.at(i);
    auto pic = dec.decode(u.bytes.data(), u.bytes.size());
    ASSERT_TRUE(pic) << i;
    worst = std::min(worst, psnr(pic->y.data(), sent[i].data(), 320 * 240));
  }
  EXPECT_GT(worst, 28.0) << "the frames read from the pipe are what was encoded";
}

// Frames written faster than real time are all encoded: the pipe reader
// waits for the encoder rather than letting it drop the ones that queue up.
TEST_F(WithoutDisplay, PipeFramesWrittenAtOnceAreEveryOneEncodedInOrder) {
  struct Case {
    int w, h, frames;
  };
  // A small frame is 28800 bytes, so the pipe can hold two whole ones and part of a third. A large
  // one is 460800 bytes and has to be put together from many reads.
  for (const Case c : {Case{160, 120, 45}, Case{640, 480, 20}}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Units units;
    void* ctx = api().vt_start(c.w, c.h, 30, 2000, 300, 3, static_cast<uint64_t>(fds[0]), &Units::callback, &units);
    ASSERT_NE(ctx, nullptr);
    const std::size_t size = static_cast<std::size_t>(c.w) * c.h * 3 / 2;
    // All frames are joined into one run of bytes, so writes do not line up with frame boundaries.
    // The loop is needed because write may take less than it was given.
    std::thread writer([&] {
      std::vector<uint8_t> all;
      for (int i = 0; i < c.frames; ++i) {
        std::vector<uint8_t> f(size, 128);
        for (std::size_t k = 0; k < static_cast<std::size_t>(c.w) * c.h; ++k) f[k] = static_cast<uint8_t>((k + 9 * i) % 200);
        all.insert(all.end(), f.begin(), f.end());
      }
      for (std::size_t off = 0; off < all.size();) {
        const ssize_t n = write(fds[1], all.data() + off, all.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    });
    writer.join();
    // The result is kept and checked only after the stop and the closes. Asserting here would
    // leave the test with the encoder still running and units destroyed.
    const bool all_came = units.wait(static_cast<std::size_t>(c.frames), 20s);
    close(fds[1]);
    api().vt_stop(ctx);
    close(fds[0]);
    EXPECT_TRUE(all_came) << c.w << "x" << c.h << ": " << units.size() << " of " << c.frames;
    ASSERT_EQ(units.size(), static_cast<std::size_t>(c.frames)) << c.w << "x" << c.h;
    for (int i = 0; i < c.frames; ++i) {
      // Stamps follow the frame's number and not its arrival: frame 1 is at 33333333 ns however
      // fast it was written.
      EXPECT_EQ(units.at(static_cast<std::size_t>(i)).pts, static_cast<uint64_t>(i) * 1'000'000'000ull / 30)
          << c.w << "x" << c.h << " frame " << i;
    }
  }
}

TEST_F(WithoutDisplay, CapturesFailWithAReason) {
  StderrCapture err;
  Units units;
  // Kind 0 needs a display, unlike the test pattern and the pipe, which the tests above run
  // without one.
  EXPECT_EQ(api().vt_start(320, 240, 30, 1000, 30, 0, 0, &Units::callback, &units), nullptr);
  EXPECT_EQ(api().sck_start(320, 240, 30, -1, 0, 0), 1);
  err.restore();
  EXPECT_EQ(err.text(),
            "vtenc-sck: no X display (DISPLAY is not set)\nsck-video: no X display (DISPLAY is not set)\n");
}

// One Xvfb server, painter and painted window serve all tests of the suite, so a test must leave
// the screen as it found it.
class OnXvfb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server_ = platform::linux_backend::XvfbServer::start(kW, kH, &why).release();
    ASSERT_NE(server_, nullptr) << why;
    // Must come before any capture starts, since the library finds its display through this
    // variable.
    setenv("DISPLAY", server_->display().c_str(), 1);
    painter_ = new platform::linux_backend::X11Painter();
    pattern_ = platform::linux_backend::make_test_pattern(kW, kH);
    // The window covers the whole screen, so display captures and window captures both see the
    // pattern.
    window_ = painter_->create_window(0, 0, kW, kH, "pattern", "library-test", getpid());
    painter_->paint(window_, pattern_, kW, kH);
    painter_->warp_pointer(kW - 1, kH - 1);  // the cursor in a corner, off the measured area
  }
  static void TearDownTestSuite() {
    // Taken down in reverse order of creation, so the painter goes while its server is still
    // running.
    delete painter_;
    delete server_;
    unsetenv("DISPLAY");
  }

  // The luma the pattern should give, BT.709 video range.
  static std::vector<uint8_t> expected_luma(int w, int h) {
    std::vector<uint8_t> y(static_cast<std::size_t>(w) * h);
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        // The pattern has 4 bytes a pixel with blue first, hence p[2], p[1], p[0] for red, green,
        // blue. Rows are always kW apart, so a smaller w and h would give the top-left part, not a
        // scaled picture.
        const uint8_t* p = &pattern_[(static_cast<std::size_t>(r) * kW + c) * 4];
        y[static_cast<std::size_t>(r) * w + c] = platform::convert::rgb_to_yuv709(p[2], p[1], p[0]).y;
      }
    }
    return y;
  }

  static constexpr int kW = 640, kH = 480;
  static platform::linux_backend::XvfbServer* server_;
  static platform::linux_backend::X11Painter* painter_;
  static std::vector<uint8_t> pattern_;
  static uint32_t window_;
};
platform::linux_backend::XvfbServer* OnXvfb::server_ = nullptr;
platform::linux_backend::X11Painter* OnXvfb::painter_ = nullptr;
std::vector<uint8_t> OnXvfb::pattern_;
uint32_t OnXvfb::window_ = 0;

// PSNR of the decoded luma against the drawn pattern, rows 0..469 (the cursor
// sits in the bottom-right corner).
constexpr double kPatternPsnrDb = 40.0;

TEST_F(OnXvfb, DisplayCaptureEncodesThePatternAndObeysKeyFrameRequests) {
  Units units;
  void* ctx = api().vt_start(kW, kH, 30, 4000, 600, 0, 0, &Units::callback, &units);
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(units.wait(1));
  auto first = units.at(0);
  EXPECT_TRUE(first.keyframe);
  EXPECT_EQ(nal_types(first.bytes).front(), 7) << "SPS first";
  EXPECT_EQ(nal_types(first.bytes)[1], 8) << "then PPS";
  // Subtracted as doubles, since an unsigned difference would wrap if the stamp were slightly
  // ahead of the clock.
  const double age = static_cast<double>(platform::host_time_ns()) - static_cast<double>(first.pts);
  EXPECT_GT(first.pts, 0u);
  EXPECT_LT(age, 2e9) << "capture times are on the monotonic clock";

  // A still screen is re-sent about every 250 ms: wait for a few units.
  ASSERT_TRUE(units.wait(3, 3s));
  const std::size_t before = units.size();
  ASSERT_TRUE(api().force_idr(ctx));
  // A picture already inside the encoder when the request came may still
  // leave as a delta frame; the one after it must be the key frame.
  auto key = units.wait_keyframe(before, 2s);
  ASSERT_TRUE(key) << "a key frame request is served even when nothing changes";
  // Indices start at 0, so before is the index of the next unit to come, and the key frame must be
  // one of the three from there on.
  EXPECT_LE(*key, before + 2);
  EXPECT_EQ(nal_types(units.at(*key).bytes).front(), 7);
  api().vt_stop(ctx);
  // No unit between the opening key frame and the request may be a key frame; otherwise the one
  // found above might not be the answer to the request.
  for (std::size_t i = 1; i < before; ++i) EXPECT_FALSE(units.at(i).keyframe) << i;

  H264Decoder dec;
  std::optional<I420Picture> pic;
  // Units are decoded in order from the first, because delta frames build on the pictures before
  // them. Quality is measured on the first one only.
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto u = units.at(i);
    if (auto p = dec.decode(u.bytes.data(), u.bytes.size())) pic = p;
    if (i == 0) {
      ASSERT_TRUE(pic);
      const auto want = expected_luma(kW, kH);
      const double db = psnr(pic->y.data(), want.data(), static_cast<std::size_t>(kW) * 470);
      std::printf("display capture 640x480 at 4000 kbit/s: key frame luma PSNR %.1f dB\n", db);
      EXPECT_GT(db, kPatternPsnrDb);
    }
  }
}

TEST_F(OnXvfb, I420CaptureOfTheWindowAtTheAskedSize) {
  Pictures pics;
  void* ctx = api().i420_start(320, 240, 30, 1, painter_->number(window_), &Pictures::callback, &pics);
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(pics.wait(1));
  api().i420_stop(ctx);
  std::vector<uint8_t> got;
  {
    std::lock_guard lk(pics.m);
    got = pics.got[0].bytes;
  }
  ASSERT_EQ(got.size(), 320u * 240 * 3 / 2);
  // Half size: compare with every second pixel of the pattern, where bars are wide.
  const auto want = expected_luma(kW, kH);
  int close_enough = 0, total = 0;
  // This samples 16 rows by 64 columns, 1024 points, of which at least 972 must be within 2
  // levels. The rows stay below 110, which is row 218 at most in the pattern.
  for (int y = 0; y < 110; y += 7) {
    for (int x = 0; x < 320; x += 5) {
      ++total;
      if (std::abs(got[y * 320 + x] - want[(2 * y) * kW + 2 * x]) <= 2) ++close_enough;
    }
  }
  EXPECT_GE(close_enough, total * 95 / 100);

  // The preview of it: at most 480 x 480.
  std::vector<uint8_t> rgb(480 * 480 * 3);
  uint32_t w = 0, h = 0;
  const int32_t n = api().preview_rgb(rgb.data(), static_cast<int32_t>(rgb.size()), &w, &h);
  // The buffer could hold any preview, so 0 here means an empty stash and not a lack of room.
  EXPECT_EQ(n, 0) << "mended: the stopped capture's preview is gone";
}

TEST_F(OnXvfb, PreviewWhileCapturing) {
  Pictures pics;
  void* ctx = api().i420_start(kW, kH, 30, 0, 0, &Pictures::callback, &pics);
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(pics.wait(1));
  std::vector<uint8_t> rgb(480 * 480 * 3);
  uint32_t w = 0, h = 0;
  int32_t n = 0;
  // Polled, because the first picture reaching the callback does not mean a preview has been
  // stashed yet.
  ASSERT_TRUE(eventually([&] { return (n = api().preview_rgb(rgb.data(), static_cast<int32_t>(rgb.size()), &w, &h)) > 0; }));
  EXPECT_EQ(w, 480u);
  // 640x480 is scaled to the longest side allowed: 480 * 480 / 640 = 360.
  EXPECT_EQ(h, 360u);
  EXPECT_EQ(n, 480 * 360 * 3);
  EXPECT_LE(w, 480u);
  EXPECT_LE(h, 480u);
  uint32_t w2 = 1, h2 = 1;
  // One byte short is refused outright, and the size outputs keep their old value of 1.
  EXPECT_EQ(api().preview_rgb(rgb.data(), n - 1, &w2, &h2), 0) << "too small a buffer";
  EXPECT_EQ(w2, 1u);
  // The top-left bar is near-white.
  EXPECT_GT(rgb[(10 * 480 + 10) * 3], 220);
  api().i420_stop(ctx);
}

TEST_F(OnXvfb, RawCaptureWritesNv12FramesUntilStopped) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The write end passes to the library here, so this test closes only the read end.
  ASSERT_EQ(api().sck_start(kW, kH, 30, fds[1], 0, 0), 0);
  std::vector<uint8_t> frame(static_cast<std::size_t>(kW) * kH * 3 / 2);
  ASSERT_TRUE(read_exact(fds[0], frame.data(), frame.size()));
  const auto want = expected_luma(kW, kH);
  EXPECT_GT(psnr(frame.data(), want.data(), static_cast<std::size_t>(kW) * 470), 45.0) << "NV12 luma as drawn";
  api().sck_stop();
  // The descriptor is the library's: it closes once the capture lets go, and
  // the reader sees the end.
  bool eof = false;
  std::vector<uint8_t> sink(1 << 16);
  // Bytes written before the stop may still be in the pipe; they are read and thrown away until
  // read gives 0, the end of file.
  for (int i = 0; i < 100 && !eof; ++i) {
    pollfd pf{fds[0], POLLIN, 0};
    if (poll(&pf, 1, 100) > 0 && read(fds[0], sink.data(), sink.size()) == 0) eof = true;
  }
  EXPECT_TRUE(eof);
  close(fds[0]);
}

}  // namespace
}  // namespace tavro::media::sck
