#include "webrtc/ice/agent.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace tavro::webrtc::ice {
namespace {

using namespace std::chrono_literals;
using base::SocketAddr;

SocketAddr addr(const char* s) { return *SocketAddr::parse(s); }

Random seeded(std::uint64_t seed) {
  auto g = std::make_shared<std::mt19937_64>(seed);
  return [g] { return (*g)(); };
}

// A simulated network of agents on virtual time: datagrams are delayed,
// lost and reordered as configured; one agent may sit behind a NAT; a STUN
// server answers Binding requests with the source it sees.
class Sim {
 public:
  struct Node {
    std::unique_ptr<Agent> agent;
    SocketAddr base;
    bool wildcard = false;  // hands the agent 0.0.0.0:port as `local`
    std::vector<State> states;
    std::optional<Instant> connected_at;
    std::vector<Candidate> gathered;
    bool gathering_complete = false;
    std::optional<SelectedPair> selected;
    Instant last_in{}, last_answer_in{};  // delivered to it: anything, answers
    std::vector<std::pair<Instant, stun::TransactionId>> checks_out;  // its requests, as sent
  };
  struct Packet {
    SocketAddr from, to;
    std::vector<std::uint8_t> bytes;
  };

  explicit Sim(std::uint64_t seed) : rng(seed) {}

  std::size_t add(AgentConfig cfg, const char* base, std::uint64_t seed, bool wildcard = false) {
    Node n;
    n.agent = std::make_unique<Agent>(std::move(cfg), seeded(seed));
    n.base = addr(base);
    n.wildcard = wildcard;
    nodes.push_back(std::move(n));
    return nodes.size() - 1;
  }

  // Credentials both ways, host bases, gathering; candidates go across as
  // they are announced (trickle) unless `trickle` is off.
  void start() {
    for (auto& n : nodes) {
      for (auto& m : nodes)
        if (&m != &n) {
          ASSERT_TRUE(n.agent->set_remote_credentials(m.agent->local_ufrag(), m.agent->local_pwd()));
        }
    }
    for (auto& n : nodes) {
      ASSERT_TRUE(n.agent->add_host_base({n.base, "lan0"}));
      if (stun_server) n.agent->add_stun_server(*stun_server);
      n.agent->start_gathering(now);
    }
    flush();
  }

  void flush() {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      auto& n = nodes[i];
      while (auto t = n.agent->poll_transmit()) send(t->local, t->destination, std::move(t->bytes));
      while (auto e = n.agent->poll_event()) {
        if (auto* lc = std::get_if<LocalCandidate>(&*e)) {
          n.gathered.push_back(lc->candidate);
          if (trickle)
            for (std::size_t j = 0; j < nodes.size(); ++j)
              if (j != i) {
                EXPECT_TRUE(nodes[j].agent->add_remote_candidate(lc->candidate));
              }
        } else if (std::get_if<GatheringComplete>(&*e)) {
          n.gathering_complete = true;
        } else if (auto* sc = std::get_if<StateChanged>(&*e)) {
          n.states.push_back(sc->state);
          if (sc->state == State::Connected && !n.connected_at) n.connected_at = now;
        } else if (auto* sp = std::get_if<SelectedPairChanged>(&*e)) {
          n.selected = sp->pair;
        }
      }
    }
  }

  void send(SocketAddr local, SocketAddr to, std::vector<std::uint8_t> bytes) {
    for (auto& n : nodes)
      if (n.base == local && stun::peek_class(bytes) == stun::Class::Request)
        n.checks_out.emplace_back(now, *stun::peek_transaction_id(bytes));
    SocketAddr from = local;
    if (nat && from.ip() == nat->first) from = SocketAddr(nat->second, static_cast<std::uint16_t>(from.port() + 10000));
    ++sent;
    ++sent_from[from];
    if (cut && cut(from, to, bytes)) return;
    if (std::uniform_real_distribution<double>(0, 1)(rng) < loss) return;
    auto d = min_delay + std::chrono::duration_cast<Duration>(
                             (max_delay - min_delay) * std::uniform_real_distribution<double>(0, 1)(rng));
    inflight.emplace(now + d, Packet{from, to, std::move(bytes)});
  }

  void deliver(Packet p) {
    if (stun_server && p.to == *stun_server) {
      auto m = stun::Message::parse(p.bytes);
      if (m && m->cls() == stun::Class::Request) {
        auto resp = stun::Builder(stun::Class::Success, stun::kBinding, m->transaction_id())
                        .xor_mapped_address(p.from)
                        .build();
        std::swap(p.from, p.to);
        ++sent;
        inflight.emplace(now + min_delay, Packet{p.from, p.to, std::move(resp)});
      }
      return;
    }
    if (nat && p.to.ip() == nat->second) p.to = SocketAddr(nat->first, static_cast<std::uint16_t>(p.to.port() - 10000));
    for (auto& n : nodes) {
      if (n.base != p.to) continue;
      n.last_in = now;
      if (stun::peek_class(p.bytes) == stun::Class::Success) n.last_answer_in = now;
      if (p.bytes[0] == kMedia) {
        n.agent->record_peer_traffic(now, p.from);
        continue;
      }
      SocketAddr local = n.wildcard ? SocketAddr(base::IpAddr(), n.base.port()) : n.base;
      n.agent->handle_stun(now, local, p.from, p.bytes);
    }
  }

  // Each connected agent sends a media datagram every `media_every`, as the
  // driver would, standing for SRTP that authenticates at the other end.
  void send_media() {
    if (!media_every || now < next_media) return;
    next_media = now + *media_every;
    for (auto& n : nodes)
      if (auto sp = n.agent->selected_pair()) send(sp->local, sp->remote, {kMedia});
  }

