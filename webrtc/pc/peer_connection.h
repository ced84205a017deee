// A peer connection: the sans-I/O core (core.h) driven on an Asio executor
// over one shared UDP mux (the host's) or private sockets of its own (a
// viewer's, IPv4 and IPv6), with the RTP session (media/session.h) of its
// tracks.
//
// Every method may be called from any thread or task; one mutex guards the
// core and is never held across a wait, nor while the RTP session runs (the
// session sends through this connection, which takes that mutex). Callbacks
// run on the connection's strand, in the order of the events, outside the
// mutex; they must not block. Releasing the last reference closes the
// connection; no callback starts after that.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "webrtc/media/session.h"
#include "webrtc/media/track.h"
#include "webrtc/pc/core.h"
#include "webrtc/pc/types.h"
#include "webrtc/rtp/rtcp.h"

namespace tavro::webrtc::pc {

class Api;

class PeerConnection {
 public:
  struct Impl;

  // Made by Api::new_peer_connection.
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  base::Result<SessionDescription> create_offer();
  base::Result<SessionDescription> create_answer();
  // The first local description starts ICE gathering.
  base::Result<void> set_local_description(const SessionDescription& d);
  base::Result<void> set_remote_description(const SessionDescription& d);
  // With the candidates gathered so far.
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  base::Result<void> add_ice_candidate(const IceCandidateInit& c);

  // Sends the track: an m-line of its own on the offerer (send-only), the
  // next offered m-line of its kind on an answerer. The sender starts
  // writing once the offer/answer exchange placed it.
  base::Result<std::shared_ptr<media::RtpSender>> add_track(std::shared_ptr<media::TrackLocal> track);
  // Stops sending (the m-line goes inactive at the next negotiation).
  base::Result<void> remove_track(const std::shared_ptr<media::RtpSender>& sender);
  std::vector<TransceiverInfo> transceivers() const;

  void on_peer_connection_state_change(std::function<void(PeerConnectionState)> f);
  void on_ice_connection_state_change(std::function<void(IceConnectionState)> f);
  // Each gathered local candidate, then nullopt when gathering is complete.
  void on_ice_candidate(std::function<void(std::optional<IceCandidate>)> f);
  // A remote track, on the first packet of its stream.
  void on_track(media::TrackHandler f);
  // Completes once gathering is complete, or the connection closed.
  boost::asio::awaitable<void> gathering_complete();

  // One compound RTCP packet from the application (a PLI, say).
  base::Result<void> write_rtcp(std::span<const rtcp::Packet> compound);

  PeerConnectionState connection_state() const;
  IceConnectionState ice_connection_state() const;
  IceGatheringState ice_gathering_state() const;
  SignalingState signaling_state() const;
  // Candidates, candidate pairs, the transport and the RTP streams.
  StatsReport get_stats() const;

  // Whether the remote end is there now: a consent check goes out at once
  // on the selected pair (none without one); heard_since(mark) turns true
  // once the remote end is heard from after it in a way only it can: an
  // answer to this or a later check, a check of its own that carries our
  // ICE password, or media that authenticates.
  std::uint64_t probe();
  bool heard_since(std::uint64_t mark) const;

  // Sends close_notify, stops ICE, ends the tracks and releases the sockets.
  // Idempotent.
  void close();

  boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavro::webrtc::pc
