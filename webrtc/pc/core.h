// The peer-connection core, sans I/O: the JSEP state (transceivers, local and
// remote descriptions), the ICE agent, the DTLS endpoint and the SRTP
// session of one peer connection, tied together.
//
// The driver (PeerConnection) feeds it received datagrams and the time, and
// polls it for datagrams to send, events and its next deadline, exactly as
// it does each part alone. Plain RTP and RTCP leave the core as events and
// enter it through protect_rtp / protect_rtcp, which is the seam where the
// RTP layer (sessions, interceptors, tracks) plugs in.
//
// Datagrams are told apart by their first byte (RFC 7983): STUN goes to the
// ICE agent, DTLS to the endpoint, SRTP and SRTCP to the SRTP session. Only
// STUN is taken from any address; everything else must come from the
// remote address of a pair that passed a connectivity check.
//
// Not thread-safe: the driver holds one lock around it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/net.h"
#include "base/ring.h"
#include "webrtc/dtls/certificate.h"
#include "webrtc/dtls/endpoint.h"
#include "webrtc/ice/agent.h"
#include "webrtc/pc/types.h"
#include "webrtc/sdp/jsep.h"
#include "webrtc/srtp/session.h"

namespace tavro::webrtc::pc {

struct CoreConfig {
  dtls::Certificate certificate;
  sdp::Capabilities capabilities;
  // The role, credentials and families are the core's to set; the rest
  // (timers, caps) is kept.
  ice::AgentConfig ice;
  dtls::Config dtls;
  ice::Random random = ice::system_random();
  std::vector<base::SocketAddr> stun_servers;
  // Gathering waits for release_gathering() (STUN server names still being
  // resolved).
  bool defer_gathering = false;
};

// Events, in the order they happened.
struct LocalCandidateEvent {
  IceCandidate candidate;
};
struct GatheringCompleteEvent {};
struct IceStateEvent {
  IceConnectionState state;
};
struct StateEvent {
  PeerConnectionState state;
};
// The driver routes the selected remote address's datagrams to this core.
struct SelectedPairEvent {
  std::optional<ice::SelectedPair> pair;
};
// An offer/answer exchange completed: the m-lines the RTP layer serves.
struct NegotiatedEvent {
  std::vector<sdp::NegotiatedSection> sections;
};
// Decrypted packets from the peer.
struct RtpEvent {
  base::Bytes packet;
};
struct RtcpEvent {
  base::Bytes packet;
};
using Event = std::variant<LocalCandidateEvent, GatheringCompleteEvent, IceStateEvent, StateEvent,
                           SelectedPairEvent, NegotiatedEvent, RtpEvent, RtcpEvent>;

struct Transmit {
  base::SocketAddr local;  // the base to send from
  base::SocketAddr destination;
  std::vector<std::uint8_t> bytes;
};

// Where a protected packet goes and how long it is.
struct Outbound {
  base::SocketAddr local;
  base::SocketAddr destination;
  std::size_t size = 0;
};

// A local track as an m-line carries it.
struct SenderInfo {
  std::string mid;  // empty until the track is placed in an m-line
  sdp::MediaKind kind = sdp::MediaKind::Video;
  std::string track_id;
  std::string stream_id;
  std::uint32_t ssrc = 0;
};

struct TransceiverInfo {
  std::string mid;
  sdp::MediaKind kind = sdp::MediaKind::Video;
  sdp::Direction direction = sdp::Direction::Inactive;  // negotiated, ours
  std::optional<SenderInfo> sender;
  std::vector<sdp::Codec> codecs;  // negotiated
  std::vector<std::uint32_t> remote_ssrcs;
};

class Core {
 public:
  static base::Result<std::unique_ptr<Core>> create(CoreConfig config);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Host addresses to gather (before set_local_description; later ones are
  // added to the running agent).
  void add_host_base(const ice::HostBase& base);

  // Adds STUN servers and lets gathering start (at once when the local
  // description is already set).
  void release_gathering(Instant now, const std::vector<base::SocketAddr>& stun_servers);

  // A local track. The offerer gives it a send-only m-line of its own; an
  // answerer puts it into the next offered m-line of its kind that can
  // take it. Fails once closed or for a track id used already.
  base::Result<SenderInfo> add_track(sdp::MediaKind kind, std::string track_id, std::string stream_id);
  // Stops sending the track (its m-line becomes inactive at the next
  // negotiation).
  base::Result<void> remove_track(const std::string& track_id);

  base::Result<SessionDescription> create_offer();
  base::Result<SessionDescription> create_answer();
  // Gathering starts with the first local description.
  base::Result<void> set_local_description(Instant now, const SessionDescription& d);
  base::Result<void> set_remote_description(Instant now, const SessionDescription& d);
  // The local description with the candidates gathered so far (and
  // a=end-of-candidates once gathering is complete).
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  // A trickled remote candidate; needs the remote description. An empty
  // candidate text marks the end of the remote candidates.
  base::Result<void> add_ice_candidate(const IceCandidateInit& c);

  // A datagram received on `local` (the socket's address) from `from`.
  void handle_datagram(Instant now, const base::SocketAddr& local, const base::SocketAddr& from,
                       std::span<const std::uint8_t> bytes);
  void handle_timeout(Instant now);
  std::optional<Instant> poll_timeout() const;
  std::optional<Transmit> poll_transmit();
  std::optional<Event> poll_event();

  // Encrypts the plain RTP (RTCP) packet held in the first `len` bytes of
  // `buf` in place; `buf` needs srtp::Session::kMaxTrailer bytes of room
  // after it. Fails before the transport is ready, without a selected
  // pair, and once closed.
  base::Result<Outbound> protect_rtp(std::span<std::uint8_t> buf, std::size_t len);
  base::Result<Outbound> protect_rtcp(std::span<std::uint8_t> buf, std::size_t len);

  // Whether the remote end is there now (ice::Agent::probe): a consent
  // check goes out at once on the selected pair; heard_since(mark) turns
  // true once the remote end answers it or a later check, or sends a check
  // with our password or SRTP/SRTCP that authenticates.
  std::uint64_t probe(Instant now);
  bool heard_since(std::uint64_t mark) const;

  // Sends close_notify, stops ICE; the state becomes closed.
  void close(Instant now);

  PeerConnectionState state() const { return state_; }
  // SRTP is up and a pair is selected: protect_rtp / protect_rtcp work.
  bool media_ready() const { return srtp_.has_value() && selected_.has_value() && !closed_; }
  // Why the connection failed (DTLS, SRTP or ICE credentials), if it did.
  const std::optional<base::Error>& failure() const { return failure_; }
  IceConnectionState ice_state() const { return ice_state_; }
  IceGatheringState gathering_state() const { return gathering_; }
  SignalingState signaling_state() const { return signaling_; }
  std::vector<TransceiverInfo> transceivers() const;
  const std::string& local_ufrag() const { return ufrag_; }
  const dtls::Certificate& certificate() const { return config_.certificate; }
  StatsReport stats() const;

 private:
  struct Transceiver {
    std::string mid;  // empty: not yet in an m-line
    sdp::MediaKind kind;
    std::optional<SenderInfo> sender;
    bool stopped = false;
    std::optional<sdp::NegotiatedSection> negotiated;
  };
  struct Counters {
    std::uint64_t packets = 0, bytes = 0;
  };

  explicit Core(CoreConfig config);
  std::uint32_t new_ssrc();
  void ensure_agent(Instant now, ice::Role role);
  void apply_remote_to_agent();
  // After an answer is set: `sections` is what sdp::negotiate made of the
  // exchange.
  base::Result<void> finish_negotiation(Instant now, std::vector<sdp::NegotiatedSection> sections);
  void drain_agent(Instant now);
  void drain_dtls(Instant now);
  void maybe_start_dtls(Instant now);
  void update_state();
  void fail(base::Error e);
  sdp::LocalTransport local_transport(bool with_candidates) const;
  base::Result<Outbound> protect(std::span<std::uint8_t> buf, std::size_t len, bool rtcp);
  void handle_srtp(Instant now, const base::SocketAddr& from, std::span<const std::uint8_t> bytes);

  CoreConfig config_;
  std::string ufrag_, pwd_, cname_;
  std::vector<ice::HostBase> bases_;
  std::unique_ptr<ice::Agent> agent_;
  bool gathering_started_ = false;
  std::optional<ice::SelectedPair> selected_;
  ice::State agent_state_ = ice::State::New;

  std::vector<Transceiver> transceivers_;
  std::uint64_t session_id_ = 0, session_version_ = 0;
  std::optional<sdp::SessionDescription> local_, remote_;
  std::optional<SdpType> local_type_, remote_type_;
  std::optional<sdp::RemoteTransport> remote_transport_;
  std::vector<std::string> pending_remote_candidates_;  // until the agent exists
  bool local_is_offerer_ = false;

  std::vector<IceCandidate> local_candidates_;
  std::unique_ptr<dtls::Endpoint> dtls_;
  std::deque<std::vector<std::uint8_t>> early_dtls_;
  std::optional<srtp::Session> srtp_;
  std::optional<base::Error> failure_;
  bool remote_closed_ = false;
  bool closed_ = false;

  PeerConnectionState state_ = PeerConnectionState::New;
  IceConnectionState ice_state_ = IceConnectionState::New;
  IceGatheringState gathering_ = IceGatheringState::New;
  SignalingState signaling_ = SignalingState::Stable;

  base::Ring<Transmit> transmits_;
  base::Ring<Event> events_;
  std::map<std::uint32_t, Counters> sent_rtp_, received_rtp_;
  Counters sent_total_, received_total_;
};

}  // namespace tavro::webrtc::pc