  // Advances to the next event; false when nothing is scheduled.
  bool step() {
    std::optional<Instant> t;
    if (!inflight.empty()) t = inflight.begin()->first;
    if (media_every && (!t || next_media < *t)) t = next_media;
    for (auto& n : nodes)
      if (auto x = n.agent->poll_timeout(); x && (!t || *x < *t)) t = *x;
    if (!t) return false;
    now = std::max(now, *t);
    while (!inflight.empty() && inflight.begin()->first <= now) {
      Packet p = std::move(inflight.begin()->second);
      inflight.erase(inflight.begin());
      deliver(std::move(p));
      flush();
    }
    for (auto& n : nodes)
      if (auto x = n.agent->poll_timeout(); x && *x <= now) n.agent->handle_timeout(now);
    flush();
    send_media();
    return true;
  }

  template <class Pred>
  bool run_until(Pred pred, Duration limit) {
    Instant end = now + limit;
    for (int guard = 0; guard < 2'000'000; ++guard) {
      if (pred()) return true;
      if (now > end) return false;
      if (!step()) {
        if (now >= end) return pred();
        now = end;
      }
    }
    ADD_FAILURE() << "simulation did not settle";
    return false;
  }

  void run_for(Duration d) {
    run_until([] { return false; }, d);
  }

  bool all_connected() const {
    for (auto& n : nodes)
      if (n.agent->state() != State::Connected) return false;
    return true;
  }

  Agent& agent(std::size_t i) { return *nodes[i].agent; }

  Instant now = Instant{} + 1000s;
  std::mt19937_64 rng;
  std::vector<Node> nodes;
  std::multimap<Instant, Packet> inflight;
  double loss = 0;
  Duration min_delay = 2ms, max_delay = 2ms;
  std::optional<std::pair<base::IpAddr, base::IpAddr>> nat;  // private -> public
  std::optional<SocketAddr> stun_server;
  // Drops what it returns true for, before the random loss.
  std::function<bool(const SocketAddr& from, const SocketAddr& to, std::span<const std::uint8_t> bytes)> cut;
  bool trickle = true;
  static constexpr std::uint8_t kMedia = 0x80;  // an RTP version byte
  std::optional<Duration> media_every;
  Instant next_media{};
  std::size_t sent = 0;
  std::map<SocketAddr, std::size_t> sent_from;
};

AgentConfig config(Role role) {
  AgentConfig c;
  c.role = role;
  return c;
}

TEST(IceRandomText, DrawsLettersAndDigitsUniformly) {
  // One byte per symbol; bytes 248..255 would favour the first eight of the
  // 62 symbols, so they are skipped.
  std::uint8_t next = 240;
  Random bytes = [&] {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{next++} << (8 * i);
    return v;
  };
  EXPECT_EQ(random_text(bytes, 12), "23456789ABCD");
  auto s = random_text(seeded(3), 1000);
  ASSERT_EQ(s.size(), 1000u);
  for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

TEST(IceAgent, ConnectsInBothRoleCombinations) {
  for (bool a_controls : {true, false}) {
    Sim sim(1);
    auto a = sim.add(config(a_controls ? Role::Controlling : Role::Controlled), "10.0.0.1:5000", 11, true);
    auto b = sim.add(config(a_controls ? Role::Controlled : Role::Controlling), "10.0.0.2:6000", 22);
    sim.start();
    ASSERT_TRUE(sim.run_until([&] { return sim.all_connected(); }, 5s)) << a_controls;
    for (auto i : {a, b}) {
      auto sp = sim.agent(i).selected_pair();
      ASSERT_TRUE(sp);
      EXPECT_EQ(sp->local, sim.nodes[i].base);
      EXPECT_EQ(sp->remote, sim.nodes[1 - i].base);
      EXPECT_EQ(sim.nodes[i].selected, sp);
      EXPECT_EQ(sim.nodes[i].states, (std::vector<State>{State::Checking, State::Connected}));
      EXPECT_TRUE(sim.agent(i).is_valid_remote(sim.nodes[1 - i].base));
      EXPECT_FALSE(sim.agent(i).is_valid_remote(addr("10.0.0.9:6000")));
      EXPECT_TRUE(sim.nodes[i].gathering_complete);
    }
    // On a clean 2 ms path the whole exchange takes a few round trips.
    EXPECT_LT(*sim.nodes[a].connected_at - (Instant{} + 1000s), 500ms);
    // The pair stays up: consent keeps flowing for a minute.
    sim.run_for(60s);
    EXPECT_TRUE(sim.all_connected());
    auto st = sim.agent(a).stats();
    ASSERT_EQ(st.pairs.size(), 1u);
    EXPECT_TRUE(st.pairs[0].nominated);
    EXPECT_TRUE(st.pairs[0].selected);
    EXPECT_EQ(st.pairs[0].state, PairState::Succeeded);
    EXPECT_GE(st.pairs[0].requests_sent, 10u);  // consent every 4..6 s
    EXPECT_GE(st.pairs[0].responses_received, 10u);
    EXPECT_GE(st.pairs[0].requests_received, 10u);
    EXPECT_EQ(st.pairs[0].responses_sent, st.pairs[0].requests_received);
  }
}

TEST(IceAgent, ConnectsThroughLossAndReordering) {
  int connected = 0;
  Duration worst{};
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    Sim sim(seed);
    sim.loss = 0.2;
    sim.min_delay = 5ms;
    sim.max_delay = 120ms;  // wide spread: datagrams overtake each other
    bool a_controls = seed % 2;
    sim.add(config(a_controls ? Role::Controlling : Role::Controlled), "10.0.0.1:5000", seed * 7);
    sim.add(config(a_controls ? Role::Controlled : Role::Controlling), "10.0.0.2:6000", seed * 13);
    // Two bases on one side so there is more than one pair to sort out.
    ASSERT_TRUE(sim.agent(0).add_host_base({addr("10.0.1.1:5000"), "lan1"}));
    sim.start();
    if (sim.run_until([&] { return sim.all_connected(); }, 30s)) {
      ++connected;
      worst = std::max(worst, sim.now - (Instant{} + 1000s));
      auto a = sim.agent(0).selected_pair(), b = sim.agent(1).selected_pair();
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->remote, sim.nodes[1].base);
    }
  }
  EXPECT_EQ(connected, 30);
  EXPECT_LT(worst, 15s);
}

