/*
 * Checks the chirps from the arithmetic up to playback: first the samples and the WAV bytes as
 * pure functions, then whole plays against a recording audio device. The playback tests share a
 * fixture that sends temporary files to a folder of their own, so a file left behind shows up as a
 * non-empty folder. It also turns on debug lines for the sound code, because that is where
 * failures are reported.
 */
#include "app/sfx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/testing/temp_home.h"
#include "base/log.h"
#include "platform/synthetic/null_audio_output.h"

namespace tavro::sfx {
namespace {

namespace audio = platform::audio_output;

TEST(SfxTest, ChirpSamplesFollowTheEnvelopeAndTheIndexTimesFrequencyPhase) {
  auto join = chirp_samples(740, 980, 0.09f);
  // 0.09 s at 22050 Hz is 1984.5 samples, cut to 1984; likewise 0.11 s below gives 2425.5, cut to
  // 2425.
  ASSERT_EQ(join.size(), 1984u);
  EXPECT_EQ(join[0], 0);
  double peak = 0;
  for (std::size_t i = 0; i < join.size(); ++i) {
    double t = double(i) / join.size();
    double env = t < 0.1 ? t / 0.1 : std::max((1 - t) / 0.9, 0.0);
    double want = std::sin((740 + 240 * t) * i / 22050.0 * 6.2831855) * env * 0.32 * 32767;
    // The expected value is worked out in double and not truncated, while the code uses float and
    // truncates, hence the tolerance of 2.
    ASSERT_NEAR(join[i], want, 2.0) << i;
    peak = std::max(peak, std::abs(double(join[i])));
  }
  EXPECT_LE(peak, 0.32 * 32767);
  EXPECT_EQ(chirp_samples(560, 280, 0.11f).size(), 2425u);
  // Zero, negative and NaN durations all end up as one sample, and sample 0 is silent because the
  // envelope starts at 0.
  for (float d : {0.0f, -1.0f, NAN}) EXPECT_EQ(chirp_samples(740, 980, d), std::vector<int16_t>{0});
}

TEST(SfxTest, WavLayout) {
  auto bytes = wav_bytes(chirp_samples(740, 980, 0.09f));
  ASSERT_EQ(bytes.size(), 44u + 3968u);
  // The sizes are little-endian: 1984 samples make 3968 data bytes (0x0f80), and the RIFF size is
  // 36 more, 4004 (0x0fa4). The rate 22050 is 0x5622 and the byte rate 44100 is 0xac44.
  const unsigned char header[44] = {'R', 'I', 'F', 'F', 0xa4, 0x0f, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                    16, 0, 0, 0, 1, 0, 1, 0, 0x22, 0x56, 0, 0, 0x44, 0xac, 0, 0,
                                    2, 0, 16, 0, 'd', 'a', 't', 'a', 0x80, 0x0f, 0, 0};
  EXPECT_EQ(bytes.substr(0, 44), std::string(reinterpret_cast<const char*>(header), 44));
  EXPECT_EQ(wav_bytes(chirp_samples(1, 1, 0)).size(), 46u);
}

class SfxPlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", home_.path().c_str(), 1);
    // The messages under test are debug lines, so the filter has to let them through.
    base::log::set_filter(base::log::Filter::parse("tavro::sfx=debug"));
  }
  void TearDown() override {
    audio::set_backend(nullptr);
    base::log::set_filter(base::log::Filter::parse(""));
  }
  bool temp_files_left() const {
    // An iterator on an empty folder equals the end iterator.
    return std::filesystem::directory_iterator(home_.path()) != std::filesystem::directory_iterator();
  }
  testing::TempHome home_;
};

TEST_F(SfxPlayTest, PlaysTheChirpToTheDeviceAndRemovesItsFile) {
  platform::synthetic::NullAudioOptions o;
  // The device takes the chirp's own format, mono 16-bit at 22050 Hz, so the recording can be
  // compared sample by sample.
  o.config = {audio::SampleFormat::kI16, 1, 22050};
  auto device = std::make_shared<platform::synthetic::NullAudioBackend>(o);
  audio::set_backend(device);
  base::log::Capture log;
  play_chirp(740, 980, 0.09f);
  auto want = chirp_samples(740, 980, 0.09f);
  auto got = device->recorded_i16();
  // The device may record more than the chirp; only the chirp's own length is compared.
  ASSERT_GE(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1) << i;
  EXPECT_FALSE(temp_files_left());
  EXPECT_EQ(log.count("sfx:"), 0u);
}

TEST_F(SfxPlayTest, WithoutADeviceLogsAtDebugAndStillRemovesTheFile) {
  base::log::Capture log;
  play_chirp(560, 280, 0.11f);
  EXPECT_EQ(log.count("sfx: no output device"), 1u);
  EXPECT_FALSE(temp_files_left());
}

// play returns at once and the chirp plays on a thread of its own. Every
// chirp's thread is joined: a finished one at the next play, the rest when
// the player goes, which leaves no chirp behind (nor its file).
TEST_F(SfxPlayTest, ThePlayerPlaysOnThreadsOfItsOwnAndJoinsThem) {
  auto device = std::make_shared<platform::synthetic::NullAudioBackend>();
  audio::set_backend(device);
  {
    Player sounds;
    // The chirp comes to about 4320 stereo frames, 8640 values; waiting for 8000 leaves room for
    // resampling differences.
    sounds.play(740, 980, 0.09f);
    // 0.09 s at 22050 Hz resampled to the device's 48000 Hz stereo.
    ASSERT_TRUE(device->wait_recorded(2 * 4000, std::chrono::seconds(10)));
    // The chirp's thread ends right after it removed its file.
    for (int i = 0; i < 1000 && temp_files_left(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The file goes before the thread has ended; this pause lets it end, so that the next play can
    // join it and pending() counts only the two new chirps.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sounds.play(560, 280, 0.11f);
    sounds.play(740, 980, 0.09f);
    EXPECT_EQ(sounds.pending(), 2u);
  }
  EXPECT_FALSE(temp_files_left());
}

}  // namespace
}  // namespace tavro::sfx
