// The host's viewer peers on a live transport, driven message by message on
// a clock the test moves, inside a LAN namespace (tests/run_in_lan.sh): what
// becomes of a viewer whose answers cannot be used and of one whose new
// offer cannot be sent.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "rtc/engine/host_ops.h"
#include "rtc/transport.h"
#include "tests/nat/runtime.h"

namespace tavro::rtc::engine {
namespace {

using namespace std::chrono_literals;
using core::protocol::ClientMsg;
using core::protocol::ServerMsg;
using testing::nat::ScopedEnv;
using testing::nat::TestIo;

// An answer that takes no video, as a browser without the live's codec
// writes it: the video section rejected and inactive, the audio bundled
// alone.
const std::string kNoVideo =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 1\r\n"
    "m=video 0 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=inactive\r\na=mid:0\r\na=rtpmap:0 PCMU/8000\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\na=mid:1\r\n"
    "a=rtpmap:111 opus/48000/2\r\n";
// An answer that is no SDP at all.
const std::string kBroken = "hello";

class ViewerPeersLan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
    transport::LAST_MUX_PORT = 0;
    ctx.workers = rt.ex();
    ctx.events = events_tx;
    ctx.clock = &clock;
    s.begin_session();
    ops->begin_session();
    auto opened = rt.run(ops->open_transport(s, ctx, media::probe::VideoCodec::H264, true));
    ASSERT_TRUE(opened) << opened.error().chain();
    s.live = LiveState::Published;
    s.signal = signal_tx;
    open = true;
  }
  void TearDown() override {
    if (!open) return;
    rt.run(ops->close_all_viewers(s));
    rt.run(ops->release_transport());
  }

  void message(ServerMsg m) {
    auto r = rt.run(ops->viewer_message(s, ctx, std::move(m)));
    EXPECT_TRUE(r) << r.error().chain();
  }
  void join(const std::string& id, std::optional<std::string> client = std::nullopt) {
    core::protocol::PeerInfo info;
    info.id = core::id::PeerId(id);
    info.name = "guest";
    info.role = core::protocol::Role::Guest;
    info.client = std::move(client);
    message(ServerMsg::PeerJoined{info});
  }
  std::size_t joined(const std::string& id) {
    std::size_t n = 0;
    for (const auto& e : events()) {
      auto* j = e.get_if<EngineEvent::PeerJoined>();
      n += j && j->id == id;
    }
    return n;
  }
  void answer(const std::string& id, const std::string& sdp) {
    message(ServerMsg::Answer{core::id::PeerId(id), sdp});
  }
  void restart_due() { rt.run(ops->restart_due_viewers(s, ctx)); }
  // The offers sent to `id` so far.
  std::size_t offers(const std::string& id) {
    while (auto m = signal_rx.try_pop()) {
      if (auto* o = m->get_if<ClientMsg::Offer>()) ++offers_[o->to.str()];
    }
    return offers_[id];
  }
  // Every event so far.
  const std::vector<EngineEvent>& events() {
    while (auto e = events_rx.try_pop()) seen.push_back(std::move(*e));
    return seen;
  }
  std::size_t left(const std::string& id) {
    std::size_t n = 0;
    for (const auto& e : events()) {
      auto* l = e.get_if<EngineEvent::PeerLeft>();
      n += l && l->id == id;
    }
    return n;
  }
  std::optional<std::size_t> last_viewers() {
    std::optional<std::size_t> n;
    for (const auto& e : events())
      if (auto* v = e.get_if<EngineEvent::Viewers>()) n = v->count;
    return n;
  }
  std::size_t video_outs() {
    auto list = s.video_outs_reader().borrow();
    return list ? list->size() : 0;
  }

  ScopedEnv upnp{"TAVRO_UPNP", "0"};
  ScopedEnv stun{"TAVRO_STUN", "none"};
  TestIo rt;
  ManualClock clock;
  Session s{clock};
  std::pair<EngineCtx, EngineQueues> queues = make_peer_queues();
  EngineCtx& ctx = queues.first;
  std::pair<EventSender, base::Receiver<EngineEvent>> events_pair = base::bounded<EngineEvent>(kEventCapacity);
  EventSender& events_tx = events_pair.first;
  base::Receiver<EngineEvent>& events_rx = events_pair.second;
  std::pair<base::Sender<ClientMsg>, base::Receiver<ClientMsg>> signal_pair = base::bounded<ClientMsg>(64);
  base::Sender<ClientMsg>& signal_tx = signal_pair.first;
  base::Receiver<ClientMsg>& signal_rx = signal_pair.second;
  std::unique_ptr<LiveOps> ops = make_host_ops();
  std::map<std::string, std::size_t> offers_;
  std::vector<EngineEvent> seen;
  bool open = false;
};

