// How telemetry observations travel: which are critical (sent at once, never
// merged), the host engine's bounded observation queue, and the text of one
// batch of routine observations.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/protocol.h"

namespace tavro::core::telemetry {

// Byte-exact, case-sensitive rules on the event and the effective
// fingerprint (the fingerprint, or the event when there is none).
bool obs_critical(std::string_view event, std::string_view fingerprint);

// The fingerprint, or the event when it has none.
std::string_view effective_fingerprint(const protocol::ClientMsg::Obs& obs);

// obs_critical on the observation's event and effective fingerprint.
bool obs_critical(const protocol::ClientMsg::Obs& obs);

// Same session, release and os: the two can travel in one batch.
bool same_batch_origin(const protocol::ClientMsg::Obs& a, const protocol::ClientMsg::Obs& b);

inline constexpr std::size_t kMaxCritical = 32;
inline constexpr std::size_t kMaxRoutine = 12;
inline constexpr std::chrono::seconds kRoutineDelay{300};
inline constexpr std::size_t kMaxDetailChars = 700;

// One owner (the engine's session) reads and edits the fields directly.
struct ObservationBuffer {
  using Clock = std::chrono::steady_clock;

  std::deque<protocol::ClientMsg> critical;
  // Routine entries with their repeat count (at least 1); no two share an
  // (event, fingerprint) identity.
  std::deque<std::pair<protocol::ClientMsg, std::uint32_t>> routine;
  std::optional<Clock::time_point> routine_deadline;
  std::uint32_t dropped = 0;  // saturates

  // Files an Obs as critical or routine; other messages are dropped.
  void push(protocol::ClientMsg msg) { push(std::move(msg), Clock::now()); }
  void push(protocol::ClientMsg msg, Clock::time_point now);

  // The oldest routine entry; with a repeat count of 2 or more its msg is
  // "n={count} {msg}" cut to 700 characters.
  std::optional<protocol::ClientMsg> routine_front() const;
};

// One "obs_batch" object ("release" and "os" before "rows"), or none for no
// rows, more than 12, a non-Obs row, or rows that differ in session, release
// or os.
std::optional<std::string> obs_batch_json(std::span<const protocol::ClientMsg> rows);

}  // namespace tavro::core::telemetry
