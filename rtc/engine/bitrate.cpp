/*
 * Decides whether loss slows the shared encoder or reduces service for one viewer. apply_rtcp
 * handles a single report and sync_delivery reconsiders all viewers; both read the loss book and
 * the isolation flags. They then follow the caps through move_target, or go to the maximum through
 * jump_to_max while a connected viewer is isolated. Both paths lead to retarget_bitrate, which
 * tries a live change before a pipeline start. Ctl refers to the session's own values, so changes
 * outlast the call.
 */
#include "rtc/engine/bitrate.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace tavro::rtc::engine::bitrate {

namespace {

constexpr const char* kLog = "tavro_rtc::engine::bitrate";
constexpr std::uint32_t kDeadbandKbps = 1499;
constexpr float kDeadbandShare = 0.25f;

bool isolated(const video_out::VideoOut& o) {
  return o.keyframes_only.load(std::memory_order_relaxed) || o.half_fps.load(std::memory_order_relaxed);
}

bool any_connected_isolated(const Ctl& c) {
  return std::any_of(c.viewers.begin(), c.viewers.end(), [](const Viewer& v) { return v.connected && isolated(*v.out); });
}

// Whether the caps call for a move of the encoder target (deadband), and
// the target they call for.
std::optional<std::uint32_t> wanted_move(const abr::Abr& abr) {
  const std::uint32_t t = abr.target();
  // At least 1, so the division below never meets a zero target.
  const std::uint32_t cur = std::max<std::uint32_t>(abr.target_kbps, 1);
  const std::uint32_t diff = t > cur ? t - cur : cur - t;
  // Stays put only if the step is small in both senses. From 8000 to 7000 is 12.5% and is ignored;
  // from 3500 to 2500 is also 1000 kbps but 29%, so it goes through.
  if (diff <= kDeadbandKbps && static_cast<float>(diff) / static_cast<float>(cur) < kDeadbandShare) return std::nullopt;
  return t;
}

void move_target(Ctl& c) {
  // A move that comes too soon is not lost: its caps stay in the book, and a later call finds
  // them.
  if (c.abr.last_move && c.now - *c.abr.last_move < kHold) return;
  auto t = wanted_move(c.abr);
  if (!t) return;
  c.abr.target_kbps = *t;
  c.abr.last_move = c.now;
  // Only a cut below the applied rate may start a new pipeline. A refused raise is held and tried
  // again by retry_held_rate.
  retarget_bitrate(c, *t, *t < c.abr.applied);
}

void jump_to_max(Ctl& c) {
  // Clean reports call this repeatedly while a viewer is isolated; the early return keeps them
  // from logging the same change again.
  if (c.abr.target_kbps >= c.abr.max) return;
  c.abr.target_kbps = c.abr.max;
  // Lifts the hold, so that move_target can cut at once when isolation ends.
  c.abr.last_move.reset();
  retarget_bitrate(c, c.abr.max, false);
}

// The encoder was left below the live's bit rate by a refused live change:
// try again, so that a refusal is not final.
void retry_held_rate(Ctl& c) {
  if (!c.live || c.restart_pending || !c.out.has_pipeline() || c.encoder_kbps == c.kbps) return;
  // The encoder gets at least 100 kbps, but the unraised rate is recorded below; otherwise a rate
  // under 100 would never compare equal and would be retried on each call.
  if (!c.out.set_encoder_kbps(std::max(c.kbps, kMinEncoderKbps))) return;
  c.out.log(fmt::format("abr {} → {} kbps (cap {}) retarget", c.encoder_kbps, c.kbps, c.abr.max));
  c.encoder_kbps = c.kbps;
  c.abr.applied = c.kbps;
}

}  // namespace

const Viewer* Ctl::find(const std::string& id) const {
  for (const Viewer& v : viewers)
    if (v.id == id) return &v;
  return nullptr;
}

std::size_t Ctl::connected() const {
  return static_cast<std::size_t>(std::count_if(viewers.begin(), viewers.end(), [](const Viewer& v) { return v.connected; }));
}

std::optional<Clock::time_point> hold_until(const abr::Abr& abr, Clock::time_point now) {
  if (!abr.last_move || now - *abr.last_move >= kHold) return std::nullopt;
  if (!wanted_move(abr)) return std::nullopt;
  // The first moment at which move_target is no longer held: a move at 100 s gives 112 s.
  return *abr.last_move + kHold;
}

bool has_healthy_peer(const Ctl& c, const std::string& id) {
  return std::any_of(c.viewers.begin(), c.viewers.end(), [&](const Viewer& v) {
    // A viewer whose loss has stopped counts as healthy only once its cap is back at max or
    // forgotten.
    return v.id != id && v.connected && !isolated(*v.out) && !c.abr.below_cap(v.id);
  });
}