// A viewer that answers the new offer inside the cooldown with another
// answer the host cannot use holds an offer it cannot take and asks for
// nothing more: it gets its new offer when the cooldown ends, unless it
// connected, was offered anew or left meanwhile.
TEST_F(ViewerPeersLan, AnAnswerRefusedInsideTheCooldownIsOfferedAgainWhenItEnds) {
  base::log::Capture logs;
  join("g1");
  ASSERT_EQ(offers("g1"), 1u);
  answer("g1", kBroken);
  ASSERT_EQ(offers("g1"), 2u) << "the first refusal is offered again at once";
  const auto cooldown_end = clock.now() + 20s;
  answer("g1", kBroken);
  EXPECT_EQ(offers("g1"), 2u) << "inside the cooldown";
  EXPECT_EQ(ops->viewer_restarts_at(), cooldown_end);
  EXPECT_EQ(logs.count("viewer g1 is offered again when its restart cooldown ends, in 20000 ms"), 1u);

  clock.advance(19s);
  restart_due();
  EXPECT_EQ(offers("g1"), 2u) << "not before the cooldown ends";
  clock.advance(1s);
  restart_due();
  EXPECT_EQ(offers("g1"), 3u);
  EXPECT_EQ(logs.count("ice restart 2 of g1: new offer sent (g1 answer_rejected)"), 1u);
  EXPECT_FALSE(ops->viewer_restarts_at()) << "made once";
  EXPECT_EQ(left("g1"), 0u);
  EXPECT_EQ(ops->viewer_count(), 1u);

  // What takes the restart's place.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> meanwhile;
    std::size_t offers;  // to the viewer in all
  };
  for (const Case& c : {
           Case{"it connects", [&](const std::string& id) { ops->viewer_connected(s, ctx, id); }, 2},
           Case{"it leaves", [&](const std::string& id) { message(ServerMsg::PeerLeft{core::id::PeerId(id)}); }, 2},
           Case{"it joins again and is offered anew", [&](const std::string& id) { join(id); }, 3},
       }) {
    const std::string id = std::string("v-") + c.name;
    join(id);
    answer(id, kBroken);
    answer(id, kBroken);
    ASSERT_TRUE(ops->viewer_restarts_at()) << c.name;
    c.meanwhile(id);
    EXPECT_FALSE(ops->viewer_restarts_at()) << c.name;
    clock.advance(25s);
    restart_due();
    EXPECT_EQ(offers(id), c.offers) << c.name;
  }
}

// A browser that cannot decode the live's codec answers every offer
// without video. The first such answer is offered again; the second lets
// the viewer go at once, whatever the cooldown, with its refusal told.
TEST_F(ViewerPeersLan, ASecondAnswerWithoutVideoLetsTheViewerGo) {
  struct Step {
    std::string answer;
    std::chrono::seconds then;  // the clock moves on, and what is due is made
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // one offer each; the last answer lets the viewer go
  };
  std::size_t n = 0;
  for (const Case& c : {
           Case{"inside the cooldown", {{kNoVideo, 0s}, {kNoVideo, 0s}}},
           Case{"after the cooldown", {{kNoVideo, 25s}, {kNoVideo, 0s}}},
           Case{"a refusal of another kind put off between", {{kNoVideo, 0s}, {kBroken, 20s}, {kNoVideo, 0s}}},
       }) {
    base::log::Capture logs;
    const std::string id = "g" + std::to_string(++n);
    join(id);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      ASSERT_EQ(offers(id), i + 1) << c.name << ": answer " << i;
      ASSERT_EQ(left(id), 0u) << c.name << ": answer " << i;
      answer(id, c.steps[i].answer);
      clock.advance(c.steps[i].then);
      restart_due();
    }
    EXPECT_EQ(left(id), 1u) << c.name;
    EXPECT_EQ(last_viewers(), 0u) << c.name;
    EXPECT_EQ(ops->viewer_count(), 0u) << c.name;
    EXPECT_EQ(video_outs(), 0u) << c.name << ": no longer fed";
    EXPECT_FALSE(ops->viewer_restarts_at()) << c.name;
    EXPECT_EQ(offers(id), c.steps.size()) << c.name << ": no offer after the last answer";
    EXPECT_EQ(logs.count(fmt::format("viewer {} answer refused: it cannot receive H.264: the answer rejects the video "
                                     "section (port 0)",
                                     id)),
              2u)
        << c.name << ": both told, the last one even within a second of the first";
    EXPECT_EQ(logs.count(fmt::format("viewer {} let go", id)), 1u) << c.name;
  }
}

