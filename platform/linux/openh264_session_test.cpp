/*
 * Feeds generated NV12 pictures to OpenH264 sessions and checks the samples that come back through
 * the output callback. A typical test configures a session, sends frames, waits with
 * complete_frames and calls invalidate before it reads what the Collector gathered, which is why
 * the results can then be read without its lock. Samples hold length-prefixed units; a helper
 * rewrites them with start codes, so that one test can decode them and another can compare them
 * byte for byte. The rest covers key frames, rate changes, dropped frames and refused sizes.
 */
#include "platform/linux/openh264_session.h"

#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/linux/h264_decoder.h"

namespace tavro::platform::linux_backend {
namespace {

using namespace compression;
using namespace std::chrono_literals;

struct Out {
  Status status;
  uint32_t flags;
  std::shared_ptr<SampleBuffer> sample;
};

// Passed to create_session as the refcon, by raw pointer, so it must outlive the session that
// calls back into it. The mutex orders the writes made by callbacks.
struct Collector {
  std::mutex m;
  std::vector<Out> outs;
  // Thread of the latest callback, compared with the test's own to show that samples are not
  // delivered from inside encode_frame.
  std::thread::id thread;
  static void callback(void* refcon, void*, Status status, uint32_t flags, const std::shared_ptr<SampleBuffer>& s) {
    auto* c = static_cast<Collector*>(refcon);
    std::lock_guard lk(c->m);
    c->thread = std::this_thread::get_id();
    c->outs.push_back(Out{status, flags, s});
  }
};

// The content depends only on the size, the frame number and noisy, since the generator is seeded
// with the frame number; two runs therefore encode the same input. The plain pattern is easy to
// compress, the noisy one costly, which is what makes bitrate and speed matter in the tests that
// use it.
std::shared_ptr<PixelBuffer> picture(int w, int h, int frame, bool noisy) {
  auto pb = PixelBuffer::create(w, h, PixelFormat::kNV12VideoRange);
  PixelBufferLock lock(*pb, PixelBuffer::kReadWrite);
  std::mt19937 rng(static_cast<unsigned>(frame));
  uint8_t* y = pb->base_address_of_plane(0);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      // A diagonal ramp from 16 to 215 that moves 3 levels a frame: at c = 100, r = 100, frame = 2
      // it is 16 + 206 % 200 = 22.
      int v = 16 + ((c + r + frame * 3) % 200);
      // Grain of 0 to 59 over a checkerboard of 8x8 squares that swap each frame. The largest
      // value is 16 + 59 + 120 = 195, so the cast to a byte loses nothing.
      if (noisy) v = 16 + static_cast<int>(rng() % 60) + ((c / 8 + r / 8 + frame) % 2) * 120;
      y[r * pb->bytes_per_row_of_plane(0) + c] = static_cast<uint8_t>(v);
    }
  }
  uint8_t* uv = pb->base_address_of_plane(1);
  // A chroma row interleaves w / 2 pairs and so takes w bytes, at half the height; 128 is neutral
  // and leaves the picture grey.
  for (int r = 0; r < h / 2; ++r) std::memset(uv + r * pb->bytes_per_row_of_plane(1), 128, w);
  return pb;
}

// The access unit as a receiver would get it: parameter sets on key frames, start codes.
std::vector<uint8_t> to_annex_b(const SampleBuffer& s, bool key) {
  std::vector<uint8_t> out;
  const uint8_t sc[] = {0, 0, 0, 1};
  // With key false only the sample's own units come out, which lets a test check that no parameter
  // sets are among them.
  if (key) {
    std::size_t count = 0;
    // The null outputs make this a query for the count alone.
    s.format_description()->h264_parameter_set_at_index(0, nullptr, nullptr, &count, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
      const uint8_t* p;
      std::size_t n;
      s.format_description()->h264_parameter_set_at_index(i, &p, &n, nullptr, nullptr);
      out.insert(out.end(), sc, sc + 4);
      out.insert(out.end(), p, p + n);
    }
  }
  const uint8_t* d;
  std::size_t total;
  s.data_buffer()->get_data_pointer(0, nullptr, &total, &d);
  // Each unit follows its length, a big-endian number of 4 bytes that does not count itself: 00 00
  // 01 02 announces 258 bytes, and off moves on by 262.
  for (std::size_t off = 0; off + 4 <= total;) {
    const uint32_t n = (uint32_t(d[off]) << 24) | (d[off + 1] << 16) | (d[off + 2] << 8) | d[off + 3];
    out.insert(out.end(), sc, sc + 4);
    out.insert(out.end(), d + off + 4, d + off + 4 + n);
    off += 4 + n;
  }
  return out;
}