// Connects two agents, one of each role, and lets consent run for a while.
Sim connected_pair(std::uint64_t seed) {
  Sim sim(seed);
  sim.add(config(Role::Controlling), "10.0.0.1:5000", seed * 3 + 1);
  sim.add(config(Role::Controlled), "10.0.0.2:6000", seed * 3 + 2);
  sim.start();
  EXPECT_TRUE(sim.run_until([&] { return sim.all_connected(); }, 5s));
  sim.run_for(12s);
  EXPECT_TRUE(sim.all_connected());
  return sim;
}

TEST(IceAgent, ALostCheckIsSentAgainAndNothingDisconnects) {
  Sim sim = connected_pair(21);
  // The next check of each agent is lost on its way.
  std::map<SocketAddr, Instant> lost_at;
  sim.cut = [&](const SocketAddr& from, const SocketAddr&, std::span<const std::uint8_t> b) {
    if (stun::peek_class(b) != stun::Class::Request || lost_at.contains(from)) return false;
    lost_at[from] = sim.now;
    return true;
  };
  sim.run_for(60s);
  ASSERT_EQ(lost_at.size(), 2u);
  for (const auto& n : sim.nodes) {
    EXPECT_EQ(n.states, (std::vector<State>{State::Checking, State::Connected}));
    // The check goes out again one RTO later (a STUN retransmission).
    const Instant at = lost_at[n.base];
    auto next = std::find_if(n.checks_out.begin(), n.checks_out.end(), [&](const auto& c) { return c.first > at; });
    ASSERT_NE(next, n.checks_out.end());
    EXPECT_EQ(next->first - at, 500ms);
    EXPECT_EQ(next->second, std::prev(next)->second);
  }
}

TEST(IceAgent, SilenceGoesDisconnectedThenFailedOnTime) {
  Sim sim = connected_pair(3);
  // The peer goes silent: nothing from B reaches A any more.
  sim.cut = [&](const SocketAddr& from, const SocketAddr&, auto) { return from == sim.nodes[1].base; };
  std::optional<Instant> disconnected, failed;
  sim.run_until(
      [&] {
        auto s = sim.agent(0).state();
        if (s == State::Disconnected && !disconnected) disconnected = sim.now;
        if (s == State::Failed && !failed) failed = sim.now;
        return failed.has_value();
      },
      60s);
  const auto& a = sim.nodes[0];
  ASSERT_TRUE(disconnected && failed);
  EXPECT_EQ(*disconnected, a.last_in + 8s);
  // RFC 7675: consent expires 30 s after the last answer.
  EXPECT_EQ(*failed, a.last_answer_in + 30s);
  EXPECT_EQ(a.states, (std::vector<State>{State::Checking, State::Connected, State::Disconnected, State::Failed}));
  EXPECT_FALSE(sim.agent(0).selected_pair());
  EXPECT_FALSE(a.selected);

  // Unanswered, the first check went out again 500 ms later; new checks
  // kept coming every 4-6 s, each retransmitted on the STUN schedule (at
  // most 1.6 s apart), until consent ran out.
  std::vector<std::pair<Instant, stun::TransactionId>> unanswered;
  for (const auto& c : a.checks_out)
    if (c.first > a.last_answer_in) unanswered.push_back(c);
  ASSERT_GE(unanswered.size(), 25u);
  EXPECT_EQ(unanswered[1].first - unanswered[0].first, 500ms);
  EXPECT_EQ(unanswered[1].second, unanswered[0].second);
  std::set<stun::TransactionId> ids;
  for (std::size_t i = 0; i < unanswered.size(); ++i) {
    ids.insert(unanswered[i].second);
    if (i > 0) {
      EXPECT_LE(unanswered[i].first - unanswered[i - 1].first, 1600ms) << i;
    }
  }
  EXPECT_GE(ids.size(), 5u);
  EXPECT_LE(ids.size(), 8u);
  EXPECT_LE(*failed - unanswered.back().first, 1600ms);

  // After consent is lost nothing more goes out towards the peer, though
  // the peer keeps asking for a while.
  std::size_t before = sim.sent_from[a.base];
  sim.run_for(10s);
  EXPECT_EQ(sim.sent_from[a.base], before);
  EXPECT_GT(sim.sent_from[sim.nodes[1].base], 0u);
}

