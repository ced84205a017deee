// The records the encoder hands to each generation of the library, checked
// on a recording stand-in of it.
#include <dlfcn.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "media/svtav1/encoder.h"

namespace tavro::media::svtav1 {
namespace {

using LastSend = bool (*)(std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint32_t*);

// Copies the bytes instead of casting the pointer: the offset need not be aligned for the type,
// and the value is read in the machine's own byte order. The caller keeps at + 4 within the
// buffer.
std::uint32_t u32(const std::uint8_t* p, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}
std::int64_t i64(const std::uint8_t* p, std::size_t at) {
  std::int64_t v;
  std::memcpy(&v, p + at, 8);
  return v;
}
const void* ptr(const std::uint8_t* p, std::size_t at) {
  const void* v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

// What one library generation expects, with positions in bytes: pic_type_at counts from the start
// of the buffer header, strides_at from the start of the picture record.
struct Generation {
  const char* library;
  bool v4, v1;
  std::uint32_t header_size;
  std::size_t pic_type_at, strides_at;
};

class SvtAv1Layout : public ::testing::TestWithParam<Generation> {};

// Sends pictures through the real encoder into a fake library, then reads back the raw bytes that
// library received. The steps build on each other: first picture, ordinary picture, picture after
// a rate request.
TEST_P(SvtAv1Layout, PictureRecordsHeadersAndRateChanges) {
  const Generation& g = GetParam();
  void* lib = dlopen(g.library, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // The table points into the opened library, so the handle is left open while the encoder uses
  // it.
  auto api = bind_library(lib, g.library);
  ASSERT_TRUE(api);
  ASSERT_EQ(api->v4_layout, g.v4);
  ASSERT_EQ(api->v1_layout, g.v1);
  // An export of the fake library alone, so it is looked up here and is not part of the table.
  auto last_send = reinterpret_cast<LastSend>(dlsym(lib, "fake_last_send"));
  ASSERT_NE(last_send, nullptr);

  const std::uint32_t w = 96, h = 80;
  auto enc = SvtAv1Encoder::create_with(*api, w, h, 30, 500, 30);
  ASSERT_TRUE(enc) << enc.error().to_string();
  // One full-size plane and two quarter-size planes: 7680 + 1920 + 1920 = 11520 bytes.
  std::vector<std::uint8_t> pic(w * h * 3 / 2, 7);
  auto out = enc->encode_i420_pipelined(pic, false, 0);
  ASSERT_TRUE(out) << out.error().to_string();

  // Sized for the largest generation: headers reach 144 bytes, and the last field read from a
  // version 1 picture record ends at 48 + 32 + 4 = 84.
  std::uint8_t hdr[160], rec[96], node[32];
  std::uint32_t node_data[2];
  // The result tells whether an event node came with the picture; nothing has asked for a rate
  // change yet.
  EXPECT_FALSE(last_send(hdr, rec, node, node_data));
  EXPECT_EQ(u32(hdr, 0), g.header_size);
  EXPECT_EQ(u32(hdr, 16), w * h * 3 / 2);
  EXPECT_EQ(u32(hdr, 20), w * h * 3 / 2);
  EXPECT_EQ(i64(hdr, 48), 0);
  EXPECT_EQ(i64(hdr, 56), 0);
  EXPECT_EQ(u32(hdr, g.pic_type_at), 3u) << "the first picture is a key picture";
  // The record points into the caller's buffer, with no copy in between, so pic must stay alive
  // during the call. The other two planes start at bytes 7680 and 9600.
  EXPECT_EQ(ptr(rec, 0), pic.data());
  EXPECT_EQ(ptr(rec, 8), pic.data() + w * h);
  EXPECT_EQ(ptr(rec, 16), pic.data() + w * h + (w / 2) * (h / 2));
  const std::size_t s = g.strides_at;
  EXPECT_EQ(u32(rec, s), w);
  EXPECT_EQ(u32(rec, s + 4), w / 2);
  EXPECT_EQ(u32(rec, s + 8), w / 2);
  EXPECT_EQ(u32(rec, s + 12), w);
  EXPECT_EQ(u32(rec, s + 16), h);
  EXPECT_EQ(u32(rec, s + 28), 1u) << "4:2:0";
  EXPECT_EQ(u32(rec, s + 32), 8u) << "bit depth";

  // Key frames leave with the sequence header behind the temporal delimiter.
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE((*out)[0].keyframe);
  const std::vector<std::uint8_t> want = {0x12, 0x00, 0x0A, 0x01, 0x00, 0x32, 0x01, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>((*out)[0].data.begin(), (*out)[0].data.end()), want);

  out = enc->encode_i420_pipelined(pic, false, 0);
  ASSERT_TRUE(out);
  last_send(hdr, rec, node, node_data);
  EXPECT_EQ(u32(hdr, g.pic_type_at), 255u);
  // This field was 0 for the first picture and goes up by one with the next.
  EXPECT_EQ(i64(hdr, 56), 1);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE((*out)[0].non_ref);
  EXPECT_FALSE((*out)[0].keyframe);

  // Asks for far more than the cap checked below. The request waits in the encoder until the next
  // picture carries it.
  enc->request_rate(5'000'000);
  out = enc->encode_i420_pipelined(pic, false, 0);
  ASSERT_TRUE(out);
  const bool node_seen = last_send(hdr, rec, node, node_data);
  if (g.v1) {
    // Version 1 knows no rate-change event: it would loop on one for ever.
    EXPECT_FALSE(node_seen);
  } else {
    ASSERT_TRUE(node_seen);
    EXPECT_EQ(u32(node, 0), 4u);
    EXPECT_EQ(u32(node, 16), 8u);
    EXPECT_EQ(ptr(node, 24), nullptr);
    EXPECT_EQ(node_data[0], 0u);
    EXPECT_EQ(node_data[1], 100'000'000u) << "capped";
    EXPECT_EQ(u32(hdr, g.pic_type_at), 3u) << "a rate change makes a key picture";
  }
  // Holds for every generation: the request is used up even where no event was sent, so it cannot
  // come back on a later picture.
  EXPECT_EQ(enc->pending_rate(), std::nullopt);
}

// Version 1 answers a key frame request with a switch to a new instance. A
// request on every picture makes one build after another, never two at a
// time: besides the active instance only the one on its way in or out is
// alive.
TEST(SvtAv1Version1, AStormOfKeyFrameRequestsKeepsAtMostTwoInstances) {
  void* lib = dlopen(FAKE_SVTAV1_RECORDING_V1, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto api = bind_library(lib, FAKE_SVTAV1_RECORDING_V1);
  ASSERT_TRUE(api && api->v1_layout);
  auto instances = reinterpret_cast<void (*)(int*, int*, int*)>(dlsym(lib, "fake_instances"));
  ASSERT_NE(instances, nullptr);
  int before = 0, most = 0, made_before = 0;
  // Opening the same path again yields the library already loaded, so its counters may include
  // instances from other tests. The baselines taken here make the checks below relative.
  instances(&before, &most, &made_before);
  {
    // The inner block destroys the encoder before the counters are read again; otherwise its
    // active instance would still be counted.
    auto enc = SvtAv1Encoder::create_with(*api, 96, 80, 30, 500, 30);
    ASSERT_TRUE(enc) << enc.error().to_string();
    std::vector<std::uint8_t> pic(96 * 80 * 3 / 2, 7);
    for (int i = 0; i < 100; ++i) {
      auto out = enc->encode_i420_pipelined(pic, true, 0);
      ASSERT_TRUE(out) << out.error().to_string();
      // Spreads the requests over time. Without the pause all 100 could pass before a single new
      // instance was ready.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  int now = 0, made = 0;
  instances(&now, &most, &made);
  EXPECT_EQ(now, before) << "every instance released";
  EXPECT_LE(most - before, 2);
  // 100 requests over about 200 ms, an instance taking 20 ms to make.
  EXPECT_GT(made - made_before, 3) << "switches happened";
  // About 200 ms at 20 ms each leaves room for some 10 builds, so the limits of 3 and 20 allow for
  // uneven timing on both sides.
  EXPECT_LT(made - made_before, 20) << "no faster than instances are made, one at a time";
}

// Version 4 differs from version 2 only in the header, which is 8 bytes longer with the picture
// type 8 bytes further on. Version 1 shares the version 2 header but has its strides at byte 48
// instead of 24.
INSTANTIATE_TEST_SUITE_P(Generations, SvtAv1Layout,
                         ::testing::Values(Generation{FAKE_SVTAV1_RECORDING_V4, true, false, 144, 76, 24},
                                           Generation{FAKE_SVTAV1_RECORDING_V2, false, false, 136, 68, 24},
                                           Generation{FAKE_SVTAV1_RECORDING_V1, false, true, 136, 68, 48}));

}  // namespace
}  // namespace tavro::media::svtav1
