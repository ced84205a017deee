// The ICE agent driven by a remote party: trickled candidate lines, checks
// signed with our password, answers signed with the remote password to the
// checks the agent sent (from where they went, or elsewhere), unsigned and
// malformed datagrams, restarts, and time. Its events stay consistent with
// its state: no pair is selected while it is failed or closed, and the
// selected pair's address is one it accepts traffic from.
#include <deque>

#include "fuzz/fuzz.h"
#include "webrtc/ice/agent.h"

using namespace tavro;
using namespace tavro::webrtc;

namespace {

// Each input becomes a script for one ICE agent: the entry point builds a Driver from the first
// byte, then runs steps that each read an opcode and its arguments from the bytes that remain.
// After every step, drain empties the agent's output, keeps the STUN requests so that later steps
// can answer them, and compares the agent with the state its events reported. Time is the Driver's
// own field and moves only when a step moves it, and the agent's random source is seeded from the
// input.
constexpr std::string_view kLocalUfrag = "localufrag";
constexpr std::string_view kLocalPwd = "localpasswordlocalpassword";
constexpr std::string_view kRemoteUfrag = "remoteufrag";
constexpr std::string_view kRemotePwd = "remotepasswordremotepassword";

// The parse result is dereferenced untested, so the text must be a valid address with its port.
base::SocketAddr addr(const char* s) { return *base::SocketAddr::parse(s); }

struct Driver {
  ice::Agent agent;
  // The order matters: IPv4 sits at index 0 and IPv6 at index 1, and callers pick by the sender's
  // family so that both ends of a datagram match.
  std::vector<base::SocketAddr> bases = {addr("10.0.0.1:5000"), addr("[fd00::1]:5000")};
  // The last entry is also the agent's STUN server, so checks and answers can come from that
  // address too.
  std::vector<base::SocketAddr> peers = {addr("10.0.0.2:6000"), addr("10.0.0.3:7000"), addr("[fd00::2]:6000"),
                                         addr("192.0.2.1:3478")};
  std::deque<ice::Transmit> requests;  // the agent's latest requests
  Instant now = Instant{} + std::chrono::seconds(1);
  ice::State state = ice::State::New;  // as the events told it
  bool closed = false;

  static ice::AgentConfig config(bool controlling) {
    ice::AgentConfig c;
    c.role = controlling ? ice::Role::Controlling : ice::Role::Controlled;
    c.local_ufrag = kLocalUfrag;
    c.local_pwd = kLocalPwd;
    c.max_remote_candidates = 12;
    c.max_pairs = 24;
    return c;
  }

  // The random source is a 64-bit linear congruential generator whose unsigned product wraps. A
  // seed of 0 still works: the first call returns the increment, 1442695040888963407.
  Driver(bool controlling, std::uint64_t seed)
      : agent(config(controlling), [s = seed]() mutable { return s = s * 6364136223846793005ull + 1442695040888963407ull; }) {
    for (const auto& b : bases) FUZZ_CHECK(agent.add_host_base({b, "lan0"}));
    agent.add_stun_server(peers[3]);
    FUZZ_CHECK(agent.set_remote_credentials(std::string(kRemoteUfrag), std::string(kRemotePwd)));
    agent.start_gathering(now);
    drain();
  }

  // Must follow each batch of agent calls: the state comparison below holds only once every queued
  // event has been read.
  void drain() {
    while (auto t = agent.poll_transmit()) {
      // A closing step sets the flag before draining, so even packets queued before the close
      // count as a failure.
      FUZZ_CHECK(!closed);
      if (stun::peek_class(t->bytes) == stun::Class::Request) {
        requests.push_back(std::move(*t));
        // Drops the oldest, so at most 16 requests stay answerable.
        if (requests.size() > 16) requests.pop_front();
      }
    }
    while (auto e = agent.poll_event()) {
      if (auto* s = std::get_if<ice::StateChanged>(&*e)) state = s->state;
      // Judged against the state as of this point in the event queue, so the order of events
      // matters. A change that carries no pair is accepted in any state.
      if (auto* p = std::get_if<ice::SelectedPairChanged>(&*e); p && p->pair)
        FUZZ_CHECK(state != ice::State::Failed && state != ice::State::Closed);
    }
    FUZZ_CHECK(state == agent.state());
    auto selected = agent.selected_pair();
    if (agent.state() == ice::State::Failed || agent.state() == ice::State::Closed) FUZZ_CHECK(!selected);
    if (selected) FUZZ_CHECK(agent.is_valid_remote(selected->remote));
    auto stats = agent.stats();
    FUZZ_CHECK(stats.remote_candidates.size() <= 12);
    FUZZ_CHECK(stats.pairs.size() <= 24);
  }