TEST(IceAgent, AnswersAgainAfterTenSecondsOfSilence) {
  Sim sim = connected_pair(4);
  const auto pair = sim.agent(0).selected_pair();
  sim.cut = [](const SocketAddr&, const SocketAddr&, auto) { return true; };
  sim.run_for(10s);
  for (const auto& n : sim.nodes) EXPECT_EQ(n.agent->state(), State::Disconnected);
  sim.cut = nullptr;
  // The unanswered checks go out at least every 1.6 s.
  ASSERT_TRUE(sim.run_until([&] { return sim.all_connected(); }, 1600ms + 10ms));
  for (const auto& n : sim.nodes)
    EXPECT_EQ(n.states, (std::vector<State>{State::Checking, State::Connected, State::Disconnected, State::Connected}));
  EXPECT_EQ(sim.agent(0).selected_pair(), pair);
  sim.run_for(60s);
  EXPECT_TRUE(sim.all_connected());
}

// Random loss of checks and answers both ways, with media flowing as in a
// live (the viewer's reports and feedback are the sparsest: ten a second):
// neither side ever goes disconnected or loses consent.
TEST(IceAgent, ConsentHoldsThroughRandomLoss) {
  for (double loss : {0.1, 0.3, 0.5}) {
    SCOPED_TRACE(loss);
    Sim sim = connected_pair(static_cast<std::uint64_t>(loss * 100));
    sim.loss = loss;
    sim.media_every = 100ms;
    sim.run_for(600s);
    for (const auto& n : sim.nodes) {
      EXPECT_EQ(n.states, (std::vector<State>{State::Checking, State::Connected}));
      EXPECT_TRUE(n.agent->selected_pair());
    }
  }
}

