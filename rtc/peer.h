// One viewer's peer connection on the host, with the candidate lists and
// flags the host's signalling needs; the handlers that feed the engine's
// queues; the host's codec table; candidate and SDP helpers with remote
// port prediction; the RTCP readers; ICE diagnostics.
//
// Handlers never call into the engine: they offer small messages to its
// bounded queues and drop them, counted, when a queue is full or closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/drop_counter.h"
#include "base/error.h"
#include "base/net.h"
#include "base/queue.h"
#include "core/ice.h"
#include "media/video_codec.h"
#include "webrtc/media/media_engine.h"
#include "webrtc/pc/api.h"
#include "webrtc/pc/types.h"
#include "webrtc/rtp/rtcp.h"

namespace tavro::webrtc::media {
class RtpSender;
class TrackLocalStaticSample;
}  // namespace tavro::webrtc::media
namespace tavro::webrtc::pc {
class PeerConnection;
}
namespace tavro::rtc::video_out {
class VideoOut;
}

namespace tavro::rtc::peer {

inline constexpr std::string_view kLog = "tavro_rtc::peer";

// --- connection state -------------------------------------------------------

enum class ConnState : std::uint8_t { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view to_string(ConnState s);
// The stack's "unspecified" counts as new.
ConnState conn_state_of(webrtc::pc::PeerConnectionState s);

// --- candidate inits ----------------------------------------------------------

using CandidateInit = webrtc::pc::IceCandidateInit;
// A missing or empty media id becomes "0", a missing m-line index 0.
CandidateInit with_defaults(CandidateInit c);

// --- engine queue items -----------------------------------------------------

// Bitrate control's view of a viewer's RTCP feedback.
struct Remb {
  float bitrate = 0;  // bits per second, as the packet states it
  bool operator==(const Remb&) const = default;
};
struct Loss {
  std::uint8_t fraction = 0;  // highest fraction lost of the report, of 256
  bool operator==(const Loss&) const = default;
};
struct Pli {
  bool operator==(const Pli&) const = default;
};
struct RtcpHint {
  std::string peer;  // the viewer's id
  std::variant<Remb, Loss, Pli> hint;
  bool operator==(const RtcpHint&) const = default;
};

using StateMsg = std::pair<std::string, ConnState>;
using IceMsg = std::pair<std::string, CandidateInit>;

// Process-wide drop counters of the engine's three bounded queues.
extern base::DropCounter& STATE_DROPPED;
extern base::DropCounter& ICE_DROPPED;
extern base::DropCounter& RTCP_DROPPED;

// Offers without waiting; a full or closed queue drops and counts the item,
// warning "ctl full, dropped {word} hint (total=N)" on the 1st, 129th, ...
template <class T>
base::PushStatus offer_or_drop(base::Sender<T>& tx, T item, base::DropCounter& counter, std::string_view word);

// --- small guarded values ---------------------------------------------------

// A value behind its own mutex. Movable (the mutex lives on the heap) so that
// a Peer can be moved into the engine's map.
template <class T>
class Locked {
 public:
  Locked() = default;
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(*mu_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    std::lock_guard lock(*mu_);
    return value_;
  }

