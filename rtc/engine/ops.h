// What the run loop asks of the rest of the engine: the live's transport,
// the viewer peers, the capture and encoder pipelines, the bitrate control
// and the system-audio pump. The run loop owns the order of things (which
// command or event leads to which step); an implementation of LiveOps owns
// the state behind each step.
//
// The defaults describe a live without transport, viewers, pipelines or
// audio, so that the loop runs on its own and tests override only what
// they exercise.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "core/protocol.h"
#include "rtc/engine/ctx.h"
#include "rtc/engine/session.h"

namespace tavro::rtc::engine {

// NAT class of a transport whose STUN probe got no answer through the
// shared socket: the live is reachable on the LAN only.
inline constexpr std::uint8_t kNatNoStun = 3;

// What the live's WebRTC API objects, and so every offer, carry.
struct Offered {
  media::VideoCodec codec = media::VideoCodec::H264;
  bool main_first = true;  // hardware H.264: Main profile first
};

struct PipelineProgress {
  std::uint64_t frames = 0;
  float speed = 0;  // achieved frame rate over the configured one; 0 unknown
};

class LiveOps {
 public:
  using time_point = Clock::time_point;

  virtual ~LiveOps() = default;

  // --- transport of the live ---
  // Opens the live's transport and keeps it; the error text becomes Error.
  virtual asio::awaitable<base::Result<void>> open_transport(Session&, EngineCtx&, media::VideoCodec,
                                                             bool /*main_first*/) {
    co_return std::unexpected(base::Error("no transport"));
  }
  virtual bool has_transport() const { return false; }
  // The one-line diagnosis; empty without a transport or a line.
  virtual std::string transport_diag() const { return {}; }
  virtual std::uint8_t nat_class() const { return kNatNoStun; }
  virtual std::optional<time_point> transport_refresh_at() const { return std::nullopt; }
  // The refresh deadline has passed: re-probe, or renew the port mapping
  // (bounded by 2 s, next attempt 300 s later).
  virtual asio::awaitable<void> refresh_transport(Session&) { co_return; }
  virtual asio::awaitable<void> release_transport() { co_return; }
  // New WebRTC API objects for a codec change.
  virtual asio::awaitable<base::Result<void>> rebuild_apis(media::VideoCodec, bool /*main_first*/) {
    co_return base::Result<void>{};
  }

  // --- viewers ---
  // Forgets per-live viewer bookkeeping (ICE restarts, IPv6 path toggles).
  virtual void begin_session() {}
  virtual std::size_t connected_viewers() const { return 0; }
  virtual std::size_t viewer_count() const { return 0; }
  // Closes and removes every viewer and publishes the empty track lists.
  virtual asio::awaitable<void> close_all_viewers(Session&) { co_return; }
  // Before a (re)join: viewers that are not connected are closed and
  // removed, each announced with PeerLeft, then Viewers.
  virtual asio::awaitable<void> drop_unconnected_viewers(Session&, EngineCtx&) { co_return; }
  // A codec change, first step: every viewer's connection is closed and
  // removed, one after the other, and the track lists republished; the
  // viewers' ids and client texts come back in map order.
  virtual asio::awaitable<std::vector<std::pair<std::string, std::optional<std::string>>>> set_aside_viewers(
      Session&) {
    co_return std::vector<std::pair<std::string, std::optional<std::string>>>{};
  }
  // Then the candidates refreshed once for all the offers that follow: a
  // port mapping can take seconds, and Stop and Kick wait for the road.
  virtual asio::awaitable<void> refresh_candidates(Session&, EngineCtx&) { co_return; }
  // Then, for each: a new peer connection and offer on those candidates,
  // the client text kept. On failure nothing of the viewer is kept.
  virtual asio::awaitable<base::Result<void>> offer_viewer(Session&, EngineCtx&, const std::string& /*viewer*/,
                                                           std::optional<std::string> /*client*/) {
    co_return base::Result<void>{};
  }
  virtual void reset_video_timelines() {}
  virtual void clear_half_rate() {}
  // The welcome's viewer list: viewers the server no longer lists go,
  // listed ones are added.
  virtual asio::awaitable<base::Result<void>> welcome_viewers(Session&, EngineCtx&,
                                                              const core::protocol::ServerMsg::Welcome&) {
    co_return base::Result<void>{};
  }
  // peer_joined, peer_left, answer, ice, ice_need and view.
  virtual asio::awaitable<base::Result<void>> viewer_message(Session&, EngineCtx&, core::protocol::ServerMsg) {
    co_return base::Result<void>{};
  }
  // Empty for an unknown viewer.
  virtual asio::awaitable<std::string> ice_snapshot(const std::string& /*viewer*/) { co_return std::string(); }
  virtual void viewer_connected(Session&, EngineCtx&, const std::string& /*viewer*/) {}
  virtual asio::awaitable<base::Result<void>> restart_ice(Session&, EngineCtx&, const std::string& /*viewer*/,
                                                          const std::string& /*reason*/) {
    co_return base::Result<void>{};
  }
  // A join that repeated a viewer's client text has that viewer's older
  // connection checked: when the next check ends; then the connections
  // that did not answer are replaced (PeerLeft, then Viewers).
  virtual std::optional<time_point> viewer_checks_at() const { return std::nullopt; }
  virtual asio::awaitable<void> settle_viewer_checks(Session&, EngineCtx&) { co_return; }
  // A viewer whose answer was refused inside its restart cooldown is
  // offered again when the cooldown ends: when the next of those is due;
  // then the ones due are made.
  virtual std::optional<time_point> viewer_restarts_at() const { return std::nullopt; }
  virtual asio::awaitable<void> restart_due_viewers(Session&, EngineCtx&) { co_return; }