// A viewer that did not answer the check a join with its client text set
// off is let go, though the server still counts it. Should it ask for a
// connection after all (it was only silent for a while), it is offered a
// new one rather than left frozen in the room; a viewer the server said
// left, or one never seen, is not.
TEST_F(ViewerPeersLan, AReplacedViewerThatAsksForAConnectionIsOfferedOne) {
  base::log::Capture logs;
  const std::string client = "a94-00112233445566778899aabbccddeeff";
  join("old", client);
  join("new", client);
  ASSERT_TRUE(ops->viewer_checks_at());
  clock.advance(10s);  // nothing answers a connection that never connected
  rt.run(ops->settle_viewer_checks(s, ctx));
  ASSERT_EQ(left("old"), 1u);
  ASSERT_EQ(logs.count("viewer old replaced by new"), 1u);

  message(ServerMsg::IceNeed{core::id::PeerId("old"), std::string("failed")});
  EXPECT_EQ(offers("old"), 2u);
  EXPECT_EQ(joined("old"), 2u) << "back among the viewers";
  EXPECT_EQ(ops->viewer_count(), 2u);
  EXPECT_EQ(logs.count("viewer old asks for a connection after it was replaced"), 1u);
  EXPECT_TRUE(ops->viewer_checks_at()) << "the newer connection with its client text is checked in turn";

  struct Case {
    const char* name;
    std::function<void()> then;
  };
  for (const Case& c : {Case{"the server says it left", [&] { message(ServerMsg::PeerLeft{core::id::PeerId("old2")}); }},
                        Case{"it asked once already", [&] {
                               message(ServerMsg::IceNeed{core::id::PeerId("old2"), std::string("failed")});
                               message(ServerMsg::PeerLeft{core::id::PeerId("old2")});
                             }}}) {
    join("old2", client + "-2");
    join("new2", client + "-2");
    clock.advance(10s);
    rt.run(ops->settle_viewer_checks(s, ctx));
    ASSERT_GE(left("old2"), 1u) << c.name;
    c.then();
    const std::size_t before = offers("old2");
    message(ServerMsg::IceNeed{core::id::PeerId("old2"), std::string("failed")});
    EXPECT_EQ(offers("old2"), before) << c.name;
  }
  message(ServerMsg::IceNeed{core::id::PeerId("never-seen"), std::string("failed")});
  EXPECT_EQ(offers("never-seen"), 0u);
}

// A restart whose new offer cannot be sent has already closed the viewer's
// connection: the viewer is gone, announced and forgotten, and the others
// are left as they were.
TEST_F(ViewerPeersLan, ARestartWhoseOfferCannotBeSentLetsTheViewerGo) {
  join("g1");
  join("g2");
  ASSERT_EQ(offers("g1"), 1u);
  ASSERT_EQ(video_outs(), 2u);
  {
    auto [closed_tx, closed_rx] = base::bounded<ClientMsg>(1);
    s.signal = closed_tx;
  }  // the writer is gone
  message(ServerMsg::IceNeed{core::id::PeerId("g1"), std::string("failed")});
  EXPECT_EQ(left("g1"), 1u);
  EXPECT_EQ(left("g2"), 0u);
  EXPECT_EQ(last_viewers(), 0u);
  EXPECT_EQ(ops->viewer_count(), 1u);
  EXPECT_EQ(video_outs(), 1u);
  bool told = false;
  for (const auto& e : events())
    if (auto* l = e.get_if<EngineEvent::Log>()) told = told || l->text == "ice_need restart failed: signaling closed";
  EXPECT_TRUE(told);

  // Forgotten: back again, it starts with a fresh restart record.
  s.signal = signal_tx;
  base::log::Capture logs;
  join("g1");
  EXPECT_EQ(offers("g1"), 2u);
  message(ServerMsg::IceNeed{core::id::PeerId("g1"), std::string("failed")});
  EXPECT_EQ(logs.count("ice restart 1 of g1"), 1u);
}

}  // namespace
}  // namespace tavro::rtc::engine
