// Join and leave chirps: synthesised 16-bit PCM written to a temporary WAV
// file and played through the audio output on a short-lived thread, so the
// UI never waits for audio.
//
//   sfx::play(740, 980, 0.09f);   // a viewer joined
//   sfx::play(560, 280, 0.11f);   // a viewer left
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::sfx {

inline constexpr uint32_t kSampleRate = 22050;

// Starts a detached thread "tavro-sfx" that runs play_chirp; returns at once.
void play(float f0, float f1, float d);

// Computes, writes, plays and removes one chirp; failures are debug lines.
void play_chirp(float f0, float f1, float d);

// The chirp's samples, mono at kSampleRate.
std::vector<int16_t> chirp_samples(float f0, float f1, float d);

// A 44-byte RIFF/WAVE header followed by the samples, little-endian.
std::string wav_bytes(const std::vector<int16_t>& samples);

}  // namespace tavro::sfx