  // --- capture and encoder ---
  virtual asio::awaitable<void> start_pipeline(Session&, EngineCtx&) { co_return; }
  virtual asio::awaitable<void> stop_pipeline(Session&) { co_return; }
  // A source picked while live: the capture starts anew on it, unless it is
  // the display the running pipeline captures.
  virtual asio::awaitable<void> switch_capture(Session&, EngineCtx&, media::targets::CaptureTarget) { co_return; }
  // A pipeline of the current generation has started: install it.
  virtual asio::awaitable<void> encoder_started(Session&, EngineCtx&, std::shared_ptr<EncoderStarted>) { co_return; }
  // A pipeline of an older generation has started: shut it down.
  virtual asio::awaitable<void> discard_encoder(std::shared_ptr<EncoderStarted>) { co_return; }
  virtual std::string describe_with_encoder(Session&, const std::string& /*kind*/, const std::string& detail) {
    return detail;
  }
  virtual asio::awaitable<void> restart_dead_encoder(Session&, EngineCtx&, bool /*no_frames*/) { co_return; }
  virtual std::optional<PipelineProgress> pipeline_progress() const { return std::nullopt; }
  // "element codec" of the installed pipeline.
  virtual std::optional<std::string> pipeline_label() const { return std::nullopt; }
  virtual bool keyframe_needs_cpu(const std::string& /*code*/) const { return false; }
  // A key frame request that waited out the spacing (`pli_from`: the viewer
  // whose picture-loss report asked, or empty).
  virtual void serve_keyframe(Session&, EngineCtx&, const std::string& /*pli_from*/) {}

  // --- system audio ---
  virtual asio::awaitable<void> start_audio(Session&, EngineCtx&) { co_return; }
  virtual void stop_audio(Session&) {}

  // --- bitrate ---
  // Ceiling, target and applied bitrate all `ceiling`, no history; the
  // session's kbps follows.
  virtual void reset_abr(Session& s, std::uint32_t ceiling) {
    abr_ceiling_ = ceiling;
    s.kbps = ceiling;
  }
  virtual std::uint32_t abr_ceiling() const { return abr_ceiling_; }
  virtual asio::awaitable<void> retarget_bitrate(Session&, EngineCtx&, std::uint32_t /*kbps*/,
                                                 bool /*allow_restart*/) {
    co_return;
  }
  virtual asio::awaitable<void> apply_rtcp(Session&, EngineCtx&, peer::RtcpHint) { co_return; }
  virtual asio::awaitable<void> sync_delivery(Session&, EngineCtx&) { co_return; }
  // When the held bitrate move is due; none when nothing is held.
  virtual std::optional<time_point> bitrate_hold_at(const Session&) const { return std::nullopt; }

 private:
  std::uint32_t abr_ceiling_ = 10000;
};

}  // namespace tavro::rtc::engine
