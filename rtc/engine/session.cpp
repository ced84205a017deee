/*
 * Sets up and advances the state the run loop works on. The constructor creates both watch
 * channels with empty lists, so readers are valid before anything is published. begin_session
 * gives a live its id and telemetry; publish_tracks, send_signal and raise_pipeline_generation
 * then carry changes out to other tasks.
 */
#include "rtc/engine/session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"

namespace tavro::rtc::engine {

Clock& Clock::steady() {
  struct Steady final : Clock {
    time_point now() const override { return std::chrono::steady_clock::now(); }
  };
  static Steady c;
  return c;
}

// Clamping happens in 64 bits, before narrowing: 5000000000 gives 50000 instead of a wrapped
// value.
std::uint32_t clamp_kbps(std::uint64_t kbps) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kbps, kMinKbps, kMaxKbps));
}

// The floor is not doubled: 1500 ms gives 2000 ms, while 16 s doubles to 32 s and is cut to 30 s.
std::chrono::milliseconds backoff_step(std::chrono::milliseconds b) {
  if (b < kBackoffFirst) return kBackoffFirst;
  return std::min<std::chrono::milliseconds>(b * 2, kBackoffMax);
}

std::string new_session_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Without entropy no session can be told apart from another; going on
    // with a guessable id would mix telemetry of different hosts.
    TLOG_ERROR("tavro_rtc::engine", "no entropy for a session id");
    std::abort();
  }
  // Forces the version digit: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

Session::Session(Clock& clock) : probe(media::probe::probe()), clock_(&clock) {
  auto [vtx, vrx] = base::watch<VideoOutList>({});
  video_outs_ = std::move(vtx);
  video_outs_rx_ = std::move(vrx);
  auto [atx, arx] = base::watch<AudioTrackList>({});
  audio_tracks_ = std::move(atx);
  audio_tracks_rx_ = std::move(arx);
}

void Session::begin_session() {
  session_id = new_session_id();
  encoder_started = false;
  observations = core::telemetry::ObservationBuffer{};
  last_slow.reset();
}

void Session::publish_tracks(VideoOutList video, AudioTrackList audio) {
  video_outs_.send(std::move(video));
  audio_tracks_.send(std::move(audio));
}

asio::awaitable<base::Result<void>> Session::send_signal(core::protocol::ClientMsg msg) {
  if (!signal) co_return base::Result<void>{};
  // The copy keeps the channel usable if `signal` is reset while push is suspended.
  base::Sender<core::protocol::ClientMsg> tx = *signal;
  if (!co_await tx.push(std::move(msg))) co_return std::unexpected(base::Error("signaling closed"));
  co_return base::Result<void>{};
}

std::uint64_t Session::raise_pipeline_generation() {
  ++pipeline_generation;
  // Release order lets a task that acquires the new number also see the writes made before it.
  pipeline_gen_shared_->store(pipeline_generation, std::memory_order_release);
  return pipeline_generation;
}

}  // namespace tavro::rtc::engine
