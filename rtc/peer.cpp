/*
 * Turns the peer connection's callbacks into small queue messages and keeps the candidate lists of
 * a viewer. A state change is mapped to ConnState and offered with the viewer's id; a local
 * candidate gets its defaults, is stored in the shared list and is then offered too. Offers do not
 * wait, so a full queue costs a message but not the stored candidate.
 */
#include "rtc/peer.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "webrtc/pc/peer_connection.h"

namespace tavro::rtc::peer {

base::DropCounter& STATE_DROPPED = base::DropCounter::named("tavro_rtc::peer::STATE_DROPPED");
base::DropCounter& ICE_DROPPED = base::DropCounter::named("tavro_rtc::peer::ICE_DROPPED");
base::DropCounter& RTCP_DROPPED = base::DropCounter::named("tavro_rtc::peer::RTCP_DROPPED");

std::string_view to_string(ConnState s) {
  switch (s) {
    case ConnState::New: return "new";
    case ConnState::Connecting: return "connecting";
    case ConnState::Connected: return "connected";
    case ConnState::Disconnected: return "disconnected";
    case ConnState::Failed: return "failed";
    case ConnState::Closed: return "closed";
  }
  // Reached only for a value outside the enumerators; without a default label the compiler can
  // warn when a new one is not handled.
  return "new";
}

ConnState conn_state_of(webrtc::pc::PeerConnectionState s) {
  using S = webrtc::pc::PeerConnectionState;
  switch (s) {
    case S::Unspecified:
    case S::New: return ConnState::New;
    case S::Connecting: return ConnState::Connecting;
    case S::Connected: return ConnState::Connected;
    case S::Disconnected: return ConnState::Disconnected;
    case S::Failed: return ConnState::Failed;
    case S::Closed: return ConnState::Closed;
  }
  return ConnState::New;
}

CandidateInit with_defaults(CandidateInit c) {
  // Built in place: g++ 12 takes assigning "0" for an overlapping copy
  // (-Wrestrict).
  if (!c.sdp_mid || c.sdp_mid->empty()) c.sdp_mid.emplace("0");
  // Filled independently of the media id: an init with id "1" and no index keeps "1" and gets
  // index 0.
  if (!c.sdp_mline_index) c.sdp_mline_index = 0;
  return c;
}

void log_drop(std::string_view word, std::uint64_t total) {
  TLOG_WARN(kLog, "ctl full, dropped {} hint (total={})", word, total);
}

void Peer::remember_trickle(CandidateInit c) {
  // Only stores the candidate, without offering it to a queue; duplicates are kept.
  local_candidates->with([&](auto& v) { v.push_back(with_defaults(std::move(c))); });
}

// Returns a copy made under the lock, so the caller can iterate while the handler appends.
std::vector<CandidateInit> Peer::trickled_candidates() const { return local_candidates->copy(); }

bool Peer::record_remote_srflx(const base::IpAddr& ip, std::uint16_t port) {
  // The search and the append share one lock, so two callers cannot both record the same pair. The
  // same address with another port is a new entry.
  return remote_srflx.with([&](auto& v) {
    Observation o{ip, port};
    if (v.size() >= kMaxRemoteSrflx || std::find(v.begin(), v.end(), o) != v.end()) return false;
    v.push_back(o);
    return true;
  });
}

boost::asio::awaitable<void> Peer::close() {
  // `pc` may be null, and it stays set after closing.
  if (pc) pc->close();
  co_return;
}

std::function<void(webrtc::pc::PeerConnectionState)> on_state_change(std::string peer_id,
                                                                     base::Sender<StateMsg> tx) {
  // The handler can run many times, so the id is copied into each message, not moved.
  return [peer_id = std::move(peer_id), tx = std::move(tx)](webrtc::pc::PeerConnectionState s) mutable {
    offer_or_drop(tx, StateMsg{peer_id, conn_state_of(s)}, STATE_DROPPED, "state");
  };
}

void forward_local_candidate(const std::string& peer_id, base::Sender<IceMsg>& tx, const LocalCandidates& list,
                             const std::optional<webrtc::pc::IceCandidate>& c) {
  if (!c) return;
  CandidateInit init = with_defaults(c->to_json());
  if (init.candidate.empty()) return;
  // Store a copy before the offer moves `init` away; a candidate the queue drops is then still in
  // the list.
  list->with([&](auto& v) { v.push_back(init); });
  offer_or_drop(tx, IceMsg{peer_id, std::move(init)}, ICE_DROPPED, "ice");
}

std::function<void(std::optional<webrtc::pc::IceCandidate>)> on_ice_candidate(std::string peer_id,
                                                                               base::Sender<IceMsg> tx,
                                                                               LocalCandidates list) {
  return [peer_id = std::move(peer_id), tx = std::move(tx),
          list = std::move(list)](std::optional<webrtc::pc::IceCandidate> c) mutable {
    forward_local_candidate(peer_id, tx, list, c);
  };
}

}  // namespace tavro::rtc::peer
