// The host's viewer peers on a live transport, driven message by message on
// a clock the test moves, inside a LAN namespace (tests/run_in_lan.sh): what
// becomes of a viewer whose new offer cannot be sent.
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
  void join(const std::string& id) {
    core::protocol::PeerInfo info;
    info.id = core::id::PeerId(id);
    info.name = "guest";
    info.role = core::protocol::Role::Guest;
    message(ServerMsg::PeerJoined{info});
  }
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