// The mark is a negative one: without attachments, or without this entry, a sample is a key frame.
// Callers therefore take !not_sync as the test for a key frame.
bool not_sync(const SampleBuffer& s) {
  auto* a = s.sample_attachments_array();
  if (!a || a->empty()) return false;
  auto it = a->front().find(kAttachmentNotSync);
  return it != a->front().end() && std::get<bool>(it->second);
}

class OpenH264SessionTest : public ::testing::Test {
 protected:
  // Applies a real-time set-up and expects the session to accept it, apart from one property.
  // EXPECT is used because the fatal ASSERT macros work only in functions that return void.
  std::shared_ptr<Session> make(int w, int h, ProfileLevel profile, int64_t bps, int64_t gop) {
    std::shared_ptr<Session> s;
    EncoderSpecification spec{true, false, true};
    EXPECT_EQ(backend.create_session(w, h, Codec::kH264, &spec, &Collector::callback, &col, &s), kNoErr);
    EXPECT_EQ(s->set_property(Property::kProfileLevel, profile), kNoErr);
    EXPECT_EQ(s->set_property(Property::kH264EntropyMode, EntropyMode::kCABAC), kNoErr);
    EXPECT_EQ(s->set_property(Property::kRealTime, true), kNoErr);
    EXPECT_EQ(s->set_property(Property::kAllowFrameReordering, false), kNoErr);
    // The refusal must leave the session usable, as the settings after it still have to succeed.
    EXPECT_EQ(s->set_property(Property::kBaseLayerFrameRateFraction, 0.5), kPropertyNotSupportedErr);
    EXPECT_EQ(s->set_property(Property::kMaxKeyFrameInterval, gop), kNoErr);
    EXPECT_EQ(s->set_property(Property::kExpectedFrameRate, int64_t{30}), kNoErr);
    EXPECT_EQ(s->set_property(Property::kYCbCrMatrix, ColorStandard::kITU_R_709_2), kNoErr);
    EXPECT_EQ(s->set_property(Property::kAverageBitRate, bps), kNoErr);
    // A byte count and a period in seconds: one and a half times the average rate, so 1'000'000
    // bit/s allows 187'500 bytes in one second.
    EXPECT_EQ(s->set_property(Property::kDataRateLimits, std::vector<double>{bps / 8.0 * 1.5, 1.0}), kNoErr);
    EXPECT_EQ(s->prepare_to_encode_frames(), kNoErr);
    return s;
  }

  OpenH264Backend backend;
  Collector col;
};

