/*
 * Finds and keeps a working UDP path to a peer by STUN checks, without doing I/O: the caller
 * passes in datagrams and the time, then drains queued transmits and events. Agent forwards to
 * Impl, whose `locals`, `remotes` and `pairs` refer to each other by index. Connectivity checks
 * wait for the remote credentials and are paced one by one; answers make pairs succeed, the
 * controlling side nominates one, and consent checks then watch over the selected pair. Timers act
 * in timeout(), so the caller should ask poll_timeout() again after calls that change the state.
 */
#include "webrtc/ice/agent.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

#include <openssl/rand.h>

#include "base/log.h"

namespace tavro::webrtc::ice {
namespace {

constexpr std::string_view kLog = "tavro::webrtc::ice";
constexpr std::size_t kMaxLocalCandidates = 64;  // bases, srflx and local prflx together
constexpr std::size_t kMaxConsentTxns = 16;

std::string ip_text(const base::SocketAddr& a) { return a.ip().to_string(); }

std::string foundation_of(std::string_view kind, std::string_view a, std::string_view b = {}) {
  // FNV-1a: stable across runs, so one base keeps one foundation.
  std::uint32_t h = 2166136261u;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
    // Ends each part with a byte that does not occur in the ASCII text hashed here, so that "ab" +
    // "c" and "a" + "bc" give different foundations.
    h ^= 0xff;
    h *= 16777619u;
  };
  mix(kind);
  mix(a);
  mix(b);
  return std::to_string(h);
}

// The RFC 8445 pair formula, in which the smaller priority dominates. For controlling 5 and
// controlled 3 it gives 3 * 2^32 + 10 + 1. Both ends must pass the arguments by role, not by local
// and remote, or they would order the pairs differently.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled) {
  std::uint64_t g = controlling, d = controlled;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

bool usable_family(const AgentConfig& c, const base::IpAddr& ip) { return ip.is_v4() ? c.udp4 : c.udp6; }

// Addresses that cannot be one peer's own: unspecified, multicast (224 to 239 in IPv4, ff in IPv6)
// and the IPv4 broadcast address.
bool unreachable_ip(const base::IpAddr& ip) {
  if (ip.is_unspecified()) return true;
  if (ip.is_v4()) {
    auto b = ip.v4_bytes();
    if (b[0] >= 224 && b[0] <= 239) return true;
    if (b == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return true;
    return false;
  }
  return ip.v6_bytes()[0] == 0xff;
}

}  // namespace

Random system_random() {
  return [] {
    std::uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      static std::atomic<std::uint64_t> fallback{0x9E3779B97F4A7C15ull};
      v = fallback.fetch_add(0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    }
    return v;
  };
}

std::string random_text(const Random& random, std::size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    std::uint64_t v = random();
    // Each 64-bit value yields up to eight symbols, one per byte. Bytes from 248 up are skipped
    // because 248 = 4 * 62: keeping them would favour the first eight letters. Another value is
    // drawn if too few bytes were usable.
    for (int i = 0; i < 8 && s.size() < n; ++i, v >>= 8) {
      std::uint8_t b = static_cast<std::uint8_t>(v);
      if (b >= 248) continue;  // keep the choice uniform over 62 symbols
      s.push_back(kAlphabet[b % 62]);
    }
  }
  return s;
}

std::string_view to_string(Role r) { return r == Role::Controlling ? "controlling" : "controlled"; }

std::string_view to_string(State s) {
  switch (s) {
    case State::New: return "new";
    case State::Checking: return "checking";
    case State::Connected: return "connected";
    case State::Disconnected: return "disconnected";
    case State::Failed: return "failed";
    case State::Closed: return "closed";
  }
  return "new";
}

std::string_view to_string(GatheringState s) {
  switch (s) {
    case GatheringState::New: return "new";
    case GatheringState::Gathering: return "gathering";
    case GatheringState::Complete: return "complete";
  }
  return "new";
}

std::string_view to_string(PairState s) {
  switch (s) {
    case PairState::Waiting: return "waiting";
    case PairState::InProgress: return "inprogress";
    case PairState::Succeeded: return "succeeded";
    case PairState::Failed: return "failed";
  }
  return "waiting";
}

struct Agent::Impl {
  // For a host candidate `addr` and `base` are equal. For a reflexive one `addr` is the address
  // seen from outside and `base` the host address whose socket it uses.
  struct Local {
    Candidate cand;
    base::SocketAddr addr;
    base::SocketAddr base;  // where it sends from (itself for host bases)
    std::string iface;
    std::uint16_t local_pref = 0;
    std::string id;
  };
  struct Remote {
    Candidate cand;
    std::optional<base::SocketAddr> addr;  // set when it can be checked
    std::string id;
  };
  // `local` and `remote` are indexes into the vectors below. They stay valid because those vectors
  // only grow until restart(), which drops the pairs as well. Pairs are made only with remotes
  // that have `addr`, so code holding a pair dereferences it without a test.
  struct Pair : PairCounters {
    std::size_t local;
    std::size_t remote;
    std::uint64_t priority = 0;
    PairState state = PairState::Waiting;
    bool nominated = false;
    // Remembers a USE-CANDIDATE that came before our own check on the pair succeeded;
    // handle_response() turns it into `nominated` at that point.
    bool nominate_on_success = false;
    // The check whose failure may fail this pair. A superseded check stays in `txns` for a late
    // answer, but its failure no longer matters.
    std::optional<stun::TransactionId> active;
    std::optional<Duration> rtt;
  };
  // Check proves a pair, Consent keeps the selected one alive, and Srflx asks a STUN server for
  // our outside address. The first two use `pair`, the last uses `base`.
  enum class TxnKind { Check, Consent, Srflx };
  struct Txn {
    stun::TransactionId id;
    TxnKind kind;
    std::size_t pair = 0;  // Check, Consent
    std::size_t base = 0;  // Srflx
    std::vector<std::uint8_t> bytes;
    base::SocketAddr local;
    base::SocketAddr dest;
    Instant sent_at;
    Instant next;
    Duration rto;
    // Counts the first send too. cancel() lowers `max_transmits` to this value, which stops
    // further sends while the entry waits out `next`.
    int transmits = 1;
    int max_transmits = 1;
    bool nominating = false;
    // Lets a role conflict answer be told apart from a stale one: if the role has changed since
    // the request left, it must not be flipped back.
    Role role_at_send = Role::Controlling;
    std::uint64_t probes = 0;  // Check, Consent: probes made before it went out (see Agent::probe)
  };
  struct Triggered {
    std::size_t pair;
    bool nominate;
  };

  AgentConfig cfg;
  Random rnd;
  Role role;
  std::uint64_t tie_breaker;
  std::string local_ufrag, local_pwd;
  std::string remote_ufrag, remote_pwd;
  State state = State::New;
  GatheringState gathering = GatheringState::New;