 private:
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  T value_{};
};

// An atomic flag that can be moved (the engine's map moves its Peers).
class Flag {
 public:
  Flag() = default;
  Flag(Flag&& o) noexcept : v_(o.v_.load(std::memory_order_acquire)) {}
  Flag& operator=(Flag&& o) noexcept {
    v_.store(o.v_.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
  }
  void set() { v_.store(true, std::memory_order_release); }
  bool get() const { return v_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> v_{false};
};

using LocalCandidates = std::shared_ptr<Locked<std::vector<CandidateInit>>>;
inline LocalCandidates make_local_candidates() { return std::make_shared<Locked<std::vector<CandidateInit>>>(); }

// --- the Peer -----------------------------------------------------------------

using Observation = std::pair<base::IpAddr, std::uint16_t>;

inline constexpr std::size_t kMaxPendingRemote = 200;
// Remote candidates one viewer connection may hand the ICE agent, all
// sources together (trickled, pending, in its answer, predicted from its
// server-reflexive ports): each is an address the host then sends checks
// to, so a viewer cannot make the host contact more than this many.
inline constexpr std::uint32_t kMaxRemoteCandidates = 32;

// What is left of a connection's remote candidates.
class CandidateBudget {
 public:
  CandidateBudget() = default;
  explicit CandidateBudget(std::uint32_t limit) : left_(limit) {}
  // Takes one; false (and counted) once the budget is spent.
  bool take() {
    if (left_ == 0) {
      ++refused_;
      return false;
    }
    --left_;
    return true;
  }
  std::uint32_t left() const { return left_; }
  std::uint64_t refused() const { return refused_; }

 private:
  std::uint32_t left_ = kMaxRemoteCandidates;
  std::uint64_t refused_ = 0;
};

// The SDP with its "a=candidate:" lines beyond what `budget` allows left
// out (each kept line takes one); line ends are kept as they are.
std::string limit_sdp_candidates(std::string_view sdp, CandidateBudget& budget);

// What became of one trickled remote candidate.
enum class RemoteAdd : std::uint8_t {
  Added,    // handed to the ICE agent
  Held,     // the answer is not applied yet: pending
  Dropped,  // over the connection's budget
};
// Observations kept per viewer, predictions included: each one can lead to
// extra remote candidates that the agent then checks, so a viewer cannot
// grow the list without limit.
inline constexpr std::size_t kMaxRemoteSrflx = 64;

struct Peer {
  std::shared_ptr<webrtc::pc::PeerConnection> pc;
  std::shared_ptr<video_out::VideoOut> video_out;
  std::shared_ptr<webrtc::media::TrackLocalStaticSample> audio_track;
  // The viewer's client text; only the engine uses it.
  std::optional<std::string> client;
  // Remote candidates that came before the answer was applied (at most 200).
  Locked<std::vector<CandidateInit>> pending_remote;
  // Server-reflexive addresses seen in the viewer's candidates, in arrival
  // order, no duplicates, with the predicted ports added to them; at most
  // kMaxRemoteSrflx.
  Locked<std::vector<Observation>> remote_srflx;
  // Every local candidate announced to the viewer; the local-candidate
  // handler holds the same list.
  LocalCandidates local_candidates = make_local_candidates();
  std::optional<media::probe::VideoCodec> video_codec;
  // Set once the viewer's answer is applied; never cleared.
  Flag remote_set;
  // Set once a snapshot saw a selected pair that is not host to host.
  bool non_host_pair = false;
  // Only the engine's run loop touches it.
  CandidateBudget remote_budget;

  void remember_trickle(CandidateInit c);
  std::vector<CandidateInit> trickled_candidates() const;
  // False when the address was recorded before (or the list is full).
  bool record_remote_srflx(const base::IpAddr& ip, std::uint16_t port);

  // Candidates the viewer trickles: held until the answer is applied, then
  // handed to the agent while the budget lasts. An error is the stack's.
  boost::asio::awaitable<base::Result<RemoteAdd>> add_remote_candidate(CandidateInit c);
  // Right after the viewer's answer was applied.
  boost::asio::awaitable<void> flush_ice();
  boost::asio::awaitable<void> add_predicted_srflx();

  boost::asio::awaitable<std::string> ice_snapshot();
  boost::asio::awaitable<void> close();

  static std::optional<media::probe::VideoCodec> parse_selected_video_codec(std::string_view sdp);
};

// --- handlers -----------------------------------------------------------------

// The connection-state handler of a viewer's peer connection.
std::function<void(webrtc::pc::PeerConnectionState)> on_state_change(std::string peer_id,
                                                                     base::Sender<StateMsg> tx);
// The local-candidate handler: stores each candidate in `list` and offers it
// to the engine.
std::function<void(std::optional<webrtc::pc::IceCandidate>)> on_ice_candidate(std::string peer_id,
                                                                               base::Sender<IceMsg> tx,
                                                                               LocalCandidates list);
void forward_local_candidate(const std::string& peer_id, base::Sender<IceMsg>& tx, const LocalCandidates& list,
                             const std::optional<webrtc::pc::IceCandidate>& c);

// --- codecs -------------------------------------------------------------------

// Opus, then the video codecs of `codec` (four H.264 profiles on 102-105,
// Main first when `main_first`; or H.265 on 126; or AV1 on 41).
base::Result<void> register_codecs(webrtc::media::MediaEngine& engine, media::probe::VideoCodec codec,
                                   bool main_first);

// --- candidates and prediction ----------------------------------------------

// Inserts "a=candidate:..." into the first media section (before
// a=end-of-candidates), keeping the SDP's line ends; unchanged when empty or
// already present.
std::string embed_ice_candidate(std::string_view sdp, std::string_view candidate);
// The IPv4 address and port of a UDP srflx candidate whose port is >= 1024.
std::optional<Observation> parse_srflx_ipv4_port(std::string_view candidate);
// Guesses the ports the viewer's NAT will use next (at most 6 per call);
// the guesses join `observations`, which never grows past kMaxRemoteSrflx.
std::vector<CandidateInit> predict_remote_srflx(std::vector<Observation>& observations);

// --- RTCP ---------------------------------------------------------------------

// The hints one compound RTCP packet yields, in packet order.
std::vector<std::variant<Remb, Loss, Pli>> hints_of(const std::vector<webrtc::rtcp::Packet>& compound);
// Reads the video sender's RTCP until the read fails, offering hints.
boost::asio::awaitable<void> forward_rtcp_hints(std::shared_ptr<webrtc::media::RtpSender> sender,
                                                base::Sender<RtcpHint> tx, std::string peer_id);
// Reads and discards the audio sender's RTCP until the read fails.
boost::asio::awaitable<void> drain_sender_rtcp(std::shared_ptr<webrtc::media::RtpSender> sender);

// --- ICE diagnostics ----------------------------------------------------------

// "local=h1s0p0r0 remote=... <pair> pairs=N chk=outA/okB/inC video=Pp/Bb" and
// whether the shown pair is not host to host; "snapshot_timeout" after 2 s.
boost::asio::awaitable<std::pair<std::string, bool>> ice_snapshot(std::shared_ptr<webrtc::pc::PeerConnection> pc);
std::pair<std::string, bool> snapshot_line(const webrtc::pc::StatsReport& report);
// "h{}s{}p{}r{}".
std::string count_kinds(const std::vector<webrtc::ice::CandidateType>& kinds);
// "stun={} dropped={}".
std::string ice_url_diag(const core::ice::IceServers& servers);
// Only the "stun:" URLs (scheme in any case, text kept), with user name and
// credential; entries left without a URL are skipped.
std::vector<webrtc::pc::IceServer> webrtc_ice_servers(const core::ice::IceServers& servers);

// --- template definitions ---------------------------------------------------

void log_drop(std::string_view word, std::uint64_t total);

template <class T>
base::PushStatus offer_or_drop(base::Sender<T>& tx, T item, base::DropCounter& counter, std::string_view word) {
  return base::offer(tx, std::move(item), counter, [word](std::uint64_t total) { log_drop(word, total); });
}

}  // namespace tavro::rtc::peer

template <>
struct fmt::formatter<tavro::rtc::peer::ConnState> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tavro::rtc::peer::ConnState s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tavro::rtc::peer::to_string(s), ctx);
  }
};
