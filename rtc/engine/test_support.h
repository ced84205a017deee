// A LiveOps double for the engine's tests: a transport that opens at once
// on loopback terms, no viewers or pipelines, and a record of what the run
// loop asked for.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rtc/engine/ops.h"

namespace tavro::rtc::engine::testing {

// Two kinds of data meet in this record under one mutex: what FakeOps notes as the loop calls it,
// and answers a test sets beforehand, such as the viewers, the progress or an error text. FakeOps
// shares ownership of the record, so a test that keeps its own pointer can still read it once the
// double is gone. The double's coroutines await nothing, so each runs to its end in one go. The
// mutex is not recursive: get, add and count lock it themselves and must not be called with it
// held.
struct OpsRecord {
  std::mutex mu;
  std::vector<std::string> calls;  // in order: "open_transport", "start_pipeline", ...
  std::vector<media::targets::CaptureTarget> switched;
  std::vector<std::uint32_t> retargets;
  // Hints, like ICE restarts and dead-encoder restarts, leave no entry in calls; tests look for
  // them in their own fields.
  std::size_t rtcp_hints = 0;
  std::vector<std::pair<std::string, std::string>> restarts;  // (viewer, reason)
  std::vector<bool> dead_encoder_restarts;                    // no_frames flags
  std::size_t connected = 0;                                  // what connected_viewers() reports
  std::optional<PipelineProgress> progress;
  // Becomes the context of the error restart_ice returns; while unset, restarts succeed.
  std::optional<std::string> restart_error;
  // What set_aside_viewers hands back, and the viewer whose offer fails.
  std::vector<std::pair<std::string, std::optional<std::string>>> viewers;
  std::optional<std::string> offer_error;
  // A viewer restart put off until then; made (and gone) once the loop
  // calls for the due ones at or after it.
  std::optional<Clock::time_point> restarts_at;

  // Returns a copy made before the lock is released, so the caller holds no reference into data
  // another thread may change.
  template <class T>
  T get(T OpsRecord::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }

  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Matches whole entries, not prefixes: "pipeline" does not count "pipeline 1280x720@30 ...", and
  // entries that carry arguments need their full text.
  std::size_t count(std::string_view c) {
    std::lock_guard lock(mu);
    return std::count(calls.begin(), calls.end(), c);
  }
};

class FakeOps : public LiveOps {
 public:
  // The error is fixed for the double's lifetime: given one, each open fails and has_transport()
  // stays false.
  explicit FakeOps(std::shared_ptr<OpsRecord> rec, std::optional<std::string> open_error = std::nullopt,
                   std::uint8_t nat = 0)
      : rec_(std::move(rec)), open_error_(std::move(open_error)), nat_(nat) {}

