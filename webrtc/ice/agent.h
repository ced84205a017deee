// The ICE agent (RFC 8445) with consent freshness (RFC 7675), sans I/O.
//
// One agent serves one peer connection: one data stream, one component
// (RTP and RTCP multiplexed), UDP only. It never touches a socket or a
// clock: the driver feeds it STUN datagrams and the time, and polls it for
// datagrams to send, events and its next deadline.
//
//   ice::Agent agent(config);
//   for (auto& b : bases) agent.add_host_base(b);       // from the mux's interfaces
//   agent.add_stun_server(server);                        // optional
//   agent.start_gathering(now);
//   agent.set_remote_credentials(ufrag, pwd);            // from the remote SDP
//   agent.add_remote_candidate(c);                        // any time (trickle)
//   agent.handle_stun(now, local, from, bytes);           // STUN datagrams only
//   while (auto t = agent.poll_transmit()) send(t->local, t->destination, t->bytes);
//   while (auto e = agent.poll_event()) ...;
//   if (auto at = agent.poll_timeout()) { wait until *at; agent.handle_timeout(now); }
//
// After every input the driver drains transmits and events and re-arms its
// timer from poll_timeout(); a deadline at or before now means "call
// handle_timeout() at once".
//
// Addresses: a host base is an interface address with the port of the
// socket that serves it. Transmit::local names the base to send from; the
// driver sends through the socket (mux) bound to that port and family. The
// `local` given to handle_stun() is the receiving socket's own address,
// which for a socket bound to a wildcard address (the shared mux) is
// 0.0.0.0:port or [::]:port; the agent then picks the base by port and by
// the sender's address family.
//
// Caps: at most max_remote_candidates remote candidates (signalled and peer
// reflexive together) and max_pairs candidate pairs; checks are paced one
// per check_pacing interval. A remote party therefore cannot make the agent
// send checks to addresses of its choosing without limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "webrtc/clock.h"
#include "webrtc/ice/candidate.h"
#include "webrtc/stun/message.h"

namespace tavro::webrtc::ice {

using Duration = std::chrono::steady_clock::duration;

// A source of uniformly random 64-bit values (tie-breaker, credentials,
// transaction ids, timer jitter). Tests pass a seeded generator.
using Random = std::function<std::uint64_t()>;
Random system_random();

// `n` characters drawn uniformly from [A-Za-z0-9] (ICE credentials, CNAMEs).
std::string random_text(const Random& random, std::size_t n);

enum class Role : std::uint8_t { Controlling, Controlled };

enum class State : std::uint8_t { New, Checking, Connected, Disconnected, Failed, Closed };

enum class GatheringState : std::uint8_t { New, Gathering, Complete };

// The states a candidate pair reports ("waiting", "inprogress", "succeeded",
// "failed"); every pair starts waiting.
enum class PairState : std::uint8_t { Waiting, InProgress, Succeeded, Failed };

std::string_view to_string(Role r);             // "controlling", "controlled"
std::string_view to_string(State s);            // "new", "checking", ...
std::string_view to_string(GatheringState s);   // "new", "gathering", "complete"
std::string_view to_string(PairState s);        // "waiting", "inprogress", ...

struct AgentConfig {
  Role role = Role::Controlling;
  // Empty: generated (16 and 32 alphanumeric characters).
  std::string local_ufrag;
  std::string local_pwd;
  // Address families the agent gathers and pairs.
  bool udp4 = true;
  bool udp6 = true;

  std::size_t max_host_bases = 16;
  std::size_t max_remote_candidates = 50;
  std::size_t max_pairs = 100;

  // Ta: one check (ordinary or triggered) per interval.
  Duration check_pacing = std::chrono::milliseconds(50);
  // Retransmissions of a check: rto, doubling up to max_check_rto, at most
  // max_check_transmits sends in all; then the pair fails.
  Duration check_rto = std::chrono::milliseconds(500);
  Duration max_check_rto = std::chrono::milliseconds(1600);
  int max_check_transmits = 7;
  // The controlling agent nominates its best valid pair once no better pair
  // is still being checked, or this long after the first valid pair.
  Duration nomination_wait = std::chrono::milliseconds(300);
  // No selected pair this long after checks began (or after the last new
  // remote candidate): failed.
  Duration checking_timeout = std::chrono::seconds(30);

  // Consent freshness (RFC 7675): a check on the selected pair every
  // consent_interval (randomised to 0.8..1.2 of it), answered or not, each
  // a new transaction retransmitted on the schedule of the checks above
  // until any consent check is answered. Nothing heard from the peer (no
  // answer, no authenticated check of its own, no media the driver
  // reported) for disconnected_timeout: disconnected, back to connected at
  // the next sign of life. No answer for consent_timeout: consent is lost,
  // the pair is dropped, failed.
  Duration consent_interval = std::chrono::seconds(5);
  Duration disconnected_timeout = std::chrono::seconds(8);
  Duration consent_timeout = std::chrono::seconds(30);