  std::vector<Local> locals;
  std::vector<Remote> remotes;
  std::vector<Pair> pairs;
  std::vector<Txn> txns;
  // Holds at most one entry per pair; later requests for the same pair are merged into it.
  std::deque<Triggered> triggered;
  std::vector<base::SocketAddr> stun_servers;
  std::size_t next_local_id = 0, next_remote_id = 0;

  std::deque<Transmit> out;
  std::deque<Event> events;

  // The latest time handed in, which only moves forward. Calls without a time argument, such as
  // add_remote_candidate(), work with this possibly old value.
  Instant now{};
  Instant next_pace{};
  std::optional<Instant> checking_deadline;
  // Set when a new pair deserves a full checking period. add_pair() may run with an old `now`, so
  // the deadline itself is moved by the next timeout(), which next_timeout() asks for at once.
  bool extend_checking = false;
  // Set whenever a pair first succeeds and reset only together with the pairs, so nomination_due()
  // may dereference it once best_valid() finds something.
  std::optional<Instant> first_success_at;
  // The pair with a nomination queued or in flight. While it is set no other nomination starts.
  std::optional<std::size_t> nominating_pair;
  std::optional<std::size_t> selected;
  // Consent (RFC 7675): the last answer to one of our checks on the
  // selected pair, and the last sign of life of any kind from its remote
  // end (answers, its own authenticated checks, media the driver
  // authenticated), which alone decides "disconnected".
  Instant last_consent{};
  Instant last_alive{};
  Instant next_consent{};
  // Probes made so far, and how many of them the remote end had been asked
  // when it was last heard from with its credentials or keys (see
  // Agent::probe).
  std::uint64_t probes_made = 0;
  std::uint64_t heard_after = 0;

  Impl(AgentConfig c, Random r) : cfg(std::move(c)), rnd(std::move(r)), role(cfg.role) {
    tie_breaker = rnd();
    local_ufrag = cfg.local_ufrag.empty() ? random_text(rnd, 16) : cfg.local_ufrag;
    local_pwd = cfg.local_pwd.empty() ? random_text(rnd, 32) : cfg.local_pwd;
  }

  // ---- helpers ----

  stun::TransactionId new_txid() {
    stun::TransactionId id;
    std::uint64_t a = rnd(), b = rnd();
    std::memcpy(id.data(), &a, 8);
    // A transaction id has 12 bytes: 8 from the first random value and 4 from the second.
    std::memcpy(id.data() + 8, &b, 4);
    return id;
  }

  Duration jitter(Duration d) {
    // Keeps 53 random bits, as many as a double holds exactly, giving `u` in [0, 1). The result
    // lies between 0.8 and 1.2 times `d`: an interval of 5 s becomes 4 to 6 s, so that agents do
    // not send in step.
    double u = static_cast<double>(rnd() >> 11) / static_cast<double>(1ull << 53);
    return std::chrono::duration_cast<Duration>(d * (0.8 + 0.4 * u));
  }

  void set_state(State s) {
    if (state == s) return;
    TLOG_DEBUG(kLog, "ice {} -> {} ({})", to_string(state), to_string(s), local_ufrag);
    state = s;
    events.push_back(StateChanged{s});
  }

  // Failed counts as inactive as well; of the calls here, only restart() leads out of it.
  bool active() const { return state != State::Closed && state != State::Failed; }

  bool is_base(const Local& l) const { return l.cand.type == CandidateType::Host; }

  std::uint64_t compute_pair_priority(const Pair& p) const {
    std::uint32_t lp = locals[p.local].cand.priority;
    std::uint32_t rp = remotes[p.remote].cand.priority;
    return role == Role::Controlling ? pair_priority(lp, rp) : pair_priority(rp, lp);
  }

  std::optional<std::size_t> find_pair(std::size_t l, std::size_t r) const {
    for (std::size_t i = 0; i < pairs.size(); ++i)
      if (pairs[i].local == l && pairs[i].remote == r) return i;
    return std::nullopt;
  }

  // A valid pair learned from a check's answer is not checked itself, so it
  // does not extend the checking time (`checked` false).
  std::optional<std::size_t> add_pair(std::size_t l, std::size_t r, bool checked = true) {
    // A known pair is returned as it is, with its state and counters kept, so callers may add
    // without looking first. The result is empty only when the cap is reached.
    if (auto p = find_pair(l, r)) return p;
    if (pairs.size() >= cfg.max_pairs) {
      TLOG_DEBUG(kLog, "ice pair cap {} reached; not pairing {} with {}", cfg.max_pairs, locals[l].addr,
                 *remotes[r].addr);
      return std::nullopt;
    }
    Pair p{{}, l, r};
    p.priority = compute_pair_priority(p);
    pairs.push_back(p);
    // Candidates that trickle in late thus get their own time to be checked, instead of what
    // remains of the first pair's.
    if (checked) extend_checking = true;
    return pairs.size() - 1;
  }

  void pair_remote_with_bases(std::size_t r) {
    if (!remotes[r].addr) return;
    for (std::size_t l = 0; l < locals.size(); ++l) {
      // Reflexive candidates send from their base's socket, so pairing them here would repeat the
      // base's checks. They enter a pair only through valid_pair_for().
      if (!is_base(locals[l])) continue;
      if (locals[l].addr.is_v4() != remotes[r].addr->is_v4()) continue;
      add_pair(l, r);
    }
  }

  std::optional<std::size_t> find_remote(const base::SocketAddr& a) const {
    for (std::size_t i = 0; i < remotes.size(); ++i)
      if (remotes[i].addr && *remotes[i].addr == a) return i;
    return std::nullopt;
  }

  // The host base that received a datagram: exact address, else (wildcard
  // sockets) same port and the sender's family, preferring a base that
  // already pairs with the sender (`r`, its remote candidate if known).
  std::optional<std::size_t> find_base(const base::SocketAddr& local, const base::SocketAddr& from,
                                       std::optional<std::size_t> r) const {
    for (std::size_t i = 0; i < locals.size(); ++i)
      if (is_base(locals[i]) && locals[i].addr == local) return i;
    std::optional<std::size_t> first;
    std::optional<std::size_t> best;
    std::uint64_t best_prio = 0;
    for (std::size_t i = 0; i < locals.size(); ++i) {
      const auto& l = locals[i];
      if (!is_base(l) || l.addr.port() != local.port() || l.addr.is_v4() != from.is_v4()) continue;
      if (!first) first = i;
      if (r) {
        if (auto p = find_pair(i, *r); p && (!best || pairs[*p].priority > best_prio)) {
          best = i;
          best_prio = pairs[*p].priority;
        }
      }
    }
    return best ? best : first;
  }

