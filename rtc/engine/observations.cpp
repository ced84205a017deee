// Observations of a live: cleaned, queued in the session's buffer and handed
// to the signalling writer without ever waiting for room in its channel.
#include <fmt/format.h>

#include "base/utf8.h"
#include "media/display.h"
#include "rtc/engine/names.h"
#include "rtc/engine/session.h"

namespace tavro::rtc::engine {

using core::protocol::ClientMsg;

namespace {

// Also the shortest wait obs_flush_wait returns, so leftover rows are retried at this pace and not
// in a tight loop.
constexpr std::chrono::seconds kFlushRetry{1};
// Slots that must stay free after a routine flush, so that bulk rows do not crowd out other
// messages to the writer.
constexpr std::size_t kRoutineHeadroom = 4;

// The C0 range, DEL and the C1 range, 0x7f to 0x9f.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Any status other than Ok counts as not placed; the caller then stops and tries again on a later
// poll.
bool place(base::Sender<ClientMsg>& tx, ClientMsg msg) { return tx.try_push(msg) == base::PushStatus::Ok; }

}  // namespace

std::string clean_detail(std::string_view detail) {
  std::string out;
  std::size_t pos = 0, kept = 0;
  // The limit counts characters kept, not bytes, so a multi-byte character is never cut in half.
  while (pos < detail.size() && kept < core::telemetry::kMaxDetailChars) {
    std::size_t at = pos;
    auto c = base::utf8::next(detail, pos);
    if (!c) {
      // Not UTF-8: the byte stands for itself as U+FFFD would.
      base::utf8::append(out, U'\uFFFD');
      ++kept;
      continue;
    }
    // Controls are dropped without counting: "a\nb" becomes "ab" with kept at 2.
    if (is_control(*c)) continue;
    out.append(detail.substr(at, pos - at));
    ++kept;
  }
  return out;
}

bool urgent_kind(std::string_view kind) {
  return (kind.size() >= 5 && kind.ends_with("_fail")) || kind == "live_end" || kind == "no_frame";
}

void Session::queue_obs(std::string_view kind, std::string_view code, std::string_view detail) {
  // Without a session id the row could not be attributed, so it is dropped and not buffered.
  if (session_id.empty()) return;
  std::string msg = clean_detail(detail);
  ClientMsg::Obs obs{
      .session = session_id,
      .event = std::string(kind),
      .fingerprint = std::string(code),
      .msg = msg.empty() ? std::nullopt : std::optional<std::string>(std::move(msg)),
      .release = std::string(kRelease),
      .os = std::string(kOs),
  };
  observations.push(ClientMsg(std::move(obs)), clock_->now());
  poll_obs(urgent_kind(kind));
}

void Session::poll_obs(bool urgent) {
  if (!signal) return;
  base::Sender<ClientMsg>& tx = *signal;
  auto& buf = observations;

  // Taken before the loop below empties the queue, because the eviction report may go out with a
  // flush that had critical rows.
  const std::size_t critical_at_entry = buf.critical.size();
  while (!buf.critical.empty()) {
    // The row is copied out and popped only once placed, so a full channel keeps both the row and
    // the order.
    if (!place(tx, buf.critical.front())) return;
    buf.critical.pop_front();
  }

  const bool due = urgent || (buf.routine_deadline && clock_->now() >= *buf.routine_deadline);

  if (buf.dropped != 0 && (critical_at_entry != 0 || due || buf.routine.empty())) {
    ClientMsg::Obs report{
        .session = session_id,
        .event = "obs_back",
        .fingerprint = "obs_back",
        .msg = fmt::format("evicted={} queue_limit", buf.dropped),
        .release = std::string(kRelease),
        .os = std::string(kOs),
    };
    if (!place(tx, ClientMsg(std::move(report)))) return;
    // Cleared only after the report is placed; until then the count keeps growing and the next
    // poll tries again.
    buf.dropped = 0;
    if (!due) return;
  }

  // Routine rows start only if the whole batch fits: 10 rows need 14 free slots.
  if (!due || tx.free_slots() < buf.routine.size() + kRoutineHeadroom) return;
  while (!buf.routine.empty()) {
    auto row = buf.routine_front();
    // An entry that yields no message is popped without being sent.
    if (row && !place(tx, std::move(*row))) return;
    buf.routine.pop_front();
  }
  buf.routine_deadline.reset();
}

std::optional<Clock::duration> Session::obs_flush_wait() const {
  if (!signal || signal->is_closed()) return std::nullopt;
  const auto& buf = observations;
  if (!buf.critical.empty()) return kFlushRetry;
  if (buf.dropped != 0 && buf.routine.empty()) return kFlushRetry;
  if (!buf.routine_deadline) return std::nullopt;
  Clock::duration left = *buf.routine_deadline - clock_->now();
  // A deadline 200 ms away, or already past, still waits the full second; one 5 s away waits 5 s.
  return std::max<Clock::duration>(left, kFlushRetry);
}

void Session::queue_boot_report() {
  auto panel = media::display::main_display_mode().value_or(media::display::DisplayMode{1920, 1080, 60});
  std::string line = fmt::format("{} {} gpu={}", kOs, "aarch64", media::probe::display_name(probe.gpu));
  line += fmt::format(" panel={}x{}@{} want={}x{}@{} {}k codec={} enc={} cap={}", panel.width, panel.height,
                      panel.refresh, width, height, fps, kbps, media::probe::display_name(codec),
                      encoder_name(probe, cpu), media::probe::display_name(probe.capture));
  if (cpu) line += " cpu=forced";
  queue_obs("boot", "boot", line);
  queue_obs("probe", "probe", fmt::format("{}", fmt::join(probe.notes, "; ")));
}

}  // namespace tavro::rtc::engine