TEST_F(OpenH264SessionTest, OutputLooksLikeAHardwareSessionAndDecodes) {
  auto s = make(320, 240, ProfileLevel::kH264MainAutoLevel, 1'000'000, 10);
  EXPECT_EQ(s->set_property(Property::kProfileLevel, ProfileLevel::kH264BaselineAutoLevel), kPropertyReadOnlyErr)
      << "the profile is fixed once frames can flow";
  // The sources are kept so that each decoded frame can be measured against its own picture.
  std::vector<std::shared_ptr<PixelBuffer>> pics;
  for (int i = 0; i < 12; ++i) {
    pics.push_back(picture(320, 240, i, false));
    uint32_t flags = 0;
    ASSERT_EQ(s->encode_frame(pics.back(), MediaTime::make(i, 30), MediaTime::make(1, 30), FrameOptions{}, nullptr, &flags), kNoErr);
    // The call reports only that the frame was taken; the sample itself arrives through the
    // callback.
    EXPECT_EQ(flags, uint32_t{kAsynchronous});
    // Keep the encoder from dropping frames that queue up in this tight loop.
    ASSERT_EQ(s->complete_frames(MediaTime::invalid()), kNoErr);
  }
  s->invalidate();
  ASSERT_EQ(col.outs.size(), 12u);
  EXPECT_NE(col.thread, std::this_thread::get_id());

  // One decoder serves the whole run, because the frames between key frames refer to earlier ones
  // and have to be fed in order.
  H264Decoder dec;
  ASSERT_TRUE(dec.ok());
  for (std::size_t i = 0; i < col.outs.size(); ++i) {
    const Out& o = col.outs[i];
    ASSERT_EQ(o.status, kNoErr);
    ASSERT_TRUE(o.sample) << i;
    EXPECT_EQ(o.sample->presentation_time_stamp().value, static_cast<int64_t>(i)) << "pts echoed";
    const bool key = !not_sync(*o.sample);
    EXPECT_EQ(key, i == 0 || i == 10) << "frame " << i << ": first frame and every 10th are key frames";
    std::size_t count = 0;
    // The size of the length prefix before each unit; to_annex_b relies on it being 4.
    int header = 0;
    ASSERT_EQ(o.sample->format_description()->h264_parameter_set_at_index(0, nullptr, nullptr, &count, &header), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(header, 4);
    const uint8_t* sps;
    std::size_t sps_n;
    o.sample->format_description()->h264_parameter_set_at_index(0, &sps, &sps_n, nullptr, nullptr);
    // The low five bits of a unit's first byte give its type, and 7 is a sequence parameter set.
    // The byte after it is the profile.
    EXPECT_EQ(sps[0] & 0x1F, 7);
    EXPECT_EQ(sps[1], 77) << "Main profile";
    auto bare = to_annex_b(*o.sample, false);
    for (const auto& nal : split_annex_b(bare.data(), bare.size())) {
      // Types 1 and 5 are coded slices, 5 being those of a key frame.
      const int type = nal[0] & 0x1F;
      EXPECT_TRUE(type == 1 || type == 5) << "parameter sets travel beside the sample, got type " << type;
    }
    auto au = to_annex_b(*o.sample, key);
    auto pic = dec.decode(au.data(), au.size());
    ASSERT_TRUE(pic) << "frame " << i;
    PixelBufferLock lock(*pics[i], PixelBuffer::kReadOnly);
    // Source rows may be padded while psnr takes one flat run, so the rows are packed to 320 bytes
    // first.
    std::vector<uint8_t> src(320 * 240);
    for (int r = 0; r < 240; ++r) std::memcpy(&src[r * 320], pics[i]->base_address_of_plane(0) + r * pics[i]->bytes_per_row_of_plane(0), 320);
    EXPECT_GT(psnr(src.data(), pic->y.data(), src.size()), 35.0) << "frame " << i;
  }
}

TEST_F(OpenH264SessionTest, BaselineForcedKeyFramesAndLiveBitrate) {
  // The interval of 1000 exceeds the 100 frames sent, so a key frame after the first can only come
  // from the request.
  auto s = make(640, 480, ProfileLevel::kH264ConstrainedBaselineAutoLevel, 3'000'000, 1000);
  // A force_at of -1 matches no frame, so the second run asks for no key frame.
  auto run = [&](int from, int to, int force_at) {
    for (int i = from; i < to; ++i) {
      FrameOptions opt;
      opt.force_key_frame = i == force_at;
      s->encode_frame(picture(640, 480, i, true), MediaTime::make(i, 30), MediaTime::make(1, 30), opt, nullptr, nullptr);
      // Waiting after each frame keeps the queue empty; the test needs all 100 samples.
      s->complete_frames(MediaTime::invalid());
    }
  };
  run(0, 40, 25);
  // Unlike the profile, the rates can be changed while frames flow.
  EXPECT_EQ(s->set_property(Property::kAverageBitRate, int64_t{300'000}), kNoErr);
  EXPECT_EQ(s->set_property(Property::kDataRateLimits, std::vector<double>{300'000 / 8 * 1.5, 1.0}), kNoErr);
  run(40, 100, -1);
  s->invalidate();
  ASSERT_EQ(col.outs.size(), 100u);
  std::size_t high = 0, low = 0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(col.outs[i].sample) << i;
    const bool key = !not_sync(*col.outs[i].sample);
    EXPECT_EQ(key, i == 0 || i == 25) << i;
    if (i == 0) {
      const uint8_t* sps;
      col.outs[i].sample->format_description()->h264_parameter_set_at_index(0, &sps, nullptr, nullptr, nullptr);
      EXPECT_EQ(sps[1], 66) << "Baseline";
    }
    // Compares 29 frames at the high rate (10 to 39 without 25) with 30 at the low one (70 to 99).
    // The start, the large forced key frame and the first 30 frames after the change are left out,
    // as rate control needs time to settle. The rate falls tenfold, yet the bytes need only halve.
    if (i >= 10 && i < 40 && i != 25) high += col.outs[i].sample->data_buffer()->size();
    if (i >= 70) low += col.outs[i].sample->data_buffer()->size();
  }
  EXPECT_LT(low * 2, high) << "high=" << high << " low=" << low;
}

TEST_F(OpenH264SessionTest, FramesBehindAreDroppedButAKeyFrameRequestSurvives) {
  auto s = make(1280, 720, ProfileLevel::kH264MainAutoLevel, 2'000'000, 1000);
  auto pic = picture(1280, 720, 0, true);
  // Nothing waits inside this loop, so frames can arrive faster than they are encoded. How many
  // get dropped depends on the machine; the test pins down only the total and the number of key
  // frames.
  for (int i = 0; i < 30; ++i) {
    FrameOptions opt;
    opt.force_key_frame = i == 20;
    // Odd frames reuse a finished picture and follow at once, while each even one first has to be
    // generated.
    s->encode_frame(i % 2 ? pic : picture(1280, 720, i, true), MediaTime::make(i, 30), MediaTime::make(1, 30), opt,
                    nullptr, nullptr);
  }
  ASSERT_EQ(s->complete_frames(MediaTime::invalid()), kNoErr);
  s->invalidate();
  int delivered = 0, dropped = 0, keys = 0;
  for (const auto& o : col.outs) {
    if (o.sample) {
      ++delivered;
      keys += !not_sync(*o.sample);
    } else {
      // A dropped frame still gets its callback, with a null sample, which is why the two counts
      // add up to 30.
      EXPECT_NE(o.flags & kFrameDropped, 0u);
      ++dropped;
    }
  }
  EXPECT_EQ(delivered + dropped, 30);
  EXPECT_EQ(keys, 2) << "the first frame, and the forced one (or its successor)";
  EXPECT_EQ(s->encode_frame(pic, MediaTime::make(99, 30), MediaTime::make(1, 30), {}, nullptr, nullptr), kInvalidSessionErr);
}

// Rows padded beyond the picture (with junk in the padding) encode to the
// same bytes as tight rows.
TEST_F(OpenH264SessionTest, PaddedRowsEncodeLikeTightRows) {
  const int w = 96, h = 64;
  auto fill = [&](const std::shared_ptr<PixelBuffer>& pb, int frame) {
    PixelBufferLock lock(*pb, PixelBuffer::kReadWrite);
    for (int plane = 0; plane < 2; ++plane) {
      const std::size_t stride = pb->bytes_per_row_of_plane(plane);
      uint8_t* base = pb->base_address_of_plane(plane);
      for (int r = 0; r < pb->height_of_plane(plane); ++r) {
        // The limit w fits both planes, since a chroma row also takes w bytes. A tight row ends
        // there, so both layouts carry the same picture.
        for (std::size_t c = 0; c < stride; ++c) {
          base[r * stride + c] = c < std::size_t(w) ? static_cast<uint8_t>(16 + (c * 5 + r * 3 + frame * 7 + plane * 50) % 200)
                                                    : static_cast<uint8_t>(c * 31 + r);
        }
      }
    }
    return pb;
  };
  auto encode = [&](bool padded) {
    // Each run collects for itself; invalidate comes before this local goes out of scope.
    Collector got;
    std::shared_ptr<Session> s;
    EXPECT_EQ(backend.create_session(w, h, Codec::kH264, nullptr, &Collector::callback, &got, &s), kNoErr);
    EXPECT_EQ(s->set_property(Property::kRealTime, true), kNoErr);
    EXPECT_EQ(s->set_property(Property::kAverageBitRate, int64_t{500'000}), kNoErr);
    EXPECT_EQ(s->prepare_to_encode_frames(), kNoErr);
    for (int i = 0; i < 3; ++i) {
      auto pb = padded ? PixelBuffer::create(w, h, PixelFormat::kNV12VideoRange)
                       : PixelBuffer::create_with_strides(w, h, PixelFormat::kNV12VideoRange, {std::size_t(w), std::size_t(w)});
      // Guards the premise: if both buffers had the same stride, equal output would prove nothing.
      EXPECT_EQ(pb->bytes_per_row_of_plane(0), padded ? 128u : 96u);
      s->encode_frame(fill(pb, i), MediaTime::make(i, 30), MediaTime::make(1, 30), {}, nullptr, nullptr);
      s->complete_frames(MediaTime::invalid());
    }
    s->invalidate();
    std::vector<std::vector<uint8_t>> units;
    for (const auto& o : got.outs) {
      EXPECT_TRUE(o.sample);
      // Key frames bring their parameter sets along, so those are compared too.
      if (o.sample) units.push_back(to_annex_b(*o.sample, !not_sync(*o.sample)));
    }
    return units;
  };
  const auto tight = encode(false);
  ASSERT_EQ(tight.size(), 3u);
  EXPECT_EQ(encode(true), tight);
}

TEST_F(OpenH264SessionTest, OddSizesAreRefused) {
  std::shared_ptr<Session> s;
  // 4:2:0 chroma halves both dimensions, so an odd width has no exact chroma size. The 2x2 session
  // shows that smallness alone is no reason to refuse.
  EXPECT_EQ(backend.create_session(321, 240, Codec::kH264, nullptr, &Collector::callback, &col, &s), kParameterErr);
  EXPECT_EQ(backend.create_session(2, 2, Codec::kH264, nullptr, &Collector::callback, &col, &s), kNoErr);
}

}  // namespace
}  // namespace tavro::platform::linux_backend