  // A local candidate at `addr` that sends from `base` (itself for a host
  // candidate). Peer-reflexive ones are never announced.
  std::size_t add_local(CandidateType type, const base::SocketAddr& addr, const base::SocketAddr& base,
                        const std::string& iface, std::uint16_t local_pref, std::string foundation) {
    Local l;
    l.addr = addr;
    l.base = base;
    l.iface = iface;
    l.local_pref = local_pref;
    Candidate& c = l.cand;
    c.foundation = std::move(foundation);
    c.component = 1;
    c.transport = "udp";
    c.priority = candidate_priority(type, local_pref);
    c.address = ip_text(addr);
    c.port = addr.port();
    c.type = type;
    if (type != CandidateType::Host) {
      c.related_address = ip_text(base);
      c.related_port = base.port();
    }
    l.id = "L" + std::to_string(next_local_id++);
    // The event is queued before the candidate is moved into `locals`, and peer-reflexive ones
    // stay silent because the peer found that address itself.
    if (type != CandidateType::Prflx) events.push_back(LocalCandidate{c});
    locals.push_back(std::move(l));  // `base` and `iface` may point into locals: used up by now
    return locals.size() - 1;
  }

  void push(const base::SocketAddr& local, const base::SocketAddr& dest, std::vector<std::uint8_t> bytes,
            Pair* pair) {
    if (pair) {
      pair->packets_sent++;
      pair->bytes_sent += bytes.size();
    }
    out.push_back(Transmit{local, dest, std::move(bytes)});
  }

  // ---- checks ----

  std::vector<std::uint8_t> build_check(const stun::TransactionId& id, const Pair& p, bool nominate) {
    const Local& l = locals[p.local];
    stun::Builder b(stun::Class::Request, stun::kBinding, id);
    // The receiver's fragment comes first and the message is signed with the receiver's password,
    // so this mirrors what handle_request() expects of the peer's checks.
    b.username(remote_ufrag + ":" + local_ufrag);
    // Not this candidate's own priority: it is the one the peer should give us if it sees the
    // check come from an address it does not know.
    b.priority(candidate_priority(CandidateType::Prflx, l.local_pref));
    if (role == Role::Controlling) b.ice_controlling(tie_breaker);
    else b.ice_controlled(tie_breaker);
    if (nominate) b.use_candidate();
    b.message_integrity(remote_pwd).fingerprint();
    return std::move(b).build();
  }

  void send_check(std::size_t pi, bool nominate, bool consent) {
    Pair& p = pairs[pi];
    const Local& l = locals[p.local];
    Txn t;
    t.id = new_txid();
    t.kind = consent ? TxnKind::Consent : TxnKind::Check;
    t.pair = pi;
    t.bytes = build_check(t.id, p, nominate);
    t.local = l.base;
    t.dest = *remotes[p.remote].addr;
    t.sent_at = now;
    // RFC 8445 section 14.3: spread retransmissions over the checks in
    // flight so that all of them together stay near one per Ta.
    std::size_t busy = 0;
    for (const auto& q : pairs)
      if (q.state == PairState::Waiting || q.state == PairState::InProgress) ++busy;
    // This pair is counted among the busy ones too. With a pacing of 50 ms, 40 pairs give at least
    // 2 s, so the retransmissions of one round fit between the new checks.
    t.rto = std::max<Duration>(cfg.check_rto, cfg.check_pacing * static_cast<long>(busy));
    t.next = now + t.rto;
    t.max_transmits = std::max(1, cfg.max_check_transmits);
    t.nominating = nominate;
    t.role_at_send = role;
    t.probes = probes_made;
    // A pair has one current connectivity check, so a new one retires the last. A pair that has
    // already succeeded stays so while a nominating check is in flight; otherwise it would drop
    // out of best_valid() and update_selection().
    if (!consent) {
      if (p.active) cancel(*p.active);
      p.active = t.id;
      if (p.state != PairState::Succeeded) p.state = PairState::InProgress;
    } else {
      std::size_t n = 0;
      // Walks from the newest entry back and removes the sixteenth consent check before the new
      // one is added, so at most kMaxConsentTxns are kept however often probe() is called.
      for (auto it = txns.rbegin(); it != txns.rend(); ++it)
        if (it->kind == TxnKind::Consent && ++n >= kMaxConsentTxns) {
          // The base of a reverse iterator points one element past it, so the next one's base is
          // the element `it` stands on.
          txns.erase(std::next(it).base());
          break;
        }
    }
    p.requests_sent++;
    push(t.local, t.dest, t.bytes, &p);
    txns.push_back(std::move(t));
    if (state == State::New) begin_checking();
  }

  void begin_checking() {
    set_state(State::Checking);
    checking_deadline = now + cfg.checking_timeout;
  }

  // No more retransmissions; a late answer still counts.
  void cancel(const stun::TransactionId& id) {
    for (auto& t : txns)
      if (t.id == id) t.max_transmits = t.transmits;
  }

  std::vector<Txn>::iterator find_txn(const stun::TransactionId& id) {
    return std::find_if(txns.begin(), txns.end(), [&](const Txn& t) { return t.id == id; });
  }

  // Queues a check ahead of the ordinary ones. If the pair is already queued, only the nomination
  // flag is merged in, so a nomination is not lost to a plain request. The check in flight stops
  // retransmitting, as the new one takes over.
  void enqueue_triggered(std::size_t pi, bool nominate) {
    for (auto& t : triggered)
      if (t.pair == pi) {
        t.nominate = t.nominate || nominate;
        return;
      }
    Pair& p = pairs[pi];
    if (p.active) cancel(*p.active);
    if (p.state != PairState::Succeeded) p.state = PairState::Waiting;
    triggered.push_back({pi, nominate});
  }

  // Without the remote credentials a check can be neither addressed nor signed. Triggered checks
  // queued before they arrive stay in the queue until then.
  bool can_check() const { return active() && !remote_ufrag.empty(); }