// Life without consent: the peer's checks or its media keep "disconnected"
// away, but only answers to our own checks keep consent, which therefore
// runs out 30 s after the last of them.
TEST(IceAgent, SignsOfLifeAreNotConsent) {
  struct Case {
    const char* name;
    bool media;
    std::function<bool(const Sim&, const SocketAddr& from, std::span<const std::uint8_t>)> lose;
  };
  const std::vector<Case> cases = {
      {"A's checks and answers are lost; B's checks reach A", false,
       [](const Sim& sim, const SocketAddr& from, auto) { return from == sim.nodes[0].base; }},
      {"every STUN datagram is lost; media flows", true,
       [](const Sim&, const SocketAddr&, std::span<const std::uint8_t> b) { return b[0] != Sim::kMedia; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim = connected_pair(31);
    if (c.media) sim.media_every = 100ms;
    sim.cut = [&](const SocketAddr& from, const SocketAddr&, std::span<const std::uint8_t> b) {
      return c.lose(sim, from, b);
    };
    ASSERT_TRUE(sim.run_until([&] { return sim.agent(0).state() == State::Failed; }, 40s));
    const auto& a = sim.nodes[0];
    EXPECT_EQ(a.states, (std::vector<State>{State::Checking, State::Connected, State::Failed}));
    EXPECT_EQ(sim.now, a.last_answer_in + 30s);
    EXPECT_FALSE(sim.agent(0).selected_pair());
  }
}

// A probe asks whether the remote end is there now: an answer to its own
// check or a later one says yes, and so does anything else only the remote
// end can send after it (a check with our password, media that
// authenticates), even when every answer is lost.
TEST(IceAgent, AProbeIsSettledOnlyByAnEndThatIsThereNow) {
  {
    SCOPED_TRACE("the remote end answers at once");
    Sim sim = connected_pair(41);
    const std::size_t before = sim.nodes[0].checks_out.size();
    const Instant at = sim.now;
    const auto mark = sim.agent(0).probe(sim.now);
    sim.flush();
    ASSERT_EQ(sim.nodes[0].checks_out.size(), before + 1) << "the check goes out at once";
    EXPECT_EQ(sim.nodes[0].checks_out.back().first, at);
    EXPECT_FALSE(sim.agent(0).heard_since(mark));
    EXPECT_TRUE(sim.run_until([&] { return sim.agent(0).heard_since(mark); }, 10ms));
  }
  {
    SCOPED_TRACE("the remote end went away; its last answer was still on its way");
    Sim sim = connected_pair(42);
    sim.min_delay = sim.max_delay = 300ms;
    const std::size_t sent = sim.nodes[0].checks_out.size();
    ASSERT_TRUE(sim.run_until([&] { return sim.nodes[0].checks_out.size() > sent; }, 10s));
    sim.run_for(310ms);  // answered by B, not yet back at A
    sim.cut = [&](const SocketAddr& from, const SocketAddr&, auto) { return from == sim.nodes[1].base; };
    const Instant at = sim.now;
    const auto mark = sim.agent(0).probe(sim.now);
    sim.flush();
    sim.run_for(2s);
    EXPECT_GT(sim.nodes[0].last_answer_in, at) << "the old answer came in after the probe";
    EXPECT_FALSE(sim.agent(0).heard_since(mark));
  }
  {
    SCOPED_TRACE("not connected yet: the checks that connect it answer");
    Sim sim(43);
    sim.add(config(Role::Controlling), "10.0.0.1:5000", 1);
    sim.add(config(Role::Controlled), "10.0.0.2:6000", 2);
    const auto mark = sim.agent(0).probe(sim.now);
    sim.flush();
    EXPECT_TRUE(sim.nodes[0].checks_out.empty());
    sim.start();
    ASSERT_TRUE(sim.run_until([&] { return sim.all_connected(); }, 5s));
    EXPECT_TRUE(sim.agent(0).heard_since(mark));
  }
  struct Lossy {
    const char* name;
    // Lost on the way from B to A.
    std::function<bool(std::span<const std::uint8_t>)> lose;
    // What B sends after the probe, besides its own timers' datagrams.
    bool one_media_datagram;
    bool heard;
  };
  auto answers = [](std::span<const std::uint8_t> b) {
    return b[0] != Sim::kMedia && stun::peek_class(b) == stun::Class::Success;
  };
  auto stun_only = [](std::span<const std::uint8_t> b) { return b[0] != Sim::kMedia; };
  const std::vector<Lossy> lossy = {
      {"every answer is lost; a check of B's own comes in", answers, false, true},
      {"every STUN datagram is lost; one media datagram comes in", stun_only, true, true},
      {"every STUN datagram is lost and nothing else comes", stun_only, false, false},
  };
  for (const auto& c : lossy) {
    SCOPED_TRACE(c.name);
    Sim sim = connected_pair(44);
    const SocketAddr a = sim.nodes[0].base, b = sim.nodes[1].base;
    sim.cut = [&](const SocketAddr& from, const SocketAddr&, std::span<const std::uint8_t> bytes) {
      return from == b && c.lose(bytes);
    };
    const Instant at = sim.now;
    const auto mark = sim.agent(0).probe(sim.now);
    sim.flush();
    if (c.one_media_datagram) sim.send(b, a, {Sim::kMedia});
    // Past B's next consent check (every 4-6 s) and A's retransmissions.
    const bool heard = sim.run_until([&] { return sim.agent(0).heard_since(mark); }, 10s);
    EXPECT_EQ(heard, c.heard);
    EXPECT_LT(sim.nodes[0].last_answer_in, at) << "no answer got through";
  }
  {
    SCOPED_TRACE("a check from B's address without B's password");
    Sim sim = connected_pair(45);
    sim.cut = [&](const SocketAddr& from, const SocketAddr&, auto) { return from == sim.nodes[1].base; };
    const auto mark = sim.agent(0).probe(sim.now);
    sim.flush();
    stun::TransactionId txid{};
    txid[0] = 7;
    const std::string user = sim.agent(0).local_ufrag() + ":" + sim.agent(1).local_ufrag();
    auto forged = stun::Builder(stun::Class::Request, stun::kBinding, txid)
                      .username(user)
                      .priority(1)
                      .ice_controlled(1)
                      .message_integrity(std::string_view("not-the-password-of-a-not-b"))
                      .fingerprint()
                      .build();
    sim.agent(0).handle_stun(sim.now, sim.nodes[0].base, sim.nodes[1].base, forged);
    sim.flush();
    sim.run_for(3s);
    EXPECT_FALSE(sim.agent(0).heard_since(mark));
  }
}

TEST(IceAgent, RoleConflictIsRepaired) {
  for (Role both : {Role::Controlling, Role::Controlled}) {
    Sim sim(5);
    sim.add(config(both), "10.0.0.1:5000", 100);
    sim.add(config(both), "10.0.0.2:6000", 200);
    sim.start();
    ASSERT_TRUE(sim.run_until([&] { return sim.all_connected(); }, 10s)) << to_string(both);
    EXPECT_NE(sim.agent(0).role(), sim.agent(1).role());
    // RFC 8445 section 7.3.1.1: the larger tie-breaker ends up controlling.
    std::size_t winner = sim.agent(0).tie_breaker() > sim.agent(1).tie_breaker() ? 0 : 1;
    EXPECT_EQ(sim.agent(winner).role(), Role::Controlling);
    EXPECT_EQ(sim.agent(0).selected_pair()->remote, sim.nodes[1].base);
    EXPECT_EQ(sim.agent(1).selected_pair()->remote, sim.nodes[0].base);
  }
}

TEST(IceAgent, LearnsPeerReflexiveAndServerReflexiveThroughNat) {
  Sim sim(6);
  sim.nat = std::pair{*base::IpAddr::parse("192.168.1.2"), *base::IpAddr::parse("203.0.113.5")};
  sim.stun_server = addr("198.51.100.1:3478");
  sim.trickle = false;  // A never hears of B's candidates: B is peer-reflexive to A
  sim.add(config(Role::Controlling), "10.0.0.1:5000", 1);
  sim.add(config(Role::Controlled), "192.168.1.2:6000", 2);
  sim.start();
  // B is told A's host candidate by hand; A learns nothing but B's checks.
  for (auto& c : sim.nodes[0].gathered) ASSERT_TRUE(sim.agent(1).add_remote_candidate(c));
  ASSERT_TRUE(sim.run_until([&] { return sim.all_connected(); }, 10s));

  // B gathered a server-reflexive candidate for its NAT mapping.
  ASSERT_TRUE(sim.nodes[1].gathering_complete);
  auto& g = sim.nodes[1].gathered;
  auto srflx = std::find_if(g.begin(), g.end(), [](const Candidate& c) { return c.type == CandidateType::Srflx; });
  ASSERT_NE(srflx, g.end());
  EXPECT_EQ(srflx->address, "203.0.113.5");
  EXPECT_EQ(srflx->port, 16000);
  EXPECT_EQ(srflx->related_address, "192.168.1.2");
  EXPECT_EQ(srflx->related_port, 6000);
  // Its foundation depends on the base and the STUN server only, not on
  // the checks in flight when the server answered.
  {
    Sim alone(7);
    alone.nat = sim.nat;
    alone.stun_server = sim.stun_server;
    alone.add(config(Role::Controlled), "192.168.1.2:6001", 3);
    alone.start();
    ASSERT_TRUE(alone.run_until([&] { return alone.nodes[0].gathering_complete; }, 5s));
    auto& ag = alone.nodes[0].gathered;
    auto other = std::find_if(ag.begin(), ag.end(), [](const Candidate& c) { return c.type == CandidateType::Srflx; });
    ASSERT_NE(other, ag.end());
    EXPECT_EQ(other->foundation, srflx->foundation);
  }

  // A selected B's public mapping, which it only knows as peer-reflexive.
  auto a = sim.agent(0).selected_pair();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->remote, addr("203.0.113.5:16000"));
  EXPECT_EQ(a->remote_candidate.type, CandidateType::Prflx);
  // B sends from its base; its valid pair's local side is peer-reflexive.
  auto b = sim.agent(1).selected_pair();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->local, addr("192.168.1.2:6000"));
  EXPECT_EQ(b->remote, addr("10.0.0.1:5000"));
  auto st = sim.agent(0).stats();
  ASSERT_EQ(st.remote_candidates.size(), 1u);
  EXPECT_EQ(st.remote_candidates[0].type, CandidateType::Prflx);

  // B's checks came back mapped to its server-reflexive address: that
  // candidate and A's host candidate form a valid pair of their own.
  auto bs = sim.agent(1).stats();
  auto mapped = std::find_if(bs.local_candidates.begin(), bs.local_candidates.end(),
                             [](const CandidateStats& c) { return c.type == CandidateType::Srflx; });
  ASSERT_NE(mapped, bs.local_candidates.end());
  ASSERT_EQ(bs.remote_candidates.size(), 1u);
  auto valid = std::find_if(bs.pairs.begin(), bs.pairs.end(), [&](const PairStats& p) {
    return p.local_candidate_id == mapped->id && p.remote_candidate_id == bs.remote_candidates[0].id;
  });
  ASSERT_NE(valid, bs.pairs.end());
  EXPECT_EQ(valid->state, PairState::Succeeded);
  std::set<std::string> ids;
  for (const auto& p : bs.pairs) EXPECT_TRUE(ids.insert(p.id).second) << "pair listed twice: " << p.id;
}

