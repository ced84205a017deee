/*
 * Keeps one peer connection's signaling, ICE, DTLS and SRTP in step without touching a socket or a
 * clock. Descriptions set by the caller create the agent and the DTLS endpoint; a selected pair
 * lets the handshake start, and a finished handshake yields the SRTP session. After an input
 * reaches the agent or the endpoint, drain_agent or drain_dtls moves its output into the shared
 * transmits_ and events_ queues, which the caller empties by polling. Connection state is not set
 * by the individual steps but derived in update_state from agent_state_, srtp_, failure_,
 * remote_closed_ and closed_.
 */
#include "webrtc/pc/core.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "webrtc/rtp/packet.h"
#include "webrtc/wire.h"

namespace tavro::webrtc::pc {
namespace {

constexpr std::string_view kLog = "tavro::webrtc::pc";
// Bounds the memory that DTLS datagrams can take while they wait for the endpoint to start: with
// 16 held in early_dtls_, the next one is dropped.
constexpr std::size_t kMaxEarlyDtls = 16;

using ice::random_text;

// The switch has no default label; the return after it covers a value outside the listed
// enumerators.
IceConnectionState ice_state_of(ice::State s) {
  switch (s) {
    case ice::State::New: return IceConnectionState::New;
    case ice::State::Checking: return IceConnectionState::Checking;
    case ice::State::Connected: return IceConnectionState::Connected;
    case ice::State::Disconnected: return IceConnectionState::Disconnected;
    case ice::State::Failed: return IceConnectionState::Failed;
    case ice::State::Closed: return IceConnectionState::Closed;
  }
  return IceConnectionState::New;
}

// The first m-line that is not rejected; its mid and index tag candidates.
std::optional<std::size_t> first_accepted(const sdp::SessionDescription& sd) {
  for (std::size_t i = 0; i < sd.media.size(); ++i) {
    if (!sd.media[i].rejected()) return i;
  }
  // Reached for a description with no m-lines as well as for one whose m-lines are all rejected.
  // Callers that must tell the two apart check media.empty() themselves.
  return std::nullopt;
}

std::string_view dtls_state_name(dtls::State s) {
  switch (s) {
    case dtls::State::New: return "new";
    case dtls::State::Connecting: return "connecting";
    case dtls::State::Connected: return "connected";
    case dtls::State::Failed: return "failed";
    case dtls::State::Closed: return "closed";
  }
  return "new";
}

}  // namespace

Core::Core(CoreConfig config) : config_(std::move(config)) {}
Core::~Core() = default;

base::Result<std::unique_ptr<Core>> Core::create(CoreConfig config) {
  // A caller may have cleared the default generator. It must be replaced before the draws below,
  // and ensure_agent later hands the same generator to the agent.
  if (!config.random) config.random = ice::system_random();
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Core> c(new Core(std::move(config)));
  c->ufrag_ = random_text(c->config_.random, 16);
  c->pwd_ = random_text(c->config_.random, 32);
  c->cname_ = random_text(c->config_.random, 16);
  // A positive 62-bit number, as RFC 8866 suggests for the session id.
  c->session_id_ = c->config_.random() >> 2;
  return c;
}

// Draws until the value is non-zero and differs from the SSRC of each sender held in
// transceivers_. Stopped transceivers keep their sender, so a removed track's SSRC is not handed
// out again while its transceiver exists.
std::uint32_t Core::new_ssrc() {
  for (;;) {
    auto s = static_cast<std::uint32_t>(config_.random());
    if (s == 0) continue;
    bool used = std::any_of(transceivers_.begin(), transceivers_.end(),
                            [&](const Transceiver& t) { return t.sender && t.sender->ssrc == s; });
    if (!used) return s;
  }
}

void Core::add_host_base(const ice::HostBase& base) {
  // Remembered even when the agent exists; ensure_agent replays this list into the agent when it
  // creates one. A base the agent refuses is logged and does not fail the call.
  bases_.push_back(base);
  if (agent_) {
    if (auto r = agent_->add_host_base(base); !r) {
      TLOG_DEBUG(kLog, "host base {} refused: {}", base.address, r.error());
    }
  }
}

void Core::release_gathering(Instant now, const std::vector<base::SocketAddr>& stun_servers) {
  // Works once: the flag is cleared on the next line, so a second call, or a call when gathering
  // was never deferred, ignores its servers.
  if (!config_.defer_gathering) return;
  config_.defer_gathering = false;
  config_.stun_servers.insert(config_.stun_servers.end(), stun_servers.begin(), stun_servers.end());
  // With no agent yet, nothing more is needed here: the servers are now in config_ and the flag is
  // down, so ensure_agent will add them and start gathering itself.
  if (agent_ && !gathering_started_ && !closed_) {
    for (const auto& s : config_.stun_servers) agent_->add_stun_server(s);
    agent_->start_gathering(now);
    gathering_started_ = true;
    drain_agent(now);
  }
}

base::Result<SenderInfo> Core::add_track(sdp::MediaKind kind, std::string track_id, std::string stream_id) {
  if (closed_) return std::unexpected(base::Error("add track: the peer connection is closed"));
  // A removed track still matches, because remove_track leaves its sender in place; its id
  // therefore cannot be added again while that transceiver exists.
  for (const auto& t : transceivers_) {
    if (t.sender && t.sender->track_id == track_id) {
      return std::unexpected(base::Error::msg("add track: track \"{}\" is already added", track_id));
    }
  }
  // The mid stays empty until an m-line is found. The strings are moved only here, after the
  // duplicate check has finished reading track_id.
  SenderInfo s{"", kind, std::move(track_id), std::move(stream_id), new_ssrc()};
  // An answerer sends in an offered m-line of the kind that can take it.
  if (signaling_ == SignalingState::HaveRemoteOffer && remote_) {
    for (auto& t : transceivers_) {
      // A candidate transceiver must already belong to an m-line and have no sender, so two tracks
      // never share one. Adding two video tracks against an offer with video mids "0" and "1"
      // fills "0" first, then "1".
      if (t.kind != kind || t.sender || t.stopped || t.mid.empty()) continue;
      auto it = std::find_if(remote_->media.begin(), remote_->media.end(),
                             [&](const sdp::MediaDescription& m) { return sdp::mid(m) == t.mid; });
      // The direction is the remote's own, so it must include receiving: a track placed in an
      // m-line the remote only sends on could not be delivered.
      if (it == remote_->media.end() || !sdp::receives(sdp::direction(*it, *remote_))) continue;
      s.mid = t.mid;
      t.sender = s;
      return s;
    }
  }
  // No offered m-line fits, so the track waits with an empty mid. create_offer will number it, or
  // the next remote offer may absorb it.
  transceivers_.push_back(Transceiver{"", kind, s, false, std::nullopt});
  return s;
}

base::Result<void> Core::remove_track(const std::string& track_id) {
  for (auto& t : transceivers_) {
    if (t.sender && t.sender->track_id == track_id && !t.stopped) {
      // Only the flag changes. The mid and sender stay, so the m-line keeps its place and is
      // offered as inactive. Removing the same track again finds no unstopped match and returns
      // the error below.
      t.stopped = true;
      return {};
    }
  }
  return std::unexpected(base::Error::msg("remove track: no track \"{}\"", track_id));
}

sdp::LocalTransport Core::local_transport(bool with_candidates) const {
  sdp::LocalTransport t;
  t.ice_ufrag = ufrag_;
  t.ice_pwd = pwd_;
  t.fingerprint = config_.certificate.fingerprint();
  if (with_candidates) {
    for (const auto& c : local_candidates_) t.candidates.push_back(c.candidate.to_string());
    // Tied to the gathering state at this moment, so a description created early lacks the mark;
    // local_description() adds it later.
    t.end_of_candidates = gathering_ == IceGatheringState::Complete;
  }
  return t;
}

base::Result<SessionDescription> Core::create_offer() {
  if (closed_) return std::unexpected(base::Error("create offer: the peer connection is closed"));
  // While a remote offer is pending the only way forward is an answer, so no offer is produced
  // that could not be set.
  if (signaling_ == SignalingState::HaveRemoteOffer) {
    return std::unexpected(base::Error("create offer: a remote offer is waiting for its answer"));
  }
  int next = 0;
  // Checks mids of all transceivers, including those that came from a remote offer, so the numbers
  // given out below cannot collide with mids the peer chose.
  auto taken = [&](const std::string& mid) {
    return std::any_of(transceivers_.begin(), transceivers_.end(), [&](const Transceiver& t) { return t.mid == mid; });
  };
  std::vector<sdp::SectionPlan> plans;
  for (auto& t : transceivers_) {
    // Numbers are given to unplaced transceivers only, and they stick, so a repeated create_offer
    // yields the same mids. With "0" and "2" taken, the first new transceiver gets "1"; the next
    // one steps over "1" and "2" and gets "3".
    if (t.mid.empty()) {
      while (taken(std::to_string(next))) ++next;
      t.mid = std::to_string(next);
      if (t.sender) t.sender->mid = t.mid;
    }
    sdp::SectionPlan p;
    p.kind = t.kind;
    p.mid = t.mid;
    // A transceiver without a sender or with a stopped one still yields a section, as inactive, so
    // its m-line does not vanish from the offer.
    bool sending = t.sender && !t.stopped;
    p.direction = sending ? sdp::Direction::SendOnly : sdp::Direction::Inactive;
    if (sending) p.sender = sdp::LocalSender{t.sender->stream_id, t.sender->track_id, t.sender->ssrc, cname_};
    plans.push_back(std::move(p));
  }
  sdp::Origin origin;
  origin.session_id = std::to_string(session_id_);
  // Counts created descriptions, offers and answers together, whether or not they are ever set;
  // the first carries version 1. The session id beside it stays fixed for the life of the
  // connection.
  origin.session_version = ++session_version_;
  auto sd = sdp::create_offer(origin, local_transport(true), config_.capabilities, plans);
  return SessionDescription{SdpType::Offer, sd.to_string()};
}

base::Result<SessionDescription> Core::create_answer() {
  if (closed_) return std::unexpected(base::Error("create answer: the peer connection is closed"));
  if (signaling_ != SignalingState::HaveRemoteOffer || !remote_) {
    return std::unexpected(base::Error("create answer: there is no remote offer to answer"));
  }
  sdp::AnswerOptions opts;
  for (const auto& t : transceivers_) {
    // Tracks with no mid have no place in this offer and are left out; they stay in transceivers_
    // for a later negotiation.
    if (!t.sender || t.stopped || t.mid.empty()) continue;
    opts.senders_by_mid[t.mid] = sdp::LocalSender{t.sender->stream_id, t.sender->track_id, t.sender->ssrc, cname_};
  }
  sdp::Origin origin;
  origin.session_id = std::to_string(session_id_);
  origin.session_version = ++session_version_;
  // Built from the stored remote offer; only the senders come from transceivers_, looked up by
  // mid.
  auto sd = sdp::create_answer(*remote_, origin, local_transport(true), config_.capabilities, opts);
  if (!sd) return std::unexpected(std::move(sd.error()).context("create answer"));
  return SessionDescription{SdpType::Answer, sd->to_string()};
}

// Checks come before changes: parsing, credentials, signaling state and, for an answer, the
// negotiation itself are all settled before local_ is replaced, so a description refused by them
// leaves the connection as it was.
base::Result<void> Core::set_local_description(Instant now, const SessionDescription& d) {
  auto fail = [](base::Error e) { return std::unexpected(std::move(e).context("set local description")); };
  if (closed_) return fail(base::Error("the peer connection is closed"));
  auto sd = sdp::SessionDescription::parse(d.sdp);
  if (!sd) return fail(std::move(sd.error()));
  for (std::size_t i = 0; i < sd->media.size(); ++i) {
    const auto& m = sd->media[i];
    if (m.rejected()) continue;
    // The agent is created with ufrag_ and pwd_, so a description edited to advertise other
    // credentials would make the peer's checks fail. Rejected m-lines carry no transport and are
    // exempt.
    if (sdp::ice_ufrag(m, *sd) != ufrag_ || sdp::ice_pwd(m, *sd) != pwd_) {
      return fail(base::Error::msg("m-line {} does not carry this connection's ICE credentials", i));
    }
  }
  switch (d.type) {
    case SdpType::Offer:
      // HaveLocalOffer is allowed too, so an offer may be replaced by a newer one before the
      // answer arrives.
      if (signaling_ != SignalingState::Stable && signaling_ != SignalingState::HaveLocalOffer) {
        return fail(base::Error::msg("an offer cannot be set in state {}", to_string(signaling_)));
      }
      local_ = std::move(*sd);
      local_type_ = SdpType::Offer;
      local_is_offerer_ = true;
      signaling_ = SignalingState::HaveLocalOffer;
      // Creates the agent on the first description only; a later call returns at once and keeps
      // the role chosen then.
      ensure_agent(now, ice::Role::Controlling);
      return {};
    case SdpType::Answer: {
      if (signaling_ != SignalingState::HaveRemoteOffer || !remote_) {
        return fail(base::Error::msg("an answer cannot be set in state {}", to_string(signaling_)));
      }
      // Must run before *sd is moved into local_ below. The result is kept in n until the state
      // has been updated.
      auto n = sdp::negotiate(*remote_, *sd, false);
      if (!n) return fail(std::move(n.error()));
      // Refusing everything is an error only when the offer had something to accept. An answer
      // with no m-lines, or one to an offer whose m-lines were all rejected, passes.
      if (!sd->media.empty() && !first_accepted(*sd) && first_accepted(*remote_)) {
        return fail(base::Error("the answer rejects every m-line"));
      }
      local_ = std::move(*sd);
      local_type_ = SdpType::Answer;
      local_is_offerer_ = false;
      signaling_ = SignalingState::Stable;
      // The answerer is normally controlled, but a lite peer does not run checks of its own, so
      // against one the full side has to take the controlling role.
      ensure_agent(now, remote_transport_ && remote_transport_->ice_lite ? ice::Role::Controlling
                                                                          : ice::Role::Controlled);
      // Comes last because it reads local_ and local_is_offerer_ to choose the DTLS role.
      if (auto r = finish_negotiation(now, std::move(*n)); !r) return fail(std::move(r.error()));
      return {};
    }
    default:
      return fail(base::Error::msg("\"{}\" descriptions are not supported", to_string(d.type)));
  }
}

base::Result<void> Core::set_remote_description(Instant now, const SessionDescription& d) {
  auto fail = [](base::Error e) { return std::unexpected(std::move(e).context("set remote description")); };
  if (closed_) return fail(base::Error("the peer connection is closed"));
  auto sd = sdp::SessionDescription::parse(d.sdp);
  if (!sd) return fail(std::move(sd.error()));
  std::optional<sdp::RemoteTransport> rt;
  // Transport parameters are required only if some m-line is in use. Otherwise rt stays empty and
  // a remote_transport_ from an earlier exchange is left alone.
  if (first_accepted(*sd)) {
    auto r = sdp::remote_transport(*sd);
    if (!r) return fail(std::move(r.error()));
    rt = std::move(*r);
    // The first description fixes the remote credentials. Renegotiation with the same pair passes;
    // a change in either one is refused before any state is touched.
    if (remote_transport_ && (rt->ice_ufrag != remote_transport_->ice_ufrag || rt->ice_pwd != remote_transport_->ice_pwd)) {
      return fail(base::Error("the remote changed its ICE credentials; ICE restarts are not supported, "
                              "make a new peer connection"));
    }
  }
  switch (d.type) {
    case SdpType::Offer: {
      // A second remote offer may replace one that has not been answered yet.
      if (signaling_ != SignalingState::Stable && signaling_ != SignalingState::HaveRemoteOffer) {
        return fail(base::Error::msg("an offer cannot be set in state {}", to_string(signaling_)));
      }
      remote_ = std::move(*sd);
      remote_type_ = SdpType::Offer;
      if (rt) remote_transport_ = std::move(rt);
      signaling_ = SignalingState::HaveRemoteOffer;
      // One transceiver per offered audio or video m-line; local tracks
      // waiting for a place take the first that can carry them.
      for (const auto& m : remote_->media) {
        auto kind = sdp::media_kind(m.media);
        auto mid = sdp::mid(m);
        // m-lines that are rejected, have no mid or are of a kind media_kind does not know get no
        // transceiver.
        if (!kind || !mid || m.rejected()) continue;
        auto it = std::find_if(transceivers_.begin(), transceivers_.end(),
                               [&](const Transceiver& t) { return t.mid == *mid; });
        if (it == transceivers_.end()) {
          transceivers_.push_back(Transceiver{*mid, *kind, std::nullopt, false, std::nullopt});
          // push_back may reallocate the vector, so the iterator is taken afresh.
          it = transceivers_.end() - 1;
        }
        // An m-line that already has a sender keeps it, which makes a repeated offer harmless to
        // earlier placements. The rest must be willing to receive.
        if (it->sender || !sdp::receives(sdp::direction(m, *remote_))) continue;
        for (auto& w : transceivers_) {
          if (w.mid.empty() && w.sender && w.kind == *kind && !w.stopped) {
            // Copies the waiting sender with its SSRC, so the SenderInfo returned by add_track
            // stays right except for its mid. With video tracks A and B waiting and one receiving
            // video m-line "0", A moves to "0" and B keeps waiting.
            it->sender = w.sender;
            it->sender->mid = *mid;
            w.stopped = true;  // merged into the offered m-line
            w.sender.reset();
            break;
          }
        }
      }
      // Emptied entries are removed only after the loop; erasing inside it would invalidate the
      // iterators in use.
      std::erase_if(transceivers_, [](const Transceiver& t) { return t.mid.empty() && !t.sender; });
      // On a first offer there is no agent yet and this does nothing; ensure_agent applies the
      // remote side once the answer is set.
      apply_remote_to_agent();
      if (agent_) drain_agent(now);
      return {};
    }
    case SdpType::Answer: {
      if (signaling_ != SignalingState::HaveLocalOffer || !local_) {
        return fail(base::Error::msg("an answer cannot be set in state {}", to_string(signaling_)));
      }
      auto n = sdp::negotiate(*local_, *sd, true);
      if (!n) return fail(std::move(n.error()));
      // An empty rt means no accepted m-line in the answer. That is an error only if our offer had
      // one to accept.
      if (!rt && first_accepted(*local_)) return fail(base::Error("the answer rejects every m-line"));
      // actpass leaves the choice to the other side and is valid in an offer only. Accepting it
      // here would leave neither side with a settled role.
      if (rt && rt->setup == sdp::Setup::ActPass) {
        return fail(base::Error("the answer must choose a DTLS role, not a=setup:actpass"));
      }
      remote_ = std::move(*sd);
      remote_type_ = SdpType::Answer;
      if (rt) remote_transport_ = std::move(rt);
      signaling_ = SignalingState::Stable;
      apply_remote_to_agent();
      // The remote transport and local_is_offerer_ must be in place first, since the DTLS role and
      // the expected fingerprints come from them.
      if (auto r = finish_negotiation(now, std::move(*n)); !r) return fail(std::move(r.error()));
      if (agent_) drain_agent(now);
      return {};
    }
    default:
      return fail(base::Error::msg("\"{}\" descriptions are not supported", to_string(d.type)));
  }
}

void Core::ensure_agent(Instant now, ice::Role role) {
  // The agent is created once and never replaced, so its role and credentials last as long as the
  // connection.
  if (agent_) return;
  ice::AgentConfig cfg = config_.ice;
  cfg.role = role;
  cfg.local_ufrag = ufrag_;
  cfg.local_pwd = pwd_;
  agent_ = std::make_unique<ice::Agent>(cfg, config_.random);
  for (const auto& b : bases_) {
    if (auto r = agent_->add_host_base(b); !r) TLOG_DEBUG(kLog, "host base {} refused: {}", b.address, r.error());
  }
  // Set before the drain below, which may already report completion; setting it afterwards would
  // overwrite Complete. With deferred gathering it reads Gathering while still waiting for
  // release_gathering.
  gathering_ = IceGatheringState::Gathering;
  if (!config_.defer_gathering) {
    for (const auto& s : config_.stun_servers) agent_->add_stun_server(s);
    agent_->start_gathering(now);
    gathering_started_ = true;
  }
  // For an answerer the remote offer came first, so its credentials and any candidates collected
  // meanwhile enter the agent here.
  apply_remote_to_agent();
  drain_agent(now);
}

void Core::apply_remote_to_agent() {
  if (!agent_ || !remote_transport_) return;
  // Credentials are handed over only until the agent has left New. Later descriptions carry the
  // same ones, as set_remote_description refuses a change, and only add candidates.
  if (agent_state_ == ice::State::New) {
    if (auto r = agent_->set_remote_credentials(remote_transport_->ice_ufrag, remote_transport_->ice_pwd); !r) {
      fail(std::move(r.error()).context("remote ICE credentials"));
      return;
    }
  }
  // Candidates from the description go first, then the trickled ones that arrived before the agent
  // existed. Both lists are emptied, so another call does not add them twice; remote_ keeps its
  // own text, so remote_description() is unaffected.
  std::vector<std::string> texts = remote_transport_->candidates;
  texts.insert(texts.end(), pending_remote_candidates_.begin(), pending_remote_candidates_.end());
  pending_remote_candidates_.clear();
  remote_transport_->candidates.clear();
  for (const auto& text : texts) {
    auto c = ice::Candidate::parse(text);
    // One unreadable or refused candidate does not spoil the others. The text comes from the peer,
    // so control characters are escaped before it is logged.
    if (!c) {
      TLOG_DEBUG(kLog, "remote candidate \"{}\" skipped: {}", base::escape_controls(text),
                 base::escape_controls(c.error().chain()));
      continue;
    }
    if (auto r = agent_->add_remote_candidate(*c); !r) {
      TLOG_DEBUG(kLog, "remote candidate \"{}\" skipped: {}", base::escape_controls(text),
                 base::escape_controls(r.error().chain()));
    }
  }
}

base::Result<void> Core::finish_negotiation(Instant now, std::vector<sdp::NegotiatedSection> sections) {
  // Cleared first so that a transceiver absent from this exchange does not keep the result of an
  // earlier one.
  for (auto& t : transceivers_) t.negotiated.reset();
  for (const auto& s : sections) {
    for (auto& t : transceivers_) {
      if (t.mid == s.mid) t.negotiated = s;
    }
  }
  // The transceivers took copies above, so the vector can be moved into the event.
  events_.push_back(NegotiatedEvent{std::move(sections)});

  // The endpoint is made on the first exchange with a transport. Later exchanges keep it, along
  // with its role and SRTP keys.
  if (!dtls_ && remote_transport_) {
    dtls::Role role;
    if (local_is_offerer_) {
      // The DTLS client is the active side, so a passive answerer makes the offerer the client.
      // Other setup values make it the server.
      role = remote_transport_->setup == sdp::Setup::Passive ? dtls::Role::Client : dtls::Role::Server;
    } else {
      auto i = first_accepted(*local_);
      // The answerer follows what its own answer says: passive means server, while active or no
      // setup attribute means client.
      auto ours = i ? sdp::setup(local_->media[*i], *local_) : std::nullopt;
      role = ours == sdp::Setup::Passive ? dtls::Role::Server : dtls::Role::Client;
    }
    auto ep = dtls::Endpoint::create(role, config_.certificate, remote_transport_->fingerprints, config_.dtls);
    if (!ep) return std::unexpected(std::move(ep.error()));
    dtls_ = std::move(*ep);
    TLOG_DEBUG(kLog, "DTLS role {}", role == dtls::Role::Client ? "client" : "server");
  }
  maybe_start_dtls(now);
  return {};
}

// The handshake needs both an endpoint and a selected pair, which can come in either order.
// finish_negotiation and drain_agent both call this, and the later of the two starts it; the check
// for New keeps it from starting twice.
void Core::maybe_start_dtls(Instant now) {
  if (!dtls_ || dtls_->state() != dtls::State::New || !selected_ || closed_) return;
  dtls_->start(now);
  // Replayed in order of arrival, after start() and before the drain, so the peer's early
  // handshake messages need not wait for a retransmission.
  while (!early_dtls_.empty()) {
    auto d = std::move(early_dtls_.front());
    early_dtls_.pop_front();
    (void)dtls_->handle_datagram(now, d);
  }
  drain_dtls(now);
}

void Core::drain_agent(Instant now) {
  if (!agent_) return;
  // The destination and bytes come from the agent itself, since checks go to many candidate pairs
  // and not just the selected one.
  while (auto t = agent_->poll_transmit()) {
    transmits_.push_back(Transmit{t->local, t->destination, std::move(t->bytes)});
  }
  while (auto e = agent_->poll_event()) {
    if (auto* lc = std::get_if<ice::LocalCandidate>(&*e)) {
      IceCandidate ic;
      ic.candidate = lc->candidate;
      ic.username_fragment = ufrag_;
      if (local_) {
        if (auto i = first_accepted(*local_)) {
          ic.sdp_mid = sdp::mid(local_->media[*i]).value_or("");
          ic.sdp_mline_index = static_cast<std::uint16_t>(*i);
        }
      }
      // Keeps the mid non-empty when no m-line is accepted or the accepted one has no mid.
      if (ic.sdp_mid.empty()) ic.sdp_mid = "0";
      local_candidates_.push_back(ic);
      events_.push_back(LocalCandidateEvent{std::move(ic)});
    } else if (std::holds_alternative<ice::GatheringComplete>(*e)) {
      gathering_ = IceGatheringState::Complete;
      events_.push_back(GatheringCompleteEvent{});
    } else if (auto* sc = std::get_if<ice::StateChanged>(&*e)) {
      // Stored before the filter below, because update_state works from the agent's own state and
      // not from ice_state_.
      agent_state_ = sc->state;
      auto is = ice_state_of(sc->state);
      if (is != ice_state_ && !closed_) {
        ice_state_ = is;
        events_.push_back(IceStateEvent{is});
      }
      update_state();
    } else if (auto* sp = std::get_if<ice::SelectedPairChanged>(&*e)) {
      // Must be set before maybe_start_dtls, which tests it, and drain_dtls, which takes its
      // addresses from it.
      selected_ = sp->pair;
      events_.push_back(SelectedPairEvent{sp->pair});
      maybe_start_dtls(now);
    }
  }
}

void Core::drain_dtls(Instant) {
  if (!dtls_) return;
  while (auto d = dtls_->poll_transmit()) {
    // Without a pair there is nowhere to send, so the datagram is discarded as if lost on the way.
    // The loop goes on to empty the endpoint's queue instead of leaving stale datagrams in it.
    if (!selected_) continue;
    if (agent_) agent_->record_data_sent(d->size());
    transmits_.push_back(Transmit{selected_->local, selected_->remote, std::move(*d)});
  }
  while (auto e = dtls_->poll_event()) {
    if (auto* c = std::get_if<dtls::Connected>(&*e)) {
      // The handshake supplies the profile and the keys for each direction. Until this succeeds
      // srtp_ is empty, protect() refuses packets and incoming SRTP is dropped.
      auto s = srtp::Session::create(c->profile, c->local, c->remote);
      if (!s) {
        fail(std::move(s.error()));
        continue;
      }
      srtp_ = std::move(*s);
      TLOG_DEBUG(kLog, "DTLS connected, SRTP profile {}", srtp::profile_name(c->profile));
    } else if (auto* f = std::get_if<dtls::Failed>(&*e)) {
      fail(f->error);
    } else if (std::holds_alternative<dtls::Closed>(*e)) {
      TLOG_DEBUG(kLog, "the peer closed the DTLS association");
      // The peer's close shows as Disconnected, not Closed, which is kept for our own close().
      // Dropping srtp_ stops media in both directions.
      remote_closed_ = true;
      srtp_.reset();
    }
  }
  update_state();
}

void Core::fail(base::Error e) {
  // The first error is kept as the cause; later ones are often just its consequences. failure_ is
  // never cleared, so the connection stays Failed until it is closed.
  if (!failure_) {
    TLOG_WARN(kLog, "peer connection failed: {:#}", e);
    failure_ = std::move(e);
  }
  update_state();
}

// The order of the tests is the precedence: closing beats failure, which beats a lost path, which
// beats being connected. An agent in Connected without srtp_ is still Connecting, since the
// handshake is running; once srtp_ is set the same agent state gives Connected. An event is queued
// only when the result changes.
void Core::update_state() {
  PeerConnectionState s;
  if (closed_) {
    s = PeerConnectionState::Closed;
  } else if (failure_ || agent_state_ == ice::State::Failed) {
    s = PeerConnectionState::Failed;
  } else if (agent_state_ == ice::State::Disconnected || remote_closed_) {
    s = PeerConnectionState::Disconnected;
  } else if (agent_state_ == ice::State::Connected && srtp_) {
    s = PeerConnectionState::Connected;
  } else if (agent_state_ == ice::State::Checking || agent_state_ == ice::State::Connected) {
    s = PeerConnectionState::Connecting;
  } else {
    s = PeerConnectionState::New;
  }
  if (s != state_) {
    state_ = s;
    events_.push_back(StateEvent{s});
  }
}

base::Result<void> Core::add_ice_candidate(const IceCandidateInit& init) {
  auto fail = [](base::Error e) { return std::unexpected(std::move(e).context("add ice candidate")); };
  if (closed_) return fail(base::Error("the peer connection is closed"));
  if (!remote_) return fail(base::Error("no remote description yet"));
  std::string_view text = init.candidate;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return {};  // end of candidates
  // Without any m-line there is no transport; such a candidate is kept
  // for nothing rather than refused.
  if (remote_->media.empty()) return {};
  // A non-empty mid decides alone: with mid "0" known, an index of 7 is not looked at. The index
  // is checked only when the mid is missing or empty.
  if (init.sdp_mid && !init.sdp_mid->empty()) {
    bool known = std::any_of(remote_->media.begin(), remote_->media.end(),
                             [&](const sdp::MediaDescription& m) { return sdp::mid(m) == *init.sdp_mid; });
    if (!known) return fail(base::Error::msg("no m-line with mid \"{}\"", *init.sdp_mid));
  } else if (init.sdp_mline_index && *init.sdp_mline_index >= remote_->media.size()) {
    return fail(base::Error::msg("no m-line {}", *init.sdp_mline_index));
  }
  // A fragment that differs belongs to other credentials than the ones in use, so the candidate
  // cannot be paired here. A missing or empty one is accepted.
  if (init.username_fragment && !init.username_fragment->empty() && remote_transport_ &&
      *init.username_fragment != remote_transport_->ice_ufrag) {
    return fail(base::Error::msg("the candidate's usernameFragment \"{}\" is not the remote's \"{}\"",
                                 *init.username_fragment, remote_transport_->ice_ufrag));
  }
  // Parsed even when there is no agent yet, so the caller hears of a malformed candidate now;
  // apply_remote_to_agent would only log it.
  auto c = ice::Candidate::parse(text);
  if (!c) return fail(std::move(c.error()));
  if (!agent_) {
    pending_remote_candidates_.emplace_back(text);
    return {};
  }
  if (auto r = agent_->add_remote_candidate(*c); !r) return fail(std::move(r.error()));
  return {};
}

void Core::handle_datagram(Instant now, const base::SocketAddr& local, const base::SocketAddr& from,
                           std::span<const std::uint8_t> bytes) {
  if (closed_ || bytes.empty() || !agent_) return;
  std::uint8_t b0 = bytes[0];
  // First bytes 0 to 3 mark STUN. It has to pass before the address check, because a pair becomes
  // valid only through these messages.
  if (b0 <= 3) {
    agent_->handle_stun(now, local, from, bytes);
    drain_agent(now);
    return;
  }
  // Stands before the DTLS branch, so early_dtls_ cannot be filled from addresses the agent has
  // not validated.
  if (!agent_->is_valid_remote(from)) return;
  // The DTLS range; a handshake record starts with 22, for example.
  if (b0 >= 20 && b0 <= 63) {
    agent_->record_data_received(bytes.size());
    if (dtls_ && dtls_->state() != dtls::State::New) {
      if (auto r = dtls_->handle_datagram(now, bytes); !r) TLOG_DEBUG(kLog, "from {}: {}", from, r.error());
      drain_dtls(now);
    } else if (early_dtls_.size() < kMaxEarlyDtls) {
      // The peer may start its handshake before we have an endpoint or a selected pair. The bytes
      // are copied because the span belongs to the caller, and maybe_start_dtls replays them.
      early_dtls_.emplace_back(bytes.begin(), bytes.end());
    }
    return;
  }
  // These are the bytes whose top two bits are 10, version 2 of RTP and RTCP; 0x80 is 128. First
  // bytes outside the three ranges are dropped without a trace.
  if (b0 >= 128 && b0 <= 191) handle_srtp(now, from, bytes);
}

void Core::handle_srtp(Instant now, const base::SocketAddr& from, std::span<const std::uint8_t> bytes) {
  if (!srtp_) return;
  // agent_ is not tested here because handle_datagram, the only caller, has already done so.
  agent_->record_data_received(bytes.size());
  bool rtcp = rtp::is_rtcp(bytes);
  // Decryption works in place and the input is read-only, so it runs on a copy, which then becomes
  // the event's packet.
  base::PacketBuffer buf(bytes.size());
  if (!bytes.empty()) std::memcpy(buf.data(), bytes.data(), bytes.size());
  auto n = rtcp ? srtp_->unprotect_rtcp(buf.span(), buf.size()) : srtp_->unprotect_rtp(buf.span(), buf.size());
  if (!n) {
    TLOG_DEBUG(kLog, "from {}: {}", from, n.error());
    return;
  }
  // Only what authenticates shows the peer is there: anyone can send a
  // datagram from its address.
  agent_->record_peer_traffic(now, from);
  drain_agent(now);
  received_total_.packets++;
  // *n is the length after decryption, so the counters leave out the SRTP overhead, while the
  // agent was given the full datagram size above.
  received_total_.bytes += *n;
  if (rtcp) {
    events_.push_back(RtcpEvent{std::move(buf).finish(*n)});
  } else {
    // The SSRC is bytes 8 to 11 of the RTP header. It must be read before finish() below, which
    // takes the buffer away.
    auto& c = received_rtp_[wire::be32(buf.data() + 8)];
    c.packets++;
    c.bytes += *n;
    events_.push_back(RtpEvent{std::move(buf).finish(*n)});
  }
}

void Core::handle_timeout(Instant now) {
  if (agent_) {
    // The agent goes first, so a pair it selects or loses now is already known when the endpoint's
    // retransmissions are addressed below.
    agent_->handle_timeout(now);
    drain_agent(now);
  }
  if (dtls_) {
    dtls_->handle_timeout(now);
    drain_dtls(now);
  }
}

std::optional<Instant> Core::poll_timeout() const {
  std::optional<Instant> t;
  auto merge = [&](std::optional<Instant> x) {
    // Keeps the earlier deadline: with the agent due in 50 ms and DTLS in 20 ms, the result is 20
    // ms. With neither due it is empty, and the caller has no timer to set.
    if (x && (!t || *x < *t)) t = x;
  };
  if (agent_) merge(agent_->poll_timeout());
  if (dtls_) merge(dtls_->poll_timeout());
  return t;
}

std::optional<Transmit> Core::poll_transmit() {
  // closed_ is not tested, so datagrams queued by close() can still be collected; poll_event
  // behaves the same way.
  if (transmits_.empty()) return std::nullopt;
  Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<Event> Core::poll_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

base::Result<Outbound> Core::protect(std::span<std::uint8_t> buf, std::size_t len, bool rtcp) {
  if (closed_) return std::unexpected(base::Error("the peer connection is closed"));
  if (!srtp_) return std::unexpected(base::Error("the transport is not ready"));
  if (!selected_) return std::unexpected(base::Error("no selected candidate pair"));
  // Read before the packet is protected in place. The length check keeps the read inside the
  // packet: the fixed RTP header is 12 bytes, and the SSRC ends at its last one.
  std::uint32_t ssrc = (!rtcp && len >= 12) ? wire::be32(buf.data() + 8) : 0;
  auto n = rtcp ? srtp_->protect_rtcp(buf, len) : srtp_->protect_rtp(buf, len);
  if (!n) return std::unexpected(std::move(n.error()));
  sent_total_.packets++;
  // Counts the plain length, as on the receiving side; the agent below is given *n, the size that
  // goes on the wire. Neither is counted if protection fails.
  sent_total_.bytes += len;
  if (!rtcp) {
    auto& c = sent_rtp_[ssrc];
    c.packets++;
    c.bytes += len;
  }
  // A selected pair can only have come from the agent, so agent_ exists here.
  agent_->record_data_sent(*n);
  return Outbound{selected_->local, selected_->remote, *n};
}

base::Result<Outbound> Core::protect_rtp(std::span<std::uint8_t> buf, std::size_t len) {
  return protect(buf, len, false);
}
base::Result<Outbound> Core::protect_rtcp(std::span<std::uint8_t> buf, std::size_t len) {
  return protect(buf, len, true);
}

std::uint64_t Core::probe(Instant now) {
  // Nothing offered yet: an agent made later starts with no probe, and
  // nothing it hears reaches this mark.
  if (!agent_) return 1;
  const auto mark = agent_->probe(now);
  // Moves the check into transmits_ right away instead of leaving it for the next timeout or
  // datagram.
  drain_agent(now);
  return mark;
}

bool Core::heard_since(std::uint64_t mark) const { return agent_ && agent_->heard_since(mark); }

void Core::close(Instant now) {
  if (closed_) return;
  if (dtls_) {
    // Done before anything else is torn down: the closing alert needs selected_ for its addresses
    // and must be drained into transmits_. Without a selected pair it is discarded.
    dtls_->close(now);
    drain_dtls(now);
  }
  if (agent_) {
    agent_->close();
    // The agent's last events are thrown away; the ICE state change is reported once, by the code
    // below.
    while (agent_->poll_event()) {
    }
  }
  // Set before update_state, which then yields Closed whatever else holds. The caller sees the ICE
  // event first, then the connection's own.
  closed_ = true;
  srtp_.reset();
  signaling_ = SignalingState::Closed;
  if (ice_state_ != IceConnectionState::Closed) {
    ice_state_ = IceConnectionState::Closed;
    events_.push_back(IceStateEvent{ice_state_});
  }
  update_state();
}

std::optional<SessionDescription> Core::local_description() const {
  if (!local_ || !local_type_) return std::nullopt;
  // Edits a copy, so local_ stays as it was set and each call adds the current candidates afresh.
  sdp::SessionDescription sd = *local_;
  if (auto i = first_accepted(sd)) {
    auto& m = sd.media[*i];
    auto present = sdp::candidates(m);
    for (const auto& c : local_candidates_) {
      auto text = c.candidate.to_string();
      // Candidates gathered before create_offer or create_answer are already in the text and must
      // not appear twice.
      if (std::find(present.begin(), present.end(), text) != present.end()) continue;
      // Before a=end-of-candidates, if the text already has one.
      auto at = std::find_if(m.attributes.begin(), m.attributes.end(),
                             [](const sdp::Attribute& a) { return a.key == "end-of-candidates"; });
      // "candidate:" is 10 characters long. The attribute has that word as its key, so only what
      // follows the colon goes into the value.
      m.attributes.insert(at, sdp::Attribute("candidate", text.substr(10)));
    }
    if (gathering_ == IceGatheringState::Complete && !m.has_attribute("end-of-candidates")) {
      auto at = std::find_if(m.attributes.begin(), m.attributes.end(),
                             [](const sdp::Attribute& a) { return a.key == "ice-ufrag"; });
      // Placed just before ice-ufrag, or at the end if that attribute is missing.
      m.attributes.insert(at, sdp::Attribute("end-of-candidates"));
    }
  }
  return SessionDescription{*local_type_, sd.to_string()};
}

std::optional<SessionDescription> Core::remote_description() const {
  if (!remote_ || !remote_type_) return std::nullopt;
  return SessionDescription{*remote_type_, remote_->to_string()};
}

std::vector<TransceiverInfo> Core::transceivers() const {
  std::vector<TransceiverInfo> out;
  for (const auto& t : transceivers_) {
    if (t.mid.empty() && !t.sender) continue;
    TransceiverInfo i;
    i.mid = t.mid;
    i.kind = t.kind;
    // A removed track is hidden here even though its sender is still stored. Direction, codecs and
    // SSRCs keep their defaults until an exchange has completed.
    if (!t.stopped) i.sender = t.sender;
    if (t.negotiated) {
      i.direction = t.negotiated->direction;
      i.codecs = t.negotiated->codecs;
      i.remote_ssrcs = t.negotiated->remote_ssrcs;
    }
    out.push_back(std::move(i));
  }
  return out;
}

StatsReport Core::stats() const {
  StatsReport r;
  TransportStats ts;
  ts.dtls_state = dtls_ ? dtls_state_name(dtls_->state()) : "new";
  ts.packets_sent = sent_total_.packets;
  ts.bytes_sent = sent_total_.bytes;
  ts.packets_received = received_total_.packets;
  ts.bytes_received = received_total_.bytes;
  if (srtp_) ts.srtp_profile = srtp::profile_name(srtp_->profile());
  if (agent_) {
    auto s = agent_->stats();
    for (const auto* list : {&s.local_candidates, &s.remote_candidates}) {
      // Both lists share one loop, and comparing addresses tells which of them is being walked.
      bool local = list == &s.local_candidates;
      for (const auto& c : *list) {
        r.entries.push_back(CandidateStats{c.id, local, c.type, c.address, c.port, c.protocol, c.priority});
      }
    }
    for (const auto& p : s.pairs) {
      CandidatePairStats ps;
      ps.id = p.id;
      ps.local_candidate_id = p.local_candidate_id;
      ps.remote_candidate_id = p.remote_candidate_id;
      ps.state = ice::to_string(p.state);
      ps.nominated = p.nominated;
      ps.selected = p.selected;
      // Copies the shared counters in a single assignment through the PairCounters base.
      static_cast<ice::PairCounters&>(ps) = p;
      if (p.rtt) ps.current_round_trip_time = std::chrono::duration<double>(*p.rtt).count();
      if (p.selected) ts.selected_candidate_pair_id = p.id;
      r.entries.push_back(std::move(ps));
    }
  }
  auto stream = [&](std::uint32_t ssrc, bool outbound, const Counters& c) {
    RtpStreamStats s;
    s.ssrc = ssrc;
    s.outbound = outbound;
    s.packets = c.packets;
    s.bytes = c.bytes;
    // Sender 1234 becomes "outbound-rtp-1234"; the direction keeps the id distinct if the same
    // SSRC is also received.
    s.id = fmt::format("{}-rtp-{}", outbound ? "outbound" : "inbound", ssrc);
    for (const auto& t : transceivers_) {
      // Sent streams are matched by the sender's SSRC, received ones by the SSRCs the negotiation
      // listed for the remote. Without a match the entry is still reported, with kind and mid left
      // at their defaults.
      bool mine = outbound ? (t.sender && t.sender->ssrc == ssrc)
                           : (t.negotiated && std::count(t.negotiated->remote_ssrcs.begin(),
                                                         t.negotiated->remote_ssrcs.end(), ssrc));
      if (mine) {
        s.kind = sdp::to_string(t.kind);
        s.mid = t.mid;
      }
    }
    r.entries.push_back(std::move(s));
  };
  for (const auto& [ssrc, c] : sent_rtp_) stream(ssrc, true, c);
  for (const auto& [ssrc, c] : received_rtp_) stream(ssrc, false, c);
  // Added last because the loop over the pairs fills in its selected_candidate_pair_id.
  r.entries.push_back(std::move(ts));
  return r;
}

}  // namespace tavro::webrtc::pc