bool should_escalate(const Ctl& c, const std::string& id, std::uint8_t fraction) {
  // 64 of 256 is a quarter lost, enough on a single report. Milder loss needs a second lossy
  // report in a row, or a mailbox in use.
  if (fraction >= kEscalateFraction) return true;
  if (const Viewer* v = c.find(id); v && v->out->mailbox_in_use.load(std::memory_order_relaxed)) return true;
  return c.abr.loss_streak(id) > 1;
}

void on_pli(Ctl& c, const std::string& id) {
  if (c.keyframes.ask(c.now, id)) force_keyframe(c, id);
}

void request_keyframe(Ctl& c) {
  if (c.keyframes.ask(c.now)) force_keyframe(c, {});
}

void force_keyframe(Ctl& c, std::string_view pli_from) {
  switch (c.out.force_idr()) {
    case Idr::NoPipeline: return;
    case Idr::Refused:
      if (!pli_from.empty()) TLOG_INFO(kLog, "pli from {}; encoder rides its own gop", base::escape_controls(pli_from));
      return;
    case Idr::Forced: break;
  }
  // Reached only when a key frame was really forced, so a refusal does not count towards the
  // spacing.
  c.keyframes.forced(c.now);
  if (!pli_from.empty()) c.out.obs("pli", "pli:idr", fmt::format("forced idr for {}", pli_from));
}

// Restores full service but leaves the viewer's cap in the book, so the encoder can come down for
// it instead.
bool clear_isolation(Ctl& c, const std::string& id) {
  const Viewer* v = c.find(id);
  if (!v) return false;
  const bool kfo = v->out->keyframes_only.exchange(false, std::memory_order_relaxed);
  const bool half = v->out->half_fps.exchange(false, std::memory_order_relaxed);
  // After keyframes only, the viewer lacks the frames that later ones build on, so it needs a
  // fresh key frame. Half rate sets no such mark.
  if (kfo) v->out->need_keyframe.store(true, std::memory_order_relaxed);
  if (!kfo && !half) return false;
  {
    std::lock_guard lock(v->out->isolation_mu);
    // Without a last change there is no hold, and the viewer can be stepped down again at once.
    v->out->last_isolation_change.reset();
  }
  c.out.isolated(id, 0);
  return true;
}

// Moves a viewer at most one step per 12 seconds. With layers the way down is half rate, then
// keyframes only, and the way up is the reverse; without layers half rate is skipped. The flags
// change under isolation_mu, while events and key frame requests follow after it is released.
std::uint8_t isolation_step(Ctl& c, const std::string& id, bool escalate) {
  const Viewer* v = c.find(id);
  if (!v) return 5;
  auto& o = *v->out;
  // A viewer that chose its rate leaves no half-rate step to the host.
  const bool layered = c.layered && o.view_mode.load(std::memory_order_relaxed) == video_out::ViewMode::Auto;
  std::uint8_t r = 5;
  {
    std::lock_guard lock(o.isolation_mu);
    if (o.last_isolation_change && c.now - *o.last_isolation_change < kHold) return 4;
    if (escalate) {
      // Already at the bottom: the time of the last change is not renewed, so continuing loss does
      // not extend the hold on recovery.
      if (o.keyframes_only.load(std::memory_order_relaxed)) return 5;
      o.last_isolation_change = c.now;
      if (layered && !o.half_fps.load(std::memory_order_relaxed)) {
        o.half_fps.store(true, std::memory_order_relaxed);
        r = 1;
      } else {
        o.keyframes_only.store(true, std::memory_order_relaxed);
        o.half_fps.store(false, std::memory_order_relaxed);
        o.need_keyframe.store(false, std::memory_order_relaxed);
        r = 0;
      }
    } else if (o.keyframes_only.load(std::memory_order_relaxed)) {
      o.keyframes_only.store(false, std::memory_order_relaxed);
      o.half_fps.store(layered, std::memory_order_relaxed);
      o.need_keyframe.store(true, std::memory_order_relaxed);
      o.last_isolation_change = c.now;
      r = 2;
    } else if (o.half_fps.load(std::memory_order_relaxed)) {
      o.half_fps.store(false, std::memory_order_relaxed);
      o.last_isolation_change = c.now;
      r = 3;
    }
  }
  switch (r) {
    case 0:
      // Asks for a key frame now, since the viewer would otherwise see nothing new until the
      // encoder's next one.
      on_pli(c, id);
      c.out.log(fmt::format("rede de {}: só keyframes", id));
      c.out.isolated(id, 1);
      c.out.obs("isolate", "isolate:on", id);
      break;
    case 1:
      c.out.log(fmt::format("rede de {}: metade do fps", id));
      c.out.obs("isolate", "isolate:half", id);
      break;
    case 2:
      // The old cap would otherwise pull the encoder down once nobody is isolated, and keep this
      // viewer from counting as healthy.
      c.abr.forget(id);
      on_pli(c, id);
      c.out.log(fmt::format("rede de {}: recuperou", id));
      c.out.isolated(id, 0);
      c.out.obs("isolate", "isolate:off", id);
      break;
    case 3:
      c.abr.forget(id);
      c.out.log(fmt::format("rede de {}: fps cheio", id));
      c.out.obs("isolate", "isolate:full", id);
      break;
    default: break;
  }
  return r;
}