TEST(IceAgent, RemoteCandidateRulesAndCaps) {
  AgentConfig cfg = config(Role::Controlling);
  cfg.udp6 = false;
  Agent agent(cfg, seeded(9));
  ASSERT_TRUE(agent.add_host_base({addr("10.0.0.1:5000"), "lan0"}));
  EXPECT_FALSE(agent.add_host_base({addr("[2001:db8::1]:5000"), "lan0"}));  // family off
  EXPECT_FALSE(agent.add_host_base({addr("0.0.0.0:5000"), "lan0"}));
  ASSERT_TRUE(agent.set_remote_credentials("ruf", "rpwdrpwdrpwdrpwdrpwdrpwd"));

  auto c = [](const char* text) { return *Candidate::parse(text); };
  // Accepted and never checked.
  EXPECT_TRUE(agent.add_remote_candidate(c("candidate:1 1 udp 2122260223 9b1f0f4e-1f3c-4c0e.local 50000 typ host")));
  EXPECT_TRUE(agent.add_remote_candidate(c("candidate:2 1 tcp 1518280447 10.0.0.2 9 typ host tcptype active")));
  EXPECT_TRUE(agent.add_remote_candidate(c("candidate:3 1 udp 2122262783 2001:db8::2 50000 typ host")));
  EXPECT_TRUE(agent.add_remote_candidate(c("candidate:4 2 udp 2122260222 10.0.0.2 50001 typ host")));
  // Refused.
  EXPECT_FALSE(agent.add_remote_candidate(c("candidate:5 1 udp 2122260223 example.org 50000 typ host")));
  EXPECT_FALSE(agent.add_remote_candidate(c("candidate:6 1 udp 2122260223 0.0.0.0 50000 typ host")));
  EXPECT_FALSE(agent.add_remote_candidate(c("candidate:7 1 udp 2122260223 224.0.0.1 50000 typ host")));
  EXPECT_FALSE(agent.add_remote_candidate(c("candidate:8 1 udp 2122260223 10.0.0.2 0 typ host")));
  // The program's own predicted server-reflexive lines are ordinary input.
  EXPECT_TRUE(agent.add_remote_candidate(
      c("candidate:predsrflx50020 1 udp 1694489855 203.0.113.9 50020 typ srflx raddr 0.0.0.0 rport 9")));
  // Duplicates are not errors and add nothing.
  EXPECT_TRUE(agent.add_remote_candidate(
      c("candidate:predsrflx50020 1 udp 1694489855 203.0.113.9 50020 typ srflx raddr 0.0.0.0 rport 9")));

  std::size_t ok = 0, refused = 0;
  for (int i = 0; i < 100; ++i) {
    auto r = agent.add_remote_candidate(
        c(fmt::format("candidate:x{} 1 udp 2122260223 10.1.{}.{} 40000 typ host", i, i / 200, i % 200).c_str()));
    (r ? ok : refused)++;
  }
  auto st = agent.stats();
  EXPECT_EQ(st.remote_candidates.size(), cfg.max_remote_candidates);
  EXPECT_EQ(ok, cfg.max_remote_candidates - 5);
  EXPECT_EQ(refused, 100 - ok);
  EXPECT_EQ(std::count_if(st.remote_candidates.begin(), st.remote_candidates.end(),
                          [](const CandidateStats& s) { return !s.usable; }),
            4);

  // Checks go out one per pacing interval, only to checkable addresses.
  Instant t0 = Instant{} + 1s;
  std::size_t datagrams = 0;
  std::set<stun::TransactionId> checks;
  for (Instant t = t0; t < t0 + 1s; t += 1ms) {
    agent.handle_timeout(t);
    while (auto tx = agent.poll_transmit()) {
      ++datagrams;
      checks.insert(*stun::peek_transaction_id(tx->bytes));
      EXPECT_TRUE(tx->destination.is_v4());
      EXPECT_NE(tx->destination.port(), 50001);
    }
  }
  EXPECT_LE(checks.size(), 21u);  // 1 s / 50 ms, plus the first
  EXPECT_GE(checks.size(), 19u);
  EXPECT_LE(datagrams, 2 * checks.size());  // retransmissions spread out too
  EXPECT_LE(st.pairs.size(), cfg.max_pairs);
}