  std::optional<std::size_t> next_ordinary() const {
    // Once a pair is selected the remaining waiting pairs are left alone; triggered and consent
    // checks still go out.
    if (selected) return std::nullopt;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < pairs.size(); ++i)
      if (pairs[i].state == PairState::Waiting && (!best || pairs[i].priority > pairs[*best].priority)) best = i;
    return best;
  }

  bool pacing_work() const { return can_check() && (!triggered.empty() || next_ordinary()); }

  void pace() {
    // One check per pacing interval. Triggered checks go first, so ordinary ones wait until that
    // queue is empty.
    if (!can_check() || now < next_pace) return;
    while (!triggered.empty()) {
      Triggered t = triggered.front();
      triggered.pop_front();
      send_check(t.pair, t.nominate, false);
      next_pace = now + cfg.check_pacing;
      return;
    }
    if (auto pi = next_ordinary()) {
      send_check(*pi, false, false);
      next_pace = now + cfg.check_pacing;
    }
  }

  // ---- nomination and selection ----

  std::optional<std::size_t> best_valid() const {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < pairs.size(); ++i)
      if (pairs[i].state == PairState::Succeeded && (!best || pairs[i].priority > pairs[*best].priority)) best = i;
    return best;
  }

  // True while a pair with a higher priority may still succeed, which is the one reason to hold
  // back a nomination.
  bool better_pending(std::uint64_t prio) const {
    for (const auto& p : pairs)
      if ((p.state == PairState::Waiting || p.state == PairState::InProgress) && p.priority > prio) return true;
    return false;
  }

  // Empty unless we are controlling and nothing is selected or being nominated. The best valid
  // pair is due at once when no better one is pending; otherwise it waits until `nomination_wait`
  // after the first success. With a wait of 1 s and a first success at 3 s, that is 4 s at the
  // latest.
  std::optional<Instant> nomination_due() const {
    if (role != Role::Controlling || selected || nominating_pair || !can_check()) return std::nullopt;
    auto best = best_valid();
    if (!best) return std::nullopt;
    if (!better_pending(pairs[*best].priority)) return now;
    return *first_success_at + cfg.nomination_wait;
  }

  void nominate_if_due() {
    auto due = nomination_due();
    if (!due || now < *due) return;
    auto best = *best_valid();
    nominating_pair = best;
    TLOG_DEBUG(kLog, "ice nominating {} -> {}", locals[pairs[best].local].addr, *remotes[pairs[best].remote].addr);
    // Ahead of every other triggered check.
    std::erase_if(triggered, [&](const Triggered& t) { return t.pair == best; });
    triggered.push_front({best, true});
  }

  SelectedPair describe(std::size_t pi) const {
    const Pair& p = pairs[pi];
    const Local& l = locals[p.local];
    const Remote& r = remotes[p.remote];
    // Gives the base and not the candidate's address as the local end, because datagrams have to
    // leave from the base's socket.
    return SelectedPair{l.base, *r.addr, l.cand, r.cand};
  }

  // Picks the highest-priority pair that is both nominated and proven by our own check. The
  // controlled side may thus move to a better pair when the peer nominates several; the
  // controlling side keeps its first.
  void update_selection() {
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Pair& p = pairs[i];
      if (!p.nominated || p.state != PairState::Succeeded) continue;
      if (!pick || p.priority > pairs[*pick].priority) pick = i;
    }
    if (!pick || pick == selected) return;
    if (role == Role::Controlling && selected) return;  // the controlling side keeps what it nominated
    selected = pick;
    // Consent starts from the moment of selection: the check that led here has just shown the peer
    // to be there, and older times would let consent() expire at once.
    last_consent = last_alive = now;
    next_consent = now + jitter(cfg.consent_interval);
    TLOG_DEBUG(kLog, "ice selected {} -> {} ({})", locals[pairs[*pick].local].addr,
               *remotes[pairs[*pick].remote].addr, to_string(role));
    events.push_back(SelectedPairChanged{describe(*pick)});
    if (state == State::New || state == State::Checking || state == State::Disconnected) set_state(State::Connected);
  }

  void drop_selection() {
    if (!selected) return;
    selected.reset();
    events.push_back(SelectedPairChanged{std::nullopt});
  }

  void switch_role(Role r) {
    if (role == r) return;
    TLOG_DEBUG(kLog, "ice role conflict: {} -> {}", to_string(role), to_string(r));
    role = r;
    // The pair formula depends on which side is controlling, so the priorities are worked out
    // again. A nomination in progress is forgotten because it belonged to the old role.
    for (auto& p : pairs) p.priority = compute_pair_priority(p);
    nominating_pair.reset();
  }

  // ---- inbound ----

  void respond(const stun::Message& req, const base::SocketAddr& base, const base::SocketAddr& from,
               Pair* pair) {
    auto bytes = stun::Builder(stun::Class::Success, stun::kBinding, req.transaction_id())
                     .xor_mapped_address(from)
                     .message_integrity(local_pwd)
                     .fingerprint()
                     .build();
    if (pair) pair->responses_sent++;
    push(base, from, std::move(bytes), pair);
  }

  void respond_error(const stun::Message& req, const base::SocketAddr& base, const base::SocketAddr& from, int code,
                     std::string_view reason, std::span<const std::uint16_t> unknown = {}) {
    stun::Builder b(stun::Class::Error, stun::kBinding, req.transaction_id());
    b.error_code(code, reason);
    if (!unknown.empty()) b.unknown_attributes(unknown);
    // Passes no pair, so error answers do not appear in the pair counters.
    push(base, from, std::move(b.message_integrity(local_pwd).fingerprint()).build(), nullptr);
  }

  // Handles a peer's check in a fixed order: user name and integrity, then unknown attributes,
  // then role conflicts, and only then state that creates candidates or pairs. A request that
  // fails an earlier step leaves no candidate or pair behind, and the failures before the
  // integrity check get no answer.
  void handle_request(const stun::Message& m, const base::SocketAddr& local, const base::SocketAddr& from) {
    if (!active()) return;
    auto user = m.username();
    if (!user) return;
    auto colon = user->find(':');
    if (colon == std::string_view::npos || user->substr(0, colon) != local_ufrag) return;
    if (!m.verify_integrity(local_pwd)) {
      TLOG_DEBUG(kLog, "ice request from {} fails integrity", from);
      return;
    }
    if (m.has_fingerprint() && !m.verify_fingerprint()) return;
    // The peer's checks may arrive before its credentials do; then only our own half of the user
    // name can be compared.
    if (!remote_ufrag.empty() && user->substr(colon + 1) != remote_ufrag) return;
    // Only the remote end has our password: from wherever it came, it is
    // there now.
    heard_after = probes_made;
    auto ri = find_remote(from);
    auto bi = find_base(local, from, ri);
    if (!bi) return;
    base::SocketAddr base = locals[*bi].addr;

    auto unknown = m.unknown_comprehension_required();
    if (!unknown.empty()) {
      respond_error(m, base, from, stun::kUnknownAttribute, "Unknown Attribute", unknown);
      return;
    }
    if (role == Role::Controlling && m.ice_controlling()) {
      // The larger tie-breaker ends up controlling. If both claim control and we hold 9 against 5,
      // we answer with a conflict and the peer gives way; with 5 against 9 we switch and go on
      // with this request. The branch below is the mirror case, and there we switch when ours is
      // at least as large.
      if (tie_breaker >= *m.ice_controlling()) {
        respond_error(m, base, from, stun::kRoleConflict, "Role Conflict");
        return;
      }
      switch_role(Role::Controlled);
    } else if (role == Role::Controlled && m.ice_controlled()) {
      if (tie_breaker >= *m.ice_controlled()) {
        switch_role(Role::Controlling);
      } else {
        respond_error(m, base, from, stun::kRoleConflict, "Role Conflict");
        return;
      }
    }

    if (!ri && remotes.size() < cfg.max_remote_candidates && usable_family(cfg, from.ip())) {
      // Peer-reflexive: the peer's address as we see it.
      Remote r;
      r.cand.foundation = std::to_string(rnd() & 0xFFFFFFFF);
      // The peer states the priority its address should have. Without that attribute a
      // peer-reflexive default is used, and zero is raised to 1.
      r.cand.priority = m.priority().value_or(candidate_priority(CandidateType::Prflx, 65535));
      if (r.cand.priority == 0) r.cand.priority = 1;
      r.cand.address = ip_text(from);
      r.cand.port = from.port();
      r.cand.type = CandidateType::Prflx;
      r.addr = from;
      r.id = "R" + std::to_string(next_remote_id++);
      remotes.push_back(std::move(r));
      ri = remotes.size() - 1;
    }
    std::optional<std::size_t> pi;
    if (ri) pi = add_pair(*bi, *ri);
    // Taken after add_pair(), which may reallocate the vector. It stays null when a limit
    // prevented the candidate or the pair; the request is answered all the same, but nothing more
    // is done with it.
    Pair* pair = pi ? &pairs[*pi] : nullptr;
    if (pair) {
      pair->requests_received++;
      pair->packets_received++;
      pair->bytes_received += m.bytes().size();
    }
    respond(m, base, from, pair);
    if (!pair) return;
    // The peer knows our password: it is there, though its check says
    // nothing of its consent to receive from us.
    if (selected && *selected == *pi && consenting()) alive();
    bool use = m.use_candidate() && role == Role::Controlled;
    // A nomination takes effect at once only if our own check has succeeded. Otherwise it is
    // remembered and a check back is queued, which also tests the direction from us to the peer.
    if (pair->state == PairState::Succeeded) {
      if (use && !pair->nominated) {
        pair->nominated = true;
        update_selection();
      }
    } else {
      if (use) pair->nominate_on_success = true;
      enqueue_triggered(*pi, false);
    }
  }

  // Finds the pair that an answer proves, which need not be the one checked. If the peer saw our
  // base's own address, it is the same pair. Behind a NAT it is a pair whose local candidate has
  // the mapped address, created if needed. If a limit forbids that, the checked pair stands in for
  // it.
  std::size_t valid_pair_for(std::size_t pi, const base::SocketAddr& mapped) {
    const Local& l = locals[pairs[pi].local];
    if (l.addr == mapped) return pi;
    std::optional<std::size_t> li;
    for (std::size_t i = 0; i < locals.size(); ++i)
      if (locals[i].addr == mapped && locals[i].base == l.base) li = i;
    if (!li) {
      if (locals.size() >= kMaxLocalCandidates) return pi;
      li = add_local(CandidateType::Prflx, mapped, l.base, l.iface, l.local_pref,
                     foundation_of("prflx", ip_text(l.base)));
    }
    return add_pair(*li, pairs[pi].remote, false).value_or(pi);
  }

  void handle_response(const stun::Message& m, const base::SocketAddr& local, const base::SocketAddr& from) {
    auto it = find_txn(m.transaction_id());
    if (it == txns.end()) return;
    if (it->kind == TxnKind::Srflx) {
      // A server's answer is matched by transaction id and source address. One from elsewhere is
      // ignored and the transaction stays open for the real answer.
      if (from != it->dest) return;
      Txn t = std::move(*it);
      txns.erase(it);
      handle_srflx_response(t, m);
      return;
    }
    // A failed agent stays failed until restarted: an answer that arrives
    // after the checks gave up or consent ran out must not select a pair.
    if (!active()) return;
    // Tested before the transaction is removed, so an answer that does not verify leaves the check
    // waiting.
    if (!m.verify_integrity(remote_pwd)) {
      TLOG_DEBUG(kLog, "ice response from {} fails integrity", from);
      return;
    }
    if (m.has_fingerprint() && !m.verify_fingerprint()) return;
    Txn txn = std::move(*it);
    txns.erase(it);
    std::size_t pi = txn.pair;
    // A check that was superseded may still bring success, but its failure must not fail a pair
    // whose newer check is under way.
    bool was_active = pairs[pi].active == txn.id;
    if (was_active) pairs[pi].active.reset();
    // Symmetric: the answer must come from where the request went, to the
    // socket it left from.
    if (from != txn.dest || local.port() != txn.local.port()) {
      if (was_active && txn.kind == TxnKind::Check) fail_pair(pi);
      return;
    }
    // An answer tells of the moment its check went out, not of now: one to
    // a check older than a probe may have left before the end went away.
    heard_after = std::max(heard_after, txn.probes);
    Pair& p = pairs[pi];
    p.responses_received++;
    p.packets_received++;
    p.bytes_received += m.bytes().size();
    if (m.cls() == stun::Class::Error) {
      auto ec = m.error_code();
      if (ec && ec->code == stun::kRoleConflict) {
        // Two checks sent in the same role may both be answered with a conflict. The first answer
        // switches the role; the second finds it already changed and leaves it. The check then
        // goes out again in the new role.
        if (txn.role_at_send == role)
          switch_role(role == Role::Controlling ? Role::Controlled : Role::Controlling);
        if (txn.kind == TxnKind::Check) enqueue_triggered(pi, false);
        if (nominating_pair == pi) nominating_pair.reset();
        return;
      }
      if (txn.kind == TxnKind::Check && was_active) fail_pair(pi);
      return;
    }
    auto mapped = m.xor_mapped_address();
    if (!mapped) {
      if (txn.kind == TxnKind::Check && was_active) fail_pair(pi);
      return;
    }
    p.rtt = now - txn.sent_at;
    if (txn.kind == TxnKind::Consent || (selected && *selected == pi)) {
      last_consent = now;
      // Consent is fresh: the other checks in flight need not go again.
      for (auto& t : txns)
        if (t.kind == TxnKind::Consent) cancel(t.id);
      alive();
    }
    if (txn.kind == TxnKind::Consent) return;

    // May add a pair and so move the vector; `p` must not be used after this line, and the pairs
    // are reached by index instead.
    std::size_t vi = valid_pair_for(pi, base::SocketAddr(mapped->ip().unmapped(), mapped->port()));
    // Both the checked pair and the proven pair count as succeeded, but the nomination goes to the
    // proven one.
    pairs[pi].state = PairState::Succeeded;
    pairs[vi].state = PairState::Succeeded;
    pairs[vi].rtt = pairs[pi].rtt;
    if (!first_success_at) first_success_at = now;
    if (txn.nominating) {
      pairs[vi].nominated = true;
      if (nominating_pair == pi) nominating_pair.reset();
    }
    // The flag may sit on either pair: the peer's request marked the pair with the host base,
    // while the pair our answer proves may have a reflexive candidate.
    if (role == Role::Controlled && (pairs[pi].nominate_on_success || pairs[vi].nominate_on_success))
      pairs[vi].nominated = true;
    update_selection();
  }

  void fail_pair(std::size_t pi) {
    Pair& p = pairs[pi];
    // A failed repeat check does not undo an earlier success. A failed nomination does, because
    // best_valid() would otherwise pick the same pair again and again.
    if (p.state != PairState::Succeeded) p.state = PairState::Failed;
    if (nominating_pair == pi) {
      nominating_pair.reset();
      p.state = PairState::Failed;
    }
  }

  // ---- gathering ----

  // `t` is already out of txns.
  void handle_srflx_response(const Txn& t, const stun::Message& m) {
    std::optional<base::SocketAddr> mapped;
    // An error answer or one without an address yields no candidate, but it still ends this
    // request and may complete the gathering.
    if (m.cls() == stun::Class::Success) {
      mapped = m.xor_mapped_address();
      if (!mapped) mapped = m.mapped_address();
    }
    if (mapped) {
      base::SocketAddr a(mapped->ip().unmapped(), mapped->port());
      // Without a NAT the server reports the host address itself, and several servers often report
      // the same mapping; neither is worth a second candidate.
      bool known = std::any_of(locals.begin(), locals.end(), [&](const Local& l) { return l.addr == a; });
      const Local& base = locals[t.base];
      if (!known && locals.size() < kMaxLocalCandidates && a.is_v4() == base.addr.is_v4())
        add_local(CandidateType::Srflx, a, base.addr, base.iface, base.local_pref,
                  foundation_of("srflx", ip_text(base.addr), ip_text(t.dest)));
    }
    maybe_gathering_complete();
  }

  void maybe_gathering_complete() {
    if (gathering != GatheringState::Gathering) return;
    // Gathering ends when no server request is outstanding, whether it was answered or ran out of
    // sends. Leaving the Gathering state here makes the event go out once.
    for (const auto& t : txns)
      if (t.kind == TxnKind::Srflx) return;
    gathering = GatheringState::Complete;
    events.push_back(GatheringComplete{});
  }

  // ---- timers ----

  void retransmit_and_expire() {
    for (std::size_t i = 0; i < txns.size();) {
      Txn& t = txns[i];
      if (now < t.next) {
        ++i;
        continue;
      }
      if (t.transmits < t.max_transmits && active()) {
        t.transmits++;
        // Server requests simply double. Checks double up to a cap but never shrink: under a cap
        // of 1.6 s, 0.5 s becomes 1 s and then 1.6 s, while a start of 3 s, spread over many
        // pairs, stays at 3 s.
        t.rto = t.kind == TxnKind::Srflx ? t.rto * 2 : std::max(t.rto, std::min<Duration>(t.rto * 2, cfg.max_check_rto));
        t.next = now + t.rto;
        // An answer to a consent check counts however late it comes.
        if (t.kind == TxnKind::Consent && t.transmits == t.max_transmits)
          t.next = std::max(t.next, t.sent_at + cfg.consent_timeout);
        Pair* p = t.kind == TxnKind::Srflx ? nullptr : &pairs[t.pair];
        if (p) p->requests_sent++;
        push(t.local, t.dest, t.bytes, p);
        ++i;
        continue;
      }
      // Moved out first because erasing ends the life of `t`. The index is not advanced, as the
      // next entry has slid into this place.
      Txn dead = std::move(t);
      txns.erase(txns.begin() + static_cast<std::ptrdiff_t>(i));
      // A cancelled or replaced check is no longer the pair's active one and expires without
      // effect on the pair.
      if (dead.kind == TxnKind::Check && pairs[dead.pair].active == dead.id) {
        pairs[dead.pair].active.reset();
        fail_pair(dead.pair);
      }
      if (dead.kind == TxnKind::Srflx) maybe_gathering_complete();
    }
  }

  bool consenting() const { return selected && (state == State::Connected || state == State::Disconnected); }

  // The selected pair's remote end showed it is there.
  void alive() {
    last_alive = now;
    if (state == State::Disconnected) set_state(State::Connected);
  }

  // A check with a new transaction every 4-6 s, answered or not; while
  // unanswered each is retransmitted like a connectivity check, so one lost
  // datagram costs half a second, not a consent interval.
  void consent() {
    if (!consenting()) return;
    // Measured from the last answer to our own checks. The peer's requests and media refresh only
    // `last_alive`, so they hold off Disconnected but cannot prevent this failure.
    if (now - last_consent >= cfg.consent_timeout) {
      TLOG_DEBUG(kLog, "ice consent lost ({})", local_ufrag);
      drop_selection();
      set_state(State::Failed);
      triggered.clear();
      return;
    }
    // Disconnected is a reversible warning: the pair stays selected, checks go on, and alive()
    // brings back Connected.
    if (now - last_alive >= cfg.disconnected_timeout && state == State::Connected) {
      TLOG_DEBUG(kLog, "ice nothing heard for {} ms ({})",
                 std::chrono::duration_cast<std::chrono::milliseconds>(now - last_alive).count(), local_ufrag);
      set_state(State::Disconnected);
    }
    if (now >= next_consent) {
      next_consent = now + jitter(cfg.consent_interval);
      send_check(*selected, false, true);
    }
  }

  // The order matters. The deadline is extended before it is tested, so a new pair is not cut off.
  // Expired checks are cleared before nomination, so a failed nomination makes room for another
  // pair. pace() comes after, so a fresh nomination can leave in the same call.
  void timeout(Instant t) {
    now = std::max(now, t);
    if (state == State::Closed) return;
    if (extend_checking) {
      extend_checking = false;
      if (checking_deadline) checking_deadline = std::max(*checking_deadline, now + cfg.checking_timeout);
    }
    retransmit_and_expire();
    if (state == State::Checking && !selected && checking_deadline && now >= *checking_deadline) {
      TLOG_DEBUG(kLog, "ice checks found no path in time ({})", local_ufrag);
      set_state(State::Failed);
      triggered.clear();
    }
    nominate_if_due();
    pace();
    consent();
  }

  // Mirrors the conditions in timeout(): a timer missing here would fire late, and one that
  // timeout() does not act on would wake the caller repeatedly. The result may lie in the past,
  // which means due at once.
  std::optional<Instant> next_timeout() const {
    if (state == State::Closed) return std::nullopt;
    std::optional<Instant> at;
    auto consider = [&](Instant x) {
      if (!at || x < *at) at = x;
    };
    for (const auto& t : txns) consider(t.next);
    if (extend_checking) consider(now);
    if (pacing_work()) consider(next_pace);
    if (auto n = nomination_due()) consider(*n);
    if (state == State::Checking && !selected && checking_deadline) consider(*checking_deadline);
    if (consenting()) {
      consider(next_consent);
      if (state == State::Connected) consider(last_alive + cfg.disconnected_timeout);
      consider(last_consent + cfg.consent_timeout);
    }
    return at;
  }
};

