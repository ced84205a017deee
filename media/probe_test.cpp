/*
 * Pins the exact text and values that the media subsystem reports: codec names, the probe result
 * without a capture library, error text and the encoder's progress label. The probe test reads the
 * process-wide result of probe(), so no capture library may be reachable when that is first called
 * in this process.
 */
#include "media/probe.h"

#include <thread>

#include <gtest/gtest.h>

#include "media/encode.h"
#include "media/media.h"

namespace tavro::media {
namespace {

TEST(Codec, NamesAndParsing) {
  using probe::video_codec_from_name;
  // The dotted H.264 is refused as input although it is what formatting prints, so printed names
  // cannot all be parsed back.
  const std::pair<const char*, std::optional<VideoCodec>> table[] = {
      {" H.264 ", std::nullopt}, {"X264\n", VideoCodec::H264}, {"avc", VideoCodec::H264}, {"AV1", VideoCodec::Av1},
      {"", std::nullopt},        {"h265", VideoCodec::Hevc},   {" HEVC", VideoCodec::Hevc}, {"vp9", std::nullopt}};
  for (auto [name, want] : table) EXPECT_EQ(video_codec_from_name(name), want) << '"' << name << '"';
  EXPECT_EQ(probe::debug_list({VideoCodec::H264, VideoCodec::Av1}), "[H264, Av1]");
  EXPECT_EQ(probe::debug_list({VideoCodec::H264}), "[H264]");
  EXPECT_EQ(fmt::format("{}", VideoCodec::H264), "H.264");
  EXPECT_EQ(probe::display_name(VideoCodec::Hevc), "HEVC");
  EXPECT_EQ(probe::display_name(probe::EncoderKind::SvtAv1), "SVT-AV1");
  EXPECT_TRUE(probe::is_hardware(probe::EncoderKind::VideoToolbox));
  EXPECT_FALSE(probe::is_hardware(probe::EncoderKind::OpenH264));
}

TEST(Probe, WithoutTheCaptureLibraryNamesTheSoftwareFloorOnceForAllThreads) {
  // No capture library lies next to this test, nor is one named.
  probe::MediaProbe a, b;
  // Either thread may be the one that computes the probe. a and b are read only after the joins,
  // so the test has no race on them.
  std::thread t1([&] { a = probe::probe(); });
  std::thread t2([&] { b = probe::probe(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.notes, (std::vector<std::string>{"gpu=Apple (native vt+svtav1 probe)", "VideoToolbox missing; svtav1 floor",
                                               "h264 via SVT-AV1"}));
  EXPECT_EQ(a.encoder, probe::EncoderKind::SvtAv1);
  EXPECT_EQ(a.available, std::vector<VideoCodec>{VideoCodec::H264});
  EXPECT_EQ(a.codec, VideoCodec::H264);
  EXPECT_EQ(a.capture, probe::CaptureBackend::AvFoundation);
  EXPECT_EQ(a.gpu, probe::GpuVendor::Apple);
  EXPECT_FALSE(a.gpu_plus);
}

TEST(MediaError, DisplaysIoErrorsWithTheirPrefix) {
  EXPECT_EQ(fmt::format("{}", Error::message("VTCompressionSession / ScreenCaptureKit failed to start")),
            "VTCompressionSession / ScreenCaptureKit failed to start");
  // The text after the prefix is the C library's own for ENOENT.
  EXPECT_EQ(Error::io_errno(ENOENT).to_string(), "io: No such file or directory");
}

TEST(Progress, LabelTable) {
  encode::Progress none;
  // A frame rate alone does not count as progress while the frame counts are still at their
  // defaults.
  none.fps = 3;
  EXPECT_EQ(none.label(), "encoder reported no progress");

  encode::Progress hw;
  hw.frames_in = hw.frames = 90;
  // Rounded rather than cut: 29.96 prints as 30.0 and 0.9987 as 1.00.
  hw.fps = 29.96f;
  hw.speed = 0.9987f;
  hw.kbps = 2500;
  hw.zero_copy = false;
  EXPECT_EQ(hw.label(), "n=90 fps=30.0 speed=1.00x kbps=2500 zc=0 drop=0 dup=0");
  hw.zero_copy = true;
  EXPECT_EQ(hw.label(), "n=90 fps=30.0 speed=1.00x kbps=2500 zc=1 drop=0 dup=0");

  encode::Progress sw;
  sw.frames_in = 10;
  sw.frames = 9;
  sw.fps = 9.5f;
  sw.speed = 0.5f;
  sw.kbps = 800;
  // Microseconds in, milliseconds out: 1500 prints as 1.50ms. The max field stays away until
  // max_us is set, where 12345 prints as 12.3ms.
  sw.enc_us = 1500;
  sw.load = 40;
  sw.qvs = 3;
  sw.skip = 4;
  EXPECT_EQ(sw.label(), "n=9 fps=9.5 speed=0.50x kbps=800 cap=0.00ms enc=1.50ms load=40% qvs=3 skip=4 drop=0 dup=0");
  sw.max_us = 12345;
  EXPECT_EQ(sw.label(),
            "n=9 fps=9.5 speed=0.50x kbps=800 cap=0.00ms enc=1.50ms max=12.3ms load=40% qvs=3 skip=4 drop=0 dup=0");
}

}  // namespace
}  // namespace tavro::media