TEST(IceAgent, PairCapHoldsWithManyBases) {
  AgentConfig cfg = config(Role::Controlled);
  cfg.max_pairs = 30;
  Agent agent(cfg, seeded(10));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(agent.add_host_base({addr(fmt::format("10.0.{}.1:5000", i).c_str()), "e"}));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(agent.add_remote_candidate(
        *Candidate::parse(fmt::format("candidate:{} 1 udp 2122260223 10.9.0.{} 4000 typ host", i, i + 1))));
  EXPECT_EQ(agent.stats().pairs.size(), 30u);
}

TEST(IceAgent, UnauthenticatedAndMalformedRequestsGetNoAnswer) {
  Agent agent(config(Role::Controlled), seeded(12));
  ASSERT_TRUE(agent.add_host_base({addr("10.0.0.1:5000"), "lan0"}));
  while (agent.poll_event()) {
  }
  Instant now = Instant{} + 1s;
  auto req = [&](std::string user, std::string key, bool fp) {
    stun::Builder b(stun::Class::Request, stun::kBinding, stun::random_transaction_id());
    b.username(user).priority(1).ice_controlling(1);
    b.message_integrity(key);
    if (fp) b.fingerprint();
    return std::move(b).build();
  };
  const auto& uf = agent.local_ufrag();
  const auto& pw = agent.local_pwd();
  std::vector<std::vector<std::uint8_t>> bad = {
      req("other:peer", pw, true),   // not our ufrag
      req(uf + ":peer", "wrong", true),
      req(uf, pw, true),             // no colon
  };
  auto corrupt = req(uf + ":peer", pw, true);
  corrupt.back() ^= 1;  // fingerprint
  bad.push_back(corrupt);
  bad.push_back({0x00, 0x01, 0x00});
  for (auto& b : bad) agent.handle_stun(now, addr("10.0.0.1:5000"), addr("10.0.0.2:6000"), b);
  EXPECT_FALSE(agent.poll_transmit());
  EXPECT_TRUE(agent.stats().remote_candidates.empty());

  // The genuine request is answered with the sender's address.
  agent.handle_stun(now, addr("10.0.0.1:5000"), addr("10.0.0.2:6000"), req(uf + ":peer", pw, true));
  auto tx = agent.poll_transmit();
  ASSERT_TRUE(tx);
  auto m = stun::Message::parse(tx->bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cls(), stun::Class::Success);
  EXPECT_EQ(m->xor_mapped_address(), addr("10.0.0.2:6000"));
  EXPECT_TRUE(m->verify_integrity(pw));
  EXPECT_TRUE(m->verify_fingerprint());
  EXPECT_EQ(tx->destination, addr("10.0.0.2:6000"));
  // The sender proved it knows our password: its DTLS may come in now.
  EXPECT_TRUE(agent.is_valid_remote(addr("10.0.0.2:6000")));
  EXPECT_FALSE(agent.is_valid_remote(addr("10.0.0.2:6001")));
}

TEST(IceAgent, RestartReconnectsWithNewCredentials) {
  Sim sim(7);
  sim.add(config(Role::Controlling), "10.0.0.1:5000", 1);
  sim.add(config(Role::Controlled), "10.0.0.2:6000", 2);
  sim.start();
  ASSERT_TRUE(sim.run_until([&] { return sim.all_connected(); }, 5s));
  std::string old = sim.agent(0).local_ufrag();
  for (auto& n : sim.nodes) {
    n.agent->restart();
    n.gathered.clear();
  }
  EXPECT_NE(sim.agent(0).local_ufrag(), old);
  EXPECT_FALSE(sim.agent(0).selected_pair());
  EXPECT_EQ(sim.agent(0).state(), State::Checking);
  sim.trickle = false;
  sim.flush();
  for (std::size_t i = 0; i < 2; ++i) {
    auto& other = sim.nodes[1 - i];
    ASSERT_TRUE(
        sim.agent(i).set_remote_credentials(other.agent->local_ufrag(), other.agent->local_pwd()));
    for (auto& c : other.agent->local_candidates()) ASSERT_TRUE(sim.agent(i).add_remote_candidate(c));
  }
  ASSERT_TRUE(sim.run_until([&] { return sim.all_connected(); }, 5s));
  EXPECT_EQ(sim.nodes[0].gathered.size(), 1u);  // the host candidate, announced again
}

TEST(IceAgent, CloseStopsEverything) {
  Sim sim(8);
  sim.add(config(Role::Controlling), "10.0.0.1:5000", 1);
  sim.add(config(Role::Controlled), "10.0.0.2:6000", 2);
  sim.start();
  ASSERT_TRUE(sim.run_until([&] { return sim.all_connected(); }, 5s));
  sim.agent(0).close();
  EXPECT_EQ(sim.agent(0).state(), State::Closed);
  EXPECT_FALSE(sim.agent(0).poll_timeout());
  sim.agent(0).handle_timeout(sim.now + 100s);
  EXPECT_FALSE(sim.agent(0).poll_transmit());
  // The peer notices through consent.
  ASSERT_TRUE(sim.run_until([&] { return sim.agent(1).state() == State::Failed; }, 40s));
}