Agent::Agent(AgentConfig config, Random random) : impl_(std::make_unique<Impl>(std::move(config), std::move(random))) {}
Agent::~Agent() = default;

Role Agent::role() const { return impl_->role; }
std::uint64_t Agent::tie_breaker() const { return impl_->tie_breaker; }
const std::string& Agent::local_ufrag() const { return impl_->local_ufrag; }
const std::string& Agent::local_pwd() const { return impl_->local_pwd; }
State Agent::state() const { return impl_->state; }
GatheringState Agent::gathering_state() const { return impl_->gathering; }

base::Result<void> Agent::set_remote_credentials(std::string ufrag, std::string pwd) {
  if (ufrag.empty() || ufrag.size() > 256 || pwd.empty() || pwd.size() > 256)
    return std::unexpected(base::Error("bad remote ice credentials"));
  // A colon separates the two fragments in a check's user name, so it cannot be part of one.
  if (ufrag.find(':') != std::string::npos) return std::unexpected(base::Error("bad remote ice credentials"));
  impl_->remote_ufrag = std::move(ufrag);
  impl_->remote_pwd = std::move(pwd);
  return {};
}

base::Result<void> Agent::add_host_base(const HostBase& b) {
  auto& d = *impl_;
  if (d.state == State::Closed) return std::unexpected(base::Error("ice agent closed"));
  // Addresses are stored in unmapped form throughout, so that an IPv4 address written as IPv6
  // compares equal to the plain one.
  base::SocketAddr a(b.address.ip().unmapped(), b.address.port());
  if (a.port() == 0 || unreachable_ip(a.ip())) return std::unexpected(base::Error(fmt::format("unusable host address {}", a)));
  if (!usable_family(d.cfg, a.ip())) return std::unexpected(base::Error(fmt::format("address family of {} is off", a)));
  for (const auto& l : d.locals)
    if (l.addr == a) return {};
  std::size_t bases = std::count_if(d.locals.begin(), d.locals.end(), [&](const auto& l) { return d.is_base(l); });
  if (bases >= d.cfg.max_host_bases) return std::unexpected(base::Error("too many host addresses"));
  // Earlier bases are preferred: the first gets local preference 65535, the second 65534. Add them
  // in order of preference.
  std::size_t li = d.add_local(CandidateType::Host, a, a, b.interface, static_cast<std::uint16_t>(65535 - bases),
                               foundation_of("host", ip_text(a)));
  if (d.gathering == GatheringState::New) d.gathering = GatheringState::Gathering;
  for (std::size_t r = 0; r < d.remotes.size(); ++r)
    if (d.remotes[r].addr && d.remotes[r].addr->is_v4() == a.is_v4()) d.add_pair(li, r);
  return {};
}

