// A peer connection: the sans-I/O core (core.h) driven on an Asio executor
// over one shared UDP mux (the host's) or private sockets of its own (a
// viewer's, IPv4 and IPv6).
//
// Every method may be called from any thread or task; one mutex guards the
// core and is never held across a wait. Callbacks run on the connection's
// strand, in the order of the events, outside that mutex; they must not
// block. Releasing the last reference closes the connection; no callback
// starts after that.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "webrtc/pc/core.h"
#include "webrtc/pc/media_handler.h"
#include "webrtc/pc/types.h"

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

  // A local track in an m-line of its own (offerer) or in the next offered
  // m-line of its kind (answerer). The RTP layer binds the sender it
  // returns (SSRC, mid) to the track's writer.
  base::Result<SenderInfo> add_track(sdp::MediaKind kind, std::string track_id, std::string stream_id);
  base::Result<void> remove_track(const std::string& track_id);
  std::vector<TransceiverInfo> transceivers() const;

  void on_peer_connection_state_change(std::function<void(PeerConnectionState)> f);
  void on_ice_connection_state_change(std::function<void(IceConnectionState)> f);
  // Each gathered local candidate, then nullopt when gathering is complete.
  void on_ice_candidate(std::function<void(std::optional<IceCandidate>)> f);
  // Completes once gathering is complete, or the connection closed.
  boost::asio::awaitable<void> gathering_complete();

  PeerConnectionState connection_state() const;
  IceConnectionState ice_connection_state() const;
  IceGatheringState ice_gathering_state() const;
  SignalingState signaling_state() const;
  StatsReport get_stats() const;

  // Sends close_notify, stops ICE and releases the sockets. Idempotent.
  void close();

  // Exclusive access to the RTP layer and the writer, for code outside the
  // MediaHandler calls (a track written from another task). Holds the
  // connection's lock while it lives: keep it short, never across a wait.
  class MediaAccess {
   public:
    MediaAccess(MediaAccess&&) noexcept = default;
    ~MediaAccess();
    MediaHandler* handler() const;
    MediaWriter& writer() const;
    Instant now() const { return now_; }

   private:
    friend class PeerConnection;
    MediaAccess(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
    std::unique_lock<std::mutex> lock_;
    Instant now_;
  };
  MediaAccess media();

  boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavro::webrtc::pc
