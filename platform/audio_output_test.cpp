/*
 * Exercises the audio output layer against a null back end that records what the stream callbacks
 * produce, so no sound hardware is needed. The fixture installs a back end with chosen options and
 * hands it back; the tests play through the public functions and compare the recording with values
 * worked out by hand. WAV input is built byte by byte in memory, written to a temporary file and
 * read back. The installed back end is process-wide state, so teardown clears it between tests.
 */
#include "platform/audio_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/synthetic/null_audio_output.h"

namespace tavro::platform::audio_output {
namespace {

using synthetic::NullAudioBackend;
using synthetic::NullAudioOptions;

class AudioOutputTest : public ::testing::Test {
 protected:
  // The slot outlives the fixture: a back end left in it would give the next test in this process
  // an output device, and the no-device test starts by expecting none.
  void TearDown() override { set_backend(nullptr); }

  std::shared_ptr<NullAudioBackend> install(NullAudioOptions o = {}) {
    auto b = std::make_shared<NullAudioBackend>(std::move(o));
    set_backend(b);
    return b;
  }

  std::filesystem::path write_file(const std::vector<uint8_t>& bytes) {
    // Process id plus counter keeps names apart between test processes running at once and between
    // files of one test.
    auto path = std::filesystem::temp_directory_path() /
                ("audio_output_test_" + std::to_string(::getpid()) + "_" + std::to_string(files_++) + ".wav");
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a reader opens the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    paths_.push_back(path);
    return path;
  }

  ~AudioOutputTest() override {
    for (auto& p : paths_) std::filesystem::remove(p);
  }

  int files_ = 0;
  std::vector<std::filesystem::path> paths_;
};

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

std::vector<uint8_t> wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const std::vector<uint8_t>& data,
                         bool extra_chunk = false) {
  std::vector<uint8_t> b;
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  put32(b, 0);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(b, 16);
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * channels * bits / 8);
  put16(b, channels * bits / 8);
  put16(b, bits);
  if (extra_chunk) {  // an odd-sized chunk before the data is skipped with its pad byte
    b.insert(b.end(), {'L', 'I', 'S', 'T'});
    put32(b, 3);
    b.insert(b.end(), {1, 2, 3, 0});
  }
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  // The RIFF size leaves out the first 8 bytes and is known only now, so it replaces the zero
  // written above. With 4 data bytes and no extra chunk the file has 48 bytes and the field holds
  // 40.
  uint32_t riff = static_cast<uint32_t>(b.size() - 8);
  std::memcpy(b.data() + 4, &riff, 4);
  return b;
}

TEST_F(AudioOutputTest, NoBackendOrNoDeviceMeansNoOutput) {
  EXPECT_EQ(default_output_device(), nullptr);
  EXPECT_EQ(play_sound({{0.1f}, 1, 22050}).error(), "no output device");
  NullAudioOptions none;
  none.has_device = false;
  install(none);
  EXPECT_EQ(default_output_device(), nullptr);
}

TEST_F(AudioOutputTest, FormatNames) {
  EXPECT_EQ(sample_format_name(SampleFormat::kI16), "i16");
  EXPECT_EQ(sample_format_name(SampleFormat::kI32), "i32");
  EXPECT_EQ(sample_format_name(SampleFormat::kF32), "f32");
}

TEST_F(AudioOutputTest, ReadsPcmEncodingsAndRefusesOthers) {
  std::vector<uint8_t> pcm16;
  put16(pcm16, 0x4000);  // 0.5
  put16(pcm16, 0x8000);  // -1
  auto s16 = read_wav(write_file(wav(1, 1, 22050, 16, pcm16, true)));
  ASSERT_TRUE(s16) << s16.error();
  EXPECT_EQ(s16->channels, 1);
  EXPECT_EQ(s16->sample_rate, 22050u);
  EXPECT_EQ(s16->samples, (std::vector<float>{0.5f, -1.0f}));

  // 8-bit samples are unsigned around 128: (192 - 128) / 128 = 0.5 and (64 - 128) / 128 = -0.5.
  auto s8 = read_wav(write_file(wav(1, 2, 8000, 8, {192, 64})));
  ASSERT_TRUE(s8) << s8.error();
  EXPECT_EQ(s8->samples, (std::vector<float>{0.5f, -0.5f}));

  std::vector<uint8_t> f32(4);
  float q = 0.25f;
  std::memcpy(f32.data(), &q, 4);
  auto sf = read_wav(write_file(wav(3, 1, 48000, 32, f32)));
  ASSERT_TRUE(sf) << sf.error();
  EXPECT_EQ(sf->samples, (std::vector<float>{0.25f}));

  struct Bad {
    std::vector<uint8_t> bytes;
    const char* error;
  };
  auto no_data = wav(1, 1, 22050, 16, {});
  // Keeps the 12-byte RIFF/WAVE header and the 24-byte format chunk, so even the data chunk's
  // header is gone.
  no_data.resize(36);
  for (const Bad& bad : {Bad{{'R', 'I', 'F', 'F'}, "not a WAVE file"},
                         Bad{wav(1, 1, 22050, 24, {0, 0, 0}), "unsupported sample encoding"},
                         Bad{wav(1, 0, 22050, 16, {0, 0}), "empty sound format"},
                         Bad{no_data, "no format or data chunk"}}) {
    auto r = read_wav(write_file(bad.bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), bad.error);
  }
  EXPECT_FALSE(read_wav("/nonexistent/sound.wav"));
}