// Duplicates and servers beyond eight are ignored without notice. A server is asked only by a
// start_gathering() that comes after this call.
void Agent::add_stun_server(const base::SocketAddr& server) {
  base::SocketAddr s(server.ip().unmapped(), server.port());
  auto& v = impl_->stun_servers;
  if (std::find(v.begin(), v.end(), s) == v.end() && v.size() < 8) v.push_back(s);
}

// Sends one request for each pair of a server and a host base of the same family. With no such
// pair, gathering completes immediately. Bases and servers should therefore be added first.
void Agent::start_gathering(Instant now) {
  auto& d = *impl_;
  d.now = std::max(d.now, now);
  if (d.state == State::Closed || d.gathering == GatheringState::Complete) return;
  d.gathering = GatheringState::Gathering;
  for (const auto& s : d.stun_servers) {
    for (std::size_t bi = 0; bi < d.locals.size(); ++bi) {
      const auto& l = d.locals[bi];
      if (!d.is_base(l) || l.addr.is_v4() != s.is_v4()) continue;
      Impl::Txn t;
      t.id = d.new_txid();
      t.kind = Impl::TxnKind::Srflx;
      t.base = bi;
      t.bytes = stun::Builder(stun::Class::Request, stun::kBinding, t.id).build();
      t.local = l.addr;
      t.dest = s;
      t.sent_at = d.now;
      t.rto = d.cfg.srflx_rto;
      t.next = d.now + t.rto;
      t.max_transmits = std::max(1, d.cfg.max_srflx_transmits);
      d.push(t.local, t.dest, t.bytes, nullptr);
      d.txns.push_back(std::move(t));
    }
  }
  d.maybe_gathering_complete();
}