  asio::awaitable<base::Result<void>> open_transport(Session&, EngineCtx&, media::VideoCodec, bool) override {
    rec_->add("open_transport");
    if (open_error_) co_return std::unexpected(base::Error(*open_error_));
    open_ = true;
    co_return base::Result<void>{};
  }
  bool has_transport() const override { return open_; }
  std::string transport_diag() const override { return open_ ? "udp=50000 nat=test" : ""; }
  std::uint8_t nat_class() const override { return nat_; }
  asio::awaitable<void> release_transport() override {
    rec_->add("release_transport");
    open_ = false;
    co_return;
  }
  // Leaves two entries per start: a bare one for count(), and one with the settings in force, so
  // 1280, 720, 30 and 2500 give "pipeline 1280x720@30 2500k" followed by the codec's name.
  asio::awaitable<void> start_pipeline(Session& s, EngineCtx&) override {
    s.raise_pipeline_generation();
    rec_->add("start_pipeline");
    rec_->add(fmt::format("pipeline {}x{}@{} {}k {}", s.width, s.height, s.fps, s.kbps,
                          media::probe::display_name(s.codec)));
    co_return;
  }
  asio::awaitable<base::Result<void>> rebuild_apis(media::VideoCodec codec, bool main_first) override {
    rec_->add(fmt::format("rebuild_apis {} {}", media::probe::display_name(codec), main_first));
    co_return base::Result<void>{};
  }
  // The list is copied, not taken, so a second call hands back the same viewers unless the test
  // changes it.
  asio::awaitable<std::vector<std::pair<std::string, std::optional<std::string>>>> set_aside_viewers(
      Session&) override {
    rec_->add("set_aside_viewers");
    co_return rec_->get(&OpsRecord::viewers);
  }
  // These two show in the event stream too, so that tests see them among
  // the events.
  asio::awaitable<void> refresh_candidates(Session&, EngineCtx& ctx) override {
    rec_->add("refresh_candidates");
    ctx.emit(EngineEvent::Log{"refresh_candidates"});
    co_return;
  }
  // Logged and emitted before the outcome is decided, so a failed offer shows up too. Without a
  // client the text ends in a dash, as in "offer_viewer v1 -".
  asio::awaitable<base::Result<void>> offer_viewer(Session&, EngineCtx& ctx, const std::string& id,
                                                   std::optional<std::string> client) override {
    const std::string call = fmt::format("offer_viewer {} {}", id, client.value_or("-"));
    rec_->add(call);
    ctx.emit(EngineEvent::Log{call});
    // An unset offer_error equals no id, so then each offer succeeds.
    if (rec_->get(&OpsRecord::offer_error) == id) co_return std::unexpected(base::Error("signaling closed"));
    co_return base::Result<void>{};
  }
  asio::awaitable<void> stop_pipeline(Session&) override {
    rec_->add("stop_pipeline");
    co_return;
  }
  asio::awaitable<void> switch_capture(Session&, EngineCtx&, media::targets::CaptureTarget t) override {
    {
      // The inner block frees the mutex before add() locks it again. The target is stored first,
      // so whoever sees the "switch_capture" entry also finds its target.
      std::lock_guard lock(rec_->mu);
      rec_->switched.push_back(t);
    }
    rec_->add("switch_capture");
    co_return;
  }
  asio::awaitable<void> start_audio(Session&, EngineCtx&) override {
    rec_->add("start_audio");
    co_return;
  }
  void stop_audio(Session&) override { rec_->add("stop_audio"); }
  asio::awaitable<void> close_all_viewers(Session&) override {
    rec_->add("close_all_viewers");
    co_return;
  }
  asio::awaitable<void> retarget_bitrate(Session&, EngineCtx&, std::uint32_t kbps, bool) override {
    {
      std::lock_guard lock(rec_->mu);
      rec_->retargets.push_back(kbps);
    }
    rec_->add("retarget_bitrate");
    co_return;
  }
  std::size_t connected_viewers() const override { return rec_->get(&OpsRecord::connected); }
  asio::awaitable<std::string> ice_snapshot(const std::string& viewer) override {
    rec_->add("ice_snapshot");
    co_return "snap:" + viewer;
  }
  // Asks for a key frame as the product's operations do, through the
  // live's spacing; "keyframe" when one is forced at once.
  void viewer_connected(Session& s, EngineCtx&, const std::string& viewer) override {
    rec_->add("viewer_connected " + viewer);
    // When ask() says no, only the "viewer_connected" entry is left.
    if (s.keyframes.ask(s.clock().now())) {
      s.keyframes.forced(s.clock().now());
      rec_->add("keyframe");
    }
  }
  // Forces without asking first, yet still reports the time to the live's key-frame spacing.
  void serve_keyframe(Session& s, EngineCtx&, const std::string& pli_from) override {
    s.keyframes.forced(s.clock().now());
    rec_->add("serve_keyframe " + pli_from);
  }
  // The attempt is recorded even when it is set to fail; the error text is copied out under the
  // same lock.
  asio::awaitable<base::Result<void>> restart_ice(Session&, EngineCtx&, const std::string& viewer,
                                                  const std::string& reason) override {
    std::optional<std::string> err;
    {
      std::lock_guard lock(rec_->mu);
      rec_->restarts.emplace_back(viewer, reason);
      err = rec_->restart_error;
    }
    if (err) co_return std::unexpected(base::Error("no offer").context(*err));
    co_return base::Result<void>{};
  }
  std::optional<time_point> viewer_restarts_at() const override { return rec_->get(&OpsRecord::restarts_at); }
  asio::awaitable<void> restart_due_viewers(Session& s, EngineCtx&) override {
    {
      std::lock_guard lock(rec_->mu);
      // Due is judged by the session's clock, and the exact moment counts as due. An early call
      // returns without an entry, so the entries count restarts made, not polls.
      if (!rec_->restarts_at || s.clock().now() < *rec_->restarts_at) co_return;
      // Clearing the time makes the restart happen once and stops viewer_restarts_at() from
      // reporting a moment already past.
      rec_->restarts_at.reset();
    }
    rec_->add("restart_due_viewers");
  }
  asio::awaitable<void> encoder_started(Session&, EngineCtx&, std::shared_ptr<EncoderStarted>) override {
    rec_->add("encoder_started");
    co_return;
  }
  asio::awaitable<void> discard_encoder(std::shared_ptr<EncoderStarted>) override {
    rec_->add("discard_encoder");
    co_return;
  }
  asio::awaitable<void> restart_dead_encoder(Session&, EngineCtx&, bool no_frames) override {
    // The lock can span the whole body because nothing here suspends or calls add().
    std::lock_guard lock(rec_->mu);
    rec_->dead_encoder_restarts.push_back(no_frames);
    co_return;
  }
  std::optional<PipelineProgress> pipeline_progress() const override { return rec_->get(&OpsRecord::progress); }
  std::optional<std::string> pipeline_label() const override { return std::string("vtenc_h264 H.264"); }
  // Decided by prefix alone: "encode_key:sps:1" gives true, "encode_key:1" gives false.
  bool keyframe_needs_cpu(const std::string& code) const override { return code.starts_with("encode_key:sps:"); }
  void clear_half_rate() override { rec_->add("clear_half_rate"); }
  asio::awaitable<void> apply_rtcp(Session&, EngineCtx&, peer::RtcpHint) override {
    std::lock_guard lock(rec_->mu);
    ++rec_->rtcp_hints;
    co_return;
  }

 private:
  std::shared_ptr<OpsRecord> rec_;
  std::optional<std::string> open_error_;
  std::uint8_t nat_;
  // Kept outside the record and its mutex, so has_transport() and transport_diag() must not run
  // concurrently with an open or a release.
  bool open_ = false;
};

}  // namespace tavro::rtc::engine::testing
