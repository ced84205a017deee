#include "core/telemetry.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tavro::core::telemetry {

namespace {

using Obs = protocol::ClientMsg::Obs;

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  return b > max - a ? max : a + b;
}

constexpr std::array<std::string_view, 13> kCriticalEvents = {
    "boot",      "probe",       "live_end",    "no_frame",    "signal_ok",    "encode_ok",     "live_start",
    "encode_end", "encode_args", "first_frame", "viewer_join", "encode_stall", "encode_restart"};

constexpr std::array<std::string_view, 6> kCriticalPrefixes = {"ice:restart", "ice:connected", "ice:need",
                                                               "encode:apply", "encode_ok:",   "encode_key:sps:"};

constexpr std::array<std::string_view, 6> kCriticalFingerprints = {
    "ice:nat", "encode_key", "ice:blocked", "encode_key:slow", "encode_key:nosps", "encode_key:bframe"};

bool same_identity(const Obs& a, const Obs& b) { return a.event == b.event && a.fingerprint == b.fingerprint; }

}  // namespace

bool obs_critical(std::string_view event, std::string_view fingerprint) {
  if (event.size() >= 5 && event.ends_with("_fail")) return true;
  if (fingerprint.starts_with("ice_fail")) return true;
  if (std::find(kCriticalEvents.begin(), kCriticalEvents.end(), event) != kCriticalEvents.end()) return true;
  for (std::string_view p : kCriticalPrefixes)
    if (fingerprint.starts_with(p)) return true;
  return std::find(kCriticalFingerprints.begin(), kCriticalFingerprints.end(), fingerprint) !=
         kCriticalFingerprints.end();
}

std::string_view effective_fingerprint(const Obs& obs) {
  return obs.fingerprint ? std::string_view(*obs.fingerprint) : std::string_view(obs.event);
}

bool obs_critical(const Obs& obs) { return obs_critical(obs.event, effective_fingerprint(obs)); }

bool same_batch_origin(const Obs& a, const Obs& b) {
  return a.session == b.session && a.release == b.release && a.os == b.os;
}

void ObservationBuffer::push(protocol::ClientMsg msg, Clock::time_point now) {
  const Obs* obs = msg.get_if<Obs>();
  if (!obs) return;
  if (obs_critical(*obs)) {
    if (critical.size() >= kMaxCritical) {
      critical.pop_front();
      dropped = saturating_add(dropped, 1);
    }
    critical.push_back(std::move(msg));
    return;
  }
  for (auto& entry : routine) {
    if (same_identity(*entry.first.get_if<Obs>(), *obs)) {
      entry.first = std::move(msg);
      entry.second = saturating_add(entry.second, 1);
      return;
    }
  }
  if (routine.size() >= kMaxRoutine) {
    dropped = saturating_add(dropped, routine.front().second);
    routine.pop_front();
  }
  routine.emplace_back(std::move(msg), 1);
  if (!routine_deadline) routine_deadline = now + kRoutineDelay;
}

std::optional<protocol::ClientMsg> ObservationBuffer::routine_front() const {
  if (routine.empty()) return std::nullopt;
  protocol::ClientMsg copy = routine.front().first;
  const std::uint32_t count = routine.front().second;
  if (count >= 2) {
    Obs* obs = copy.get_if<Obs>();
    const std::string text = fmt::format("n={} {}", count, obs->msg.value_or(""));
    obs->msg = std::string(base::utf8::prefix_chars(text, kMaxDetailChars));
  }
  return copy;
}

std::optional<std::string> obs_batch_json(std::span<const protocol::ClientMsg> rows) {
  if (rows.empty() || rows.size() > kMaxRoutine) return std::nullopt;
  const Obs* first = rows.front().get_if<Obs>();
  if (!first) return std::nullopt;
  std::vector<protocol::ObsRow> out_rows;
  for (const auto& row : rows) {
    const Obs* o = row.get_if<Obs>();
    if (!o || !same_batch_origin(*o, *first)) return std::nullopt;
    out_rows.push_back(protocol::ObsRow{o->event, o->fingerprint, o->msg});
  }
  auto rows_json = protocol::obs_rows_json(out_rows);
  if (!rows_json) return std::nullopt;
  json::ObjectWriter w;
  w.str("t", "obs_batch").str("session", first->session).opt_str("release", first->release);
  w.opt_str("os", first->os).raw("rows", *rows_json);
  auto text = std::move(w).finish();
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace tavro::core::telemetry