void apply_rtcp(Ctl& c, const Hint& hint) {
  const Viewer* v = c.find(hint.viewer);
  if (!v || !v->connected) return;
  switch (hint.kind) {
    case Hint::Kind::Remb: return;
    case Hint::Kind::Pli:
      // A forced key frame costs every viewer of the shared encoder, so an isolated viewer's
      // picture-loss reports do not trigger one.
      if (!isolated(*v->out)) on_pli(c, hint.viewer);
      return;
    case Hint::Kind::Loss: break;
  }
  const std::uint8_t f = hint.fraction;
  TLOG_DEBUG(kLog, "loss {} from {}", f, base::escape_controls(hint.viewer));
  // Booked before any decision, because should_escalate counts this report in the streak.
  c.abr.note_loss(hint.viewer, f);
  if (f <= abr::kCleanFraction) {
    isolation_step(c, hint.viewer, false);
    if (any_connected_isolated(c)) {
      jump_to_max(c);
    } else {
      move_target(c);
    }
    return;
  }
  if (has_healthy_peer(c, hint.viewer)) {
    if (should_escalate(c, hint.viewer, f)) {
      const std::uint8_t r = isolation_step(c, hint.viewer, true);
      // Results 4 and 5 mean that no step was taken, so the encoder stays where it is.
      if (r == 0 || r == 1) jump_to_max(c);
    }
    // With a healthy peer the target is not cut here, even if no step was taken. The cap stays
    // booked, and a later move_target may follow it.
    return;
  }
  // Nobody is healthy: isolating would help no one, so the whole live
  // comes down instead.
  std::vector<std::string> released;
  for (const Viewer& o : c.viewers) {
    if (isolated(*o.out) && clear_isolation(c, o.id)) released.push_back(o.id);
  }
  // One request serves all released viewers, since they share the encoder.
  if (!released.empty()) on_pli(c, released.front());
  move_target(c);
}

void sync_delivery(Ctl& c) {
  retry_held_rate(c);
  for (const Viewer& v : c.viewers) {
    if (v.connected) continue;
    // A departed viewer's cap would still count in the target, so it goes before any rate is
    // chosen.
    c.abr.forget(v.id);
    clear_isolation(c, v.id);
  }
  if (any_connected_isolated(c)) {
    std::vector<std::string> released;
    for (const Viewer& v : c.viewers) {
      // Asked afresh for each viewer, because a release can change the answer: if two isolated
      // viewers have no cap below max, releasing the first makes it a healthy peer, and the second
      // stays isolated.
      if (v.connected && isolated(*v.out) && !has_healthy_peer(c, v.id) && clear_isolation(c, v.id)) {
        released.push_back(v.id);
      }
    }
    if (!released.empty()) on_pli(c, released.front());
  }
  if (any_connected_isolated(c)) {
    jump_to_max(c);
    return;
  }
  for (const Viewer& v : c.viewers) {
    // There is no new report here, so the fraction is 0 and only the streak or a mailbox in use
    // can escalate.
    if (v.connected && c.abr.below_cap(v.id) && has_healthy_peer(c, v.id) && should_escalate(c, v.id, 0)) {
      isolation_step(c, v.id, true);
    }
  }
  if (any_connected_isolated(c)) {
    jump_to_max(c);
    return;
  }
  move_target(c);
}

void retarget_bitrate(Ctl& c, std::uint32_t kbps, bool allow_respawn) {
  const std::uint32_t old = c.kbps;
  // Stored even if the encoder then refuses; the gap between this and encoder_kbps is what
  // retry_held_rate looks for.
  c.kbps = kbps;
  bool changed = false;
  if (kbps != old && c.live && !c.restart_pending && c.out.has_pipeline() &&
      c.out.set_encoder_kbps(std::max(kbps, kMinEncoderKbps))) {
    changed = true;
    c.encoder_kbps = kbps;
    c.abr.applied = kbps;
    c.abr.target_kbps = kbps;
  }
  const char* suffix = changed ? " retarget" : allow_respawn ? "" : " hold encoder";
  c.out.log(fmt::format("abr {} → {} kbps (cap {}){}", old, kbps, c.abr.max, suffix));
  c.out.bitrate(kbps, c.abr.max);
  if (kbps != old) {
    const char* word = changed ? "retarget" : allow_respawn ? "respawn" : "hold";
    c.out.obs("abr", "abr", fmt::format("{}k -> {}k cap={}k viewers={} {}", old, kbps, c.abr.max, c.connected(), word));
  }
  if (allow_respawn && !changed && c.live) {
    if (c.restart_pending) {
      // With a restart already pending, the rate is parked instead of starting another pipeline.
      c.parked_kbps = kbps;
    } else {
      c.out.start_pipeline();
    }
  }
}

}  // namespace tavro::rtc::engine::bitrate