  // Server-reflexive gathering: Binding requests to each STUN server from
  // each base of its family.
  Duration srflx_rto = std::chrono::milliseconds(500);
  int max_srflx_transmits = 3;
};

struct HostBase {
  base::SocketAddr address;  // interface address and the serving socket's port
  std::string interface;
};

struct Transmit {
  base::SocketAddr local;        // the base to send from
  base::SocketAddr destination;
  std::vector<std::uint8_t> bytes;
};

struct SelectedPair {
  base::SocketAddr local;   // base to send from
  base::SocketAddr remote;  // where to send
  Candidate local_candidate;
  Candidate remote_candidate;
  bool operator==(const SelectedPair&) const = default;
};

// Events, in the order they happened.
struct LocalCandidate {
  Candidate candidate;
};
struct GatheringComplete {};
struct StateChanged {
  State state;
};
struct SelectedPairChanged {
  std::optional<SelectedPair> pair;  // nullopt: none (consent lost, restart)
};
using Event = std::variant<LocalCandidate, GatheringComplete, StateChanged, SelectedPairChanged>;

struct CandidateStats {
  std::string id;
  CandidateType type = CandidateType::Host;
  std::string address;
  std::uint16_t port = 0;
  std::string protocol;  // "udp", or what the remote wrote
  std::uint32_t priority = 0;
  std::string interface;  // local host candidates only
  bool usable = true;     // remote: false for mDNS, TCP and other-family candidates
};

struct PairStats : PairCounters {
  std::string id;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  PairState state = PairState::Waiting;
  bool nominated = false;
  bool selected = false;
  std::uint64_t priority = 0;
  std::optional<Duration> rtt;  // of the latest answered check
};

struct Stats {
  std::vector<CandidateStats> local_candidates;
  std::vector<CandidateStats> remote_candidates;
  std::vector<PairStats> pairs;
};

class Agent {
 public:
  explicit Agent(AgentConfig config, Random random = system_random());
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Role role() const;
  std::uint64_t tie_breaker() const;
  const std::string& local_ufrag() const;
  const std::string& local_pwd() const;
  State state() const;
  GatheringState gathering_state() const;

  // The remote SDP's ice-ufrag and ice-pwd (1 to 256 characters each).
  base::Result<void> set_remote_credentials(std::string ufrag, std::string pwd);

  // A host candidate; emits LocalCandidate. Refused: port 0, an unspecified
  // or multicast address, a disabled family, more than max_host_bases.
  // Adding the same address twice is not an error.
  base::Result<void> add_host_base(const HostBase& base);
  void add_stun_server(const base::SocketAddr& server);
  // Queries the STUN servers; GatheringComplete follows when every query is
  // answered or has timed out (at once without servers).
  void start_gathering(Instant now);

  // A remote candidate (trickle). mDNS names, TCP and non-UDP candidates,
  // components other than 1 and candidates of a disabled family are
  // accepted and never checked. Errors: unusable addresses (unspecified,
  // multicast, broadcast, port 0), a host name that is not ".local", and
  // more than max_remote_candidates. A candidate whose "ufrag" extension
  // names another generation is ignored.
  base::Result<void> add_remote_candidate(const Candidate& c);

  // A received STUN datagram; anything malformed or unauthenticated is
  // dropped silently.
  void handle_stun(Instant now, const base::SocketAddr& local, const base::SocketAddr& from,
                   std::span<const std::uint8_t> bytes);
  void handle_timeout(Instant now);
  std::optional<Instant> poll_timeout() const;
  std::optional<Transmit> poll_transmit();
  std::optional<Event> poll_event();

  std::optional<SelectedPair> selected_pair() const;
  // True when `from` is the remote address of a pair that passed a check or
  // sent us an authenticated check: the driver accepts non-STUN traffic
  // only from such addresses.
  bool is_valid_remote(const base::SocketAddr& from) const;
  // Counts the driver's own traffic (DTLS, SRTP) on the selected pair.
  void record_data_sent(std::size_t bytes);
  void record_data_received(std::size_t bytes);
  // Media from `from` that passed authentication (SRTP, SRTCP): from the
  // selected pair's remote it proves the path alive and keeps
  // "disconnected" away, but does not refresh consent, which only answers
  // to our own checks do (RFC 7675).
  void record_peer_traffic(Instant now, const base::SocketAddr& from);

  // Whether the remote end is there now: a consent check goes out on the
  // selected pair at once (none without one). heard_since(mark) turns true
  // once the remote end shows it is there after the probe: it answers this
  // check or a later one, sends a check of its own that carries our
  // password, or media that authenticates (record_peer_traffic). A third
  // party can do none of it, and an answer to a check made before the
  // probe, which may have been on its way since, does not count.
  std::uint64_t probe(Instant now);
  bool heard_since(std::uint64_t mark) const;

  std::vector<Candidate> local_candidates() const;
  Stats stats() const;

  // ICE restart: new local credentials (generated when empty), remote
  // credentials, candidates, pairs and the selected pair dropped; local
  // candidates are announced again (then GatheringComplete when gathering
  // had completed). The state becomes checking.
  void restart(std::string local_ufrag = {}, std::string local_pwd = {});
  // Stops everything: state closed, nothing sent from now on.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::webrtc::ice