TEST_F(AudioOutputTest, PlaysAMonoSoundOnBothChannelsAtTheDeviceRate) {
  NullAudioOptions o;
  o.config = {SampleFormat::kF32, 2, 44100};
  o.period_frames = 256;
  auto b = install(o);
  Sound sound{{}, 1, 22050};
  for (int i = 0; i < 1000; ++i) sound.samples.push_back(std::sin(i * 0.05f) * 0.5f);
  auto played = play_sound(sound);
  ASSERT_TRUE(played) << played.error();
  EXPECT_EQ(b->open_streams(), 0);
  EXPECT_EQ(b->last_stream().sample_rate, 44100u);
  auto rec = b->recorded();
  ASSERT_GE(rec.size(), 2u * 2000);
  // At twice the rate, even output frames hold the input samples and odd ones the midpoint of two
  // neighbours. The loop stops before frame 1999, whose midpoint would need samples[1000], one
  // past the end.
  for (int i = 0; i < 1999; ++i) {
    ASSERT_EQ(rec[2 * i], rec[2 * i + 1]) << i;
    float want = i % 2 == 0 ? sound.samples[i / 2]
                            : (sound.samples[i / 2] + sound.samples[i / 2 + 1]) * 0.5f;
    ASSERT_NEAR(rec[2 * i], want, 1e-6) << i;
  }
  // 1000 input frames become 2000 stereo frames, or 4000 values; whatever the device took after
  // them must be silence.
  for (std::size_t i = 2 * 2000; i < rec.size(); ++i) ASSERT_EQ(rec[i], 0.0f);
}

TEST_F(AudioOutputTest, ASixteenBitDeviceSaysSoAndStillPlaysThroughConversion) {
  auto b = install(synthetic::sixteen_bit_only(1, 22050));
  auto config = default_output_device()->default_output_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->sample_format, SampleFormat::kI16);
  std::vector<uint8_t> pcm;
  for (int16_t v : {0, 1000, -1000, 32767}) put16(pcm, static_cast<uint16_t>(v));
  auto played = play_wav_file(write_file(wav(1, 1, 22050, 16, pcm)));
  ASSERT_TRUE(played) << played.error();
  auto rec = b->recorded_i16();
  ASSERT_GE(rec.size(), 4u);
  // The peak comes back one lower: reading divides by 32768, and 32767 / 32768 scaled by 32767 is
  // about 32766.00003.
  EXPECT_EQ(std::vector<int16_t>(rec.begin(), rec.begin() + 4), (std::vector<int16_t>{0, 1000, -1000, 32766}));
}

TEST_F(AudioOutputTest, DeviceErrorsEndPlayback) {
  NullAudioOptions o;
  o.build_error = "device busy";
  install(o);
  EXPECT_EQ(play_sound({{0.1f}, 1, 22050}).error(), "device busy");

  NullAudioOptions manual;
  // Nothing pulls this manual stream, so the raised error, not the end of the sound, is what ends
  // play_sound.
  manual.real_time = false;
  auto b = install(manual);
  // A stream counts as open once built but hears errors only once playing,
  // so the error is raised until playback has ended.
  std::atomic<bool> ended{false};
  std::thread raiser([&] {
    while (!ended) {
      b->raise_error("device unplugged");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(play_sound({std::vector<float>(48000, 0.1f), 1, 48000}).error(), "device unplugged");
  // Must be set before the join, or the raiser would loop forever.
  ended = true;
  raiser.join();
}

TEST_F(AudioOutputTest, PullDrivesAManualStream) {
  NullAudioOptions o;
  o.real_time = false;
  o.config = {SampleFormat::kF32, 4, 48000};
  o.period_frames = 10;
  auto b = install(o);
  auto device = default_output_device();
  int calls = 0;
  auto stream = device->build_output_stream(4, 48000, [&](std::span<float> buf) {
    ++calls;
    EXPECT_EQ(buf.size(), 40u);
    std::fill(buf.begin(), buf.end(), 0.5f);
  }, nullptr);
  ASSERT_TRUE(stream);
  EXPECT_EQ(b->pull(20), 0u + 20);
  EXPECT_EQ(calls, 0);  // not playing yet
  ASSERT_TRUE((*stream)->play());
  b->pull(20);
  EXPECT_EQ(calls, 2);
  // Two periods of 10 frames by 4 channels; the pull made before play has left nothing in the
  // recording.
  EXPECT_EQ(b->recorded(), std::vector<float>(80, 0.5f));
  // Resets the unique_ptr inside the expected, which destroys the stream; the next pull must not
  // reach the callback.
  stream->reset();
  b->pull(20);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tavro::platform::audio_output