TEST(IceAgent, ChecksGiveUpWhenNothingAnswers) {
  Agent agent(config(Role::Controlling), seeded(13));
  ASSERT_TRUE(agent.add_host_base({addr("10.0.0.1:5000"), "lan0"}));
  ASSERT_TRUE(agent.set_remote_credentials("ruf", "rpwdrpwdrpwdrpwdrpwdrpwd"));
  ASSERT_TRUE(agent.add_remote_candidate(*Candidate::parse("candidate:1 1 udp 2122260223 10.0.0.2 4000 typ host")));
  Instant now = Instant{} + 1s;
  Instant start = now;
  for (int i = 0; i < 10000 && agent.state() != State::Failed; ++i) {
    auto t = agent.poll_timeout();
    ASSERT_TRUE(t);
    now = std::max(now, *t);
    agent.handle_timeout(now);
    while (agent.poll_transmit()) {
    }
  }
  EXPECT_EQ(agent.state(), State::Failed);
  EXPECT_GE(now - start, 30s);
  EXPECT_LE(now - start, 31s);
  EXPECT_EQ(agent.stats().pairs[0].state, PairState::Failed);
  EXPECT_EQ(agent.stats().pairs[0].requests_sent, 7u);
}

// One controlled agent and a remote peer played by hand: the test chooses
// when each check arrives and when (or whether) each of the agent's checks
// is answered.
struct HandPeer {
  Agent agent{config(Role::Controlled), seeded(14)};
  SocketAddr base = addr("10.0.0.1:5000");
  std::string ufrag = "peeruf", pwd = "peerpwdpeerpwdpeerpwd";
  Instant now = Instant{} + 1s;
  std::vector<Transmit> checks;  // the agent's requests, in order
  std::vector<Event> events;

  HandPeer() {
    EXPECT_TRUE(agent.add_host_base({base, "lan0"}));
    EXPECT_TRUE(agent.set_remote_credentials(ufrag, pwd));
    drain();
  }
  void drain() {
    while (auto t = agent.poll_transmit())
      if (stun::peek_class(t->bytes) == stun::Class::Request) checks.push_back(std::move(*t));
    while (auto e = agent.poll_event()) events.push_back(std::move(*e));
  }
  // A signed check from `from`, nominating when `use`.
  void check_from(const SocketAddr& from, bool use) {
    stun::Builder b(stun::Class::Request, stun::kBinding, stun::random_transaction_id());
    b.username(agent.local_ufrag() + ":" + ufrag).priority(1000).ice_controlling(1);
    if (use) b.use_candidate();
    b.message_integrity(agent.local_pwd()).fingerprint();
    agent.handle_stun(now, base, from, std::move(b).build());
    drain();
  }
  // The signed success answer to one of the agent's checks, from where it went.
  void answer(const Transmit& req) {
    auto m = stun::Message::parse(req.bytes);
    ASSERT_TRUE(m);
    auto bytes = stun::Builder(stun::Class::Success, stun::kBinding, m->transaction_id())
                     .xor_mapped_address(base)
                     .message_integrity(pwd)
                     .fingerprint()
                     .build();
    agent.handle_stun(now, base, req.destination, bytes);
    drain();
  }
  void at(Instant t) {
    now = std::max(now, t);
    agent.handle_timeout(now);
    drain();
  }
  void next_timer() {
    auto t = agent.poll_timeout();
    ASSERT_TRUE(t);
    at(*t);
  }
};

TEST(IceAgent, LateAnswerAfterFailureSelectsNothing) {
  const SocketAddr first = addr("10.0.0.2:6000"), second = addr("10.0.0.2:6001");
  struct Case {
    const char* name;
    // Leaves the agent failed or closed with a nominating check towards
    // `second` unanswered.
    std::function<void(HandPeer&)> end;
    State state;
  };
  std::vector<Case> cases = {
      {"checking timed out while the check was retransmitted",
       [&](HandPeer& p) {
         p.check_from(second, true);
         p.next_timer();  // the triggered check goes out
         ASSERT_EQ(p.checks.size(), 1u);
         p.at(p.now + 31s);  // retransmits it, then gives up in the same call
         ASSERT_EQ(p.checks.size(), 2u);
       },
       State::Failed},
      {"consent lost while a check on a new path was outstanding",
       [&](HandPeer& p) {
         p.check_from(first, true);
         p.next_timer();
         p.answer(p.checks.back());
         ASSERT_EQ(p.agent.state(), State::Connected);
         p.check_from(second, true);
         for (int i = 0; i < 10 && p.checks.back().destination != second; ++i) p.next_timer();
         ASSERT_EQ(p.checks.back().destination, second);
         p.at(p.now + 31s);
       },
       State::Failed},
      {"closed",
       [&](HandPeer& p) {
         p.check_from(second, true);
         p.next_timer();
         p.agent.close();
         p.drain();
       },
       State::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandPeer p;
    c.end(p);
    ASSERT_EQ(p.agent.state(), c.state);
    p.events.clear();
    for (const auto& req : std::vector<Transmit>(p.checks))
      if (req.destination == second) p.answer(req);
    EXPECT_TRUE(p.events.empty());
    EXPECT_EQ(p.agent.state(), c.state);
    EXPECT_FALSE(p.agent.selected_pair());
    EXPECT_FALSE(p.agent.is_valid_remote(second));
    p.at(p.now + 100s);
    EXPECT_TRUE(p.events.empty());
  }
}

}  // namespace
}  // namespace tavro::webrtc::ice