base::Result<void> Agent::add_remote_candidate(const Candidate& c) {
  auto& d = *impl_;
  if (d.state == State::Closed) return std::unexpected(base::Error("ice agent closed"));
  // A candidate carrying another fragment belongs to another ICE generation. It is ignored and not
  // reported as an error, as it can arrive late in normal use.
  if (auto u = c.ufrag(); u && !d.remote_ufrag.empty() && *u != d.remote_ufrag) return {};
  Impl::Remote r;
  r.cand = c;
  auto ip = c.ip();
  if (!ip) {
    // An mDNS name is accepted although it has no address: it is listed without `addr`, and so it
    // is neither paired nor checked.
    if (!c.is_mdns()) return std::unexpected(base::Error(fmt::format("unsupported candidate address {}", c.address)));
  } else if (c.port == 0 || unreachable_ip(*ip)) {
    return std::unexpected(base::Error(fmt::format("unusable candidate address {} {}", c.address, c.port)));
  }
  bool checkable = ip && c.is_udp() && c.component == 1 && usable_family(d.cfg, *ip);
  if (checkable) {
    base::SocketAddr a(*ip, c.port);
    if (auto existing = d.find_remote(a)) {
      // A signalled candidate replaces what a check taught us about it.
      auto& e = d.remotes[*existing];
      if (e.cand.type == CandidateType::Prflx && c.type != CandidateType::Prflx) {
        e.cand = c;
        // The signalled candidate may have another priority than the peer-reflexive guess, so the
        // pairs built on it are ranked anew. Their state and counters are kept.
        for (auto& p : d.pairs)
          if (p.remote == *existing) p.priority = d.compute_pair_priority(p);
      }
      return {};
    }
    r.addr = a;
  } else {
    for (const auto& e : d.remotes)
      if (e.cand.address == c.address && e.cand.port == c.port && e.cand.transport == c.transport) return {};
  }
  if (d.remotes.size() >= d.cfg.max_remote_candidates)
    return std::unexpected(base::Error(fmt::format("too many remote candidates (limit {})", d.cfg.max_remote_candidates)));
  r.id = "R" + std::to_string(d.next_remote_id++);
  d.remotes.push_back(std::move(r));
  d.pair_remote_with_bases(d.remotes.size() - 1);
  return {};
}

void Agent::handle_stun(Instant now, const base::SocketAddr& local, const base::SocketAddr& from_raw,
                        std::span<const std::uint8_t> bytes) {
  auto& d = *impl_;
  d.now = std::max(d.now, now);
  if (d.state == State::Closed) return;
  auto m = stun::Message::parse(bytes);
  if (!m) {
    TLOG_DEBUG(kLog, "ice dropped datagram from {}: {}", from_raw, m.error());
    return;
  }
  if (m->method() != stun::kBinding) return;
  // A dual-stack socket can report an IPv4 sender in mapped IPv6 form, which would not match the
  // stored candidates.
  base::SocketAddr from(from_raw.ip().unmapped(), from_raw.port());
  switch (m->cls()) {
    case stun::Class::Request:
      d.handle_request(*m, local, from);
      break;
    case stun::Class::Success:
    case stun::Class::Error:
      d.handle_response(*m, local, from);
      break;
    case stun::Class::Indication:
      break;
  }
}

void Agent::handle_timeout(Instant now) { impl_->timeout(now); }

std::optional<Instant> Agent::poll_timeout() const { return impl_->next_timeout(); }

std::optional<Transmit> Agent::poll_transmit() {
  auto& q = impl_->out;
  if (q.empty()) return std::nullopt;
  Transmit t = std::move(q.front());
  q.pop_front();
  return t;
}

std::optional<Event> Agent::poll_event() {
  auto& q = impl_->events;
  if (q.empty()) return std::nullopt;
  Event e = std::move(q.front());
  q.pop_front();
  return e;
}

