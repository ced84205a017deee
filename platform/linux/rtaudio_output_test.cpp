#include "platform/linux/rtaudio_output.h"

#include <gtest/gtest.h>

namespace tavro::platform::linux_backend {
namespace {

// The machine may have no sound device at all; either answer must be a
// usable one.
TEST(RtAudioOutputTest, DefaultDeviceIsAbsentOrOffersFloatStereoAtMost) {
  RtAudioOutput output;
  auto device = output.default_output_device();
  if (!device) GTEST_SKIP() << "no output device";
  auto config = device->default_output_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->sample_format, audio_output::SampleFormat::kF32);
  EXPECT_GE(config->channels, 1);
  EXPECT_LE(config->channels, 2);
  EXPECT_GT(config->sample_rate, 0u);
}

}  // namespace
}  // namespace tavro::platform::linux_backend
