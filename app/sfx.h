// Join and leave chirps: synthesised 16-bit PCM written to a temporary WAV
// file and played through the audio output on a short-lived thread, so the
// UI never waits for audio.
//
//   sfx::Player sounds;                 // owns the chirps' threads
//   sounds.play(740, 980, 0.09f);       // a viewer joined
//   sounds.play(560, 280, 0.11f);       // a viewer left
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/thread_group.h"

namespace tavro::sfx {

inline constexpr uint32_t kSampleRate = 22050;

// The owner of the chirps' threads, one "tavro-sfx" each. Releasing it
// waits for the chirps still playing: each ends with its sound, or after the
// audio output's own limit (2 s beyond the sound) when the device stalls.
class Player {
 public:
  // Starts a thread that runs play_chirp and returns at once; a chirp's
  // thread is joined once it has ended. A failure to start it is ignored.
  void play(float f0, float f1, float d);
  // Chirps started and not yet joined.
  std::size_t pending() const { return chirps_.size(); }

 private:
  base::ThreadGroup chirps_;
};

// Computes, writes, plays and removes one chirp; failures are debug lines.
void play_chirp(float f0, float f1, float d);

// The chirp's samples, mono at kSampleRate.
std::vector<int16_t> chirp_samples(float f0, float f1, float d);

// A 44-byte RIFF/WAVE header followed by the samples, little-endian.
std::string wav_bytes(const std::vector<int16_t>& samples);

}  // namespace tavro::sfx