std::optional<SelectedPair> Agent::selected_pair() const {
  if (!impl_->selected) return std::nullopt;
  return impl_->describe(*impl_->selected);
}

bool Agent::is_valid_remote(const base::SocketAddr& from_raw) const {
  base::SocketAddr from(from_raw.ip().unmapped(), from_raw.port());
  const auto& d = *impl_;
  if (d.state == State::Closed || d.state == State::Failed) return false;
  // A pair that passed our check, or whose remote proved it knows our
  // password by checking us: DTLS may arrive before our own check is done.
  auto valid = [&](const Impl::Pair& p) {
    return (p.state == PairState::Succeeded || p.requests_received > 0) && *d.remotes[p.remote].addr == from;
  };
  // Once connected, nearly every datagram comes over the selected pair.
  if (d.selected && valid(d.pairs[*d.selected])) return true;
  return std::any_of(d.pairs.begin(), d.pairs.end(), valid);
}

// Counts the driver's own traffic towards the selected pair; the agent sees only STUN itself.
// Without a selection there is no pair to charge, so the bytes are not counted.
void Agent::record_data_sent(std::size_t bytes) {
  auto& d = *impl_;
  if (!d.selected) return;
  d.pairs[*d.selected].packets_sent++;
  d.pairs[*d.selected].bytes_sent += bytes;
}

void Agent::record_data_received(std::size_t bytes) {
  auto& d = *impl_;
  if (!d.selected) return;
  d.pairs[*d.selected].packets_received++;
  d.pairs[*d.selected].bytes_received += bytes;
}

void Agent::record_peer_traffic(Instant now, const base::SocketAddr& from_raw) {
  auto& d = *impl_;
  d.now = std::max(d.now, now);
  // Only the remote end has the keys, and the driver turns replays away.
  d.heard_after = d.probes_made;
  if (!d.consenting()) return;
  base::SocketAddr from(from_raw.ip().unmapped(), from_raw.port());
  // Traffic from another address still counts for heard_since() above, but it says nothing about
  // the selected path, so it does not restore Connected.
  if (*d.remotes[d.pairs[*d.selected].remote].addr != from) return;
  d.alive();
}

// Starts a liveness question: the returned mark goes to heard_since() later. The mark is taken
// before the check is sent, so that the check carries it. Outside an established connection
// nothing is sent, yet a request from the peer can still answer the question.
std::uint64_t Agent::probe(Instant now) {
  auto& d = *impl_;
  d.now = std::max(d.now, now);
  const std::uint64_t mark = ++d.probes_made;
  if (d.consenting()) {
    // The check sent here takes the place of the regular one, so the next follows a full interval
    // later.
    d.next_consent = d.now + d.jitter(d.cfg.consent_interval);
    d.send_check(*d.selected, false, true);
  }
  return mark;
}

bool Agent::heard_since(std::uint64_t mark) const { return impl_->heard_after >= mark; }

std::vector<Candidate> Agent::local_candidates() const {
  std::vector<Candidate> out;
  for (const auto& l : impl_->locals)
    if (l.cand.type != CandidateType::Prflx) out.push_back(l.cand);
  return out;
}

Stats Agent::stats() const {
  const auto& d = *impl_;
  Stats s;
  for (const auto& l : d.locals)
    s.local_candidates.push_back(CandidateStats{l.id, l.cand.type, l.cand.address, l.cand.port, "udp", l.cand.priority,
                                                l.iface, true});
  for (const auto& r : d.remotes)
    s.remote_candidates.push_back(CandidateStats{r.id, r.cand.type, r.cand.address, r.cand.port, r.cand.transport,
                                                 r.cand.priority, {}, r.addr.has_value()});
  for (std::size_t i = 0; i < d.pairs.size(); ++i) {
    const auto& p = d.pairs[i];
    PairStats ps;
    ps.local_candidate_id = d.locals[p.local].id;
    ps.remote_candidate_id = d.remotes[p.remote].id;
    ps.id = ps.local_candidate_id + "-" + ps.remote_candidate_id;
    ps.state = p.state;
    ps.nominated = p.nominated;
    ps.selected = d.selected && *d.selected == i;
    ps.priority = p.priority;
    // Copies just the counters shared by Pair and PairStats through their common base.
    static_cast<PairCounters&>(ps) = p;
    ps.rtt = p.rtt;
    s.pairs.push_back(std::move(ps));
  }
  return s;
}

// Begins a new ICE generation: new local credentials, no remote ones, and no pairs. Host and
// server-reflexive candidates survive, as do outstanding server requests. New remote credentials
// and candidates have to be supplied before checks can start.
void Agent::restart(std::string ufrag, std::string pwd) {
  auto& d = *impl_;
  if (d.state == State::Closed) return;
  d.local_ufrag = ufrag.empty() ? random_text(d.rnd, 16) : std::move(ufrag);
  d.local_pwd = pwd.empty() ? random_text(d.rnd, 32) : std::move(pwd);
  d.remote_ufrag.clear();
  d.remote_pwd.clear();
  d.drop_selection();
  d.pairs.clear();
  d.remotes.clear();
  d.triggered.clear();
  std::erase_if(d.txns, [](const Impl::Txn& t) { return t.kind != Impl::TxnKind::Srflx; });
  // Local prflx candidates belong to the old pairs; they are never signalled.
  std::vector<Impl::Local> kept;
  // Removing the peer-reflexive entries shifts the indexes, so the surviving server requests must
  // be pointed at their bases' new places. A base is a host candidate and is always kept, so each
  // such entry is valid.
  std::vector<std::size_t> remap(d.locals.size(), 0);
  for (std::size_t i = 0; i < d.locals.size(); ++i)
    if (d.locals[i].cand.type != CandidateType::Prflx) {
      remap[i] = kept.size();
      kept.push_back(d.locals[i]);
    }
  for (auto& t : d.txns) t.base = remap[t.base];
  d.locals = std::move(kept);
  d.first_success_at.reset();
  d.nominating_pair.reset();
  d.checking_deadline = d.now + d.cfg.checking_timeout;
  // There is no time argument here and `now` may be old; the next timeout() extends the deadline
  // from the actual time.
  d.extend_checking = true;
  // Announced again because the peer needs the candidates under the new credentials. Completion is
  // repeated too if gathering had already ended.
  for (const auto& l : d.locals) d.events.push_back(LocalCandidate{l.cand});
  if (d.gathering == GatheringState::Complete) d.events.push_back(GatheringComplete{});
  d.set_state(State::Checking);
}

// Final: restart() does not revive a closed agent. Datagrams not yet polled are discarded, while
// queued events, including the change to Closed, can still be polled. The selection is cleared
// without an event of its own.
void Agent::close() {
  auto& d = *impl_;
  if (d.state == State::Closed) return;
  d.out.clear();
  d.txns.clear();
  d.triggered.clear();
  d.selected.reset();
  d.set_state(State::Closed);
}

}  // namespace tavro::webrtc::ice