  // The byte modulo 4 picks the peer, and its top bit adds the low four bits to the port. For
  // example 0x85 is 133, which picks index 1 and turns port 7000 into 7005.
  base::SocketAddr peer(fuzz::Input& in) {
    std::uint8_t b = in.byte();
    base::SocketAddr p = peers[b % peers.size()];
    if (b & 0x80) p = base::SocketAddr(p.ip(), static_cast<std::uint16_t>(p.port() + (b & 0x0F)));
    return p;
  }

  // A check from the remote agent, signed with our password.
  void check(fuzz::Input& in) {
    // Each bit turns one feature on independently, so a check can carry both role attributes or
    // neither. With bit 0 clear the username names an unknown remote party while the signature
    // stays good.
    std::uint8_t how = in.byte();
    stun::TransactionId id{};
    id[0] = in.byte();
    id[1] = in.byte();
    stun::Builder b(stun::Class::Request, stun::kBinding, id);
    b.username(std::string(kLocalUfrag) + ":" + std::string(how & 1 ? kRemoteUfrag : "other"));
    if (how & 2) b.priority(in.u32());
    if (how & 4) b.ice_controlling(in.u64());
    if (how & 8) b.ice_controlled(in.u64());
    if (how & 16) b.use_candidate();
    if (how & 32) b.raw(0x0031, in.piece(8));  // comprehension-required, unknown
    // Integrity covers the attributes before it and the fingerprint comes last, so everything else
    // has to be added earlier.
    b.message_integrity(kLocalPwd);
    if (how & 64) b.fingerprint();
    auto from = peer(in);
    agent.handle_stun(now, bases[from.is_v4() ? 0 : 1], from, b.bytes());
  }

  // An answer to one of the agent's requests, signed with the remote password.
  void answer(fuzz::Input& in) {
    if (requests.empty()) return;
    std::uint8_t how = in.byte();
    const auto& req = requests[in.below(requests.size())];
    auto m = stun::Message::parse(req.bytes);
    FUZZ_CHECK(m);
    stun::Builder b(how & 1 ? stun::Class::Error : stun::Class::Success, stun::kBinding, m->transaction_id());
    // Bit 1 depends on bit 0: 3 gives a role conflict, 1 a plain 400, 2 a success that maps to the
    // request's own local address, 6 one that maps to a chosen peer, and 0 a success without a
    // mapped address.
    if (how & 1) b.error_code(how & 2 ? stun::kRoleConflict : 400, "error");
    else if (how & 2) b.xor_mapped_address(how & 4 ? peer(in) : req.local);
    b.message_integrity(how & 8 ? std::string_view("wrongpassword") : kRemotePwd);
    if (how & 16) b.fingerprint();
    auto from = how & 32 ? peer(in) : req.destination;
    agent.handle_stun(now, req.local, from, b.bytes());
  }

  void step(fuzz::Input& in) {
    switch (in.byte() % 8) {
      case 0:
        if (auto c = ice::Candidate::parse(in.text_piece(256))) (void)agent.add_remote_candidate(*c);
        break;
      case 1:
        check(in);
        break;
      case 2:
      case 3:
        answer(in);
        break;
      case 4: {
        auto from = peer(in);
        agent.handle_stun(now, bases[from.is_v4() ? 0 : 1], from, in.piece(600));
        break;
      }
      // The u16 counts milliseconds, or seconds when the flag is set, so one step covers up to
      // about 65 seconds or 18 hours.
      case 5:
        // Often a jump past every time-out at once.
        now += std::chrono::milliseconds(in.u16()) * (in.flag() ? 1000 : 1);
        agent.handle_timeout(now);
        break;
      case 6:
        if (auto t = agent.poll_timeout()) {
          // A deadline may already have passed, and the clock must not run backwards.
          now = std::max(now, *t);
          agent.handle_timeout(now);
        }
        break;
      case 7:
        switch (in.byte() % 8) {
          case 0:
            agent.restart(std::string(kLocalUfrag), std::string(kLocalPwd));
            // The same credentials are given again, so the constants used to sign checks and
            // answers still fit after a restart.
            FUZZ_CHECK(agent.set_remote_credentials(std::string(kRemoteUfrag), std::string(kRemotePwd)));
            break;
          case 1:
            agent.close();
            // Never cleared: later steps go on calling the closed agent, which must stay silent.
            closed = true;
            break;
          default:
            agent.record_data_received(100);
            agent.record_data_sent(100);
        }
        break;
    }
    drain();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t how = in.byte();
  Driver d(how & 1, how);
  for (int i = 0; i < 400 && !in.empty(); ++i) d.step(in);
  return 0;
}
