// The host engine against a guest that does not play by the rules: a guest
// made from our own WebRTC stack joins a live of the real engine through
// the local signalling server, in a LAN namespace (tests/run_in_lan.sh), and
// answers with what the host cannot use, floods it with candidates, or
// freezes mid-live.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "rtc/engine/engine.h"
#include "rtc/peer.h"
#include "signal/signal.h"
#include "tests/nat/runtime.h"
#include "tests/signal_dev/server.h"
#include "webrtc/media/interceptors.h"
#include "webrtc/mux/datagram_conn.h"
#include "webrtc/mux/udp_mux.h"
#include "webrtc/pc/api.h"
#include "webrtc/pc/peer_connection.h"

namespace tavro {
namespace {

namespace asio = boost::asio;
namespace pc = webrtc::pc;
using namespace std::chrono_literals;
using core::protocol::ClientMsg;
using core::protocol::ServerMsg;
using rtc::engine::EngineCommand;
using rtc::engine::EngineEvent;
using Clock = std::chrono::steady_clock;
using testing::nat::ScopedEnv;
using testing::nat::TestIo;

const core::id::RoomCode kRoom = *core::id::RoomCode::parse("H0STGT");

// A guest of our own making. Its signalling and its peer connection run on
// two runtimes, so that freezing the media side (as a stopped browser
// does) leaves its signalling connection open.
class Guest {
 public:
  explicit Guest(std::string name) : name_(std::move(name)) {}
  ~Guest() {
    if (conn_) conn_->close();
    // What is queued still goes out, then the socket closes.
    outgoing_.reset();
    incoming_.reset();
    signal_tasks_.wait_until(Clock::now() + 2s);
  }

  bool join(const std::string& base) {
    ClientMsg::Hello h;
    h.name = name_;
    h.role = core::protocol::Role::Guest;
    h.v = 1;
    ClientMsg hello(std::move(h));
    auto joined = sig_.run([&]() -> asio::awaitable<std::optional<signal::Joined>> {
      auto j = co_await signal::join(base, kRoom, hello);
      if (!j) co_return std::nullopt;
      co_return std::move(*j);
    });
    if (!joined) return false;
    outgoing_ = joined->connection.outgoing;
    incoming_ = std::move(joined->connection.incoming);
    signal_tasks_ = std::move(joined->connection.tasks);
    id_ = joined->welcome.get_if<ServerMsg::Welcome>()->peer_id.str();
    return true;
  }
  const std::string& id() const { return id_; }
  const std::string& host() const { return host_; }

  // The next offer of the host; trickled host candidates met on the way go
  // to the peer connection.
  std::optional<std::string> next_offer(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto m = incoming_.pop_blocking_for(50ms);
      if (!m) continue;
      if (auto* o = m->get_if<ServerMsg::Offer>()) {
        host_ = o->from.str();
        return o->sdp;
      }
      take_ice(*m);
    }
    return std::nullopt;
  }
  // Host candidates for a while, to let ICE run.
  void pump(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end)
      if (auto m = incoming_.pop_blocking_for(20ms)) take_ice(*m);
  }

  // An answer from a fresh peer connection of ours; its candidates trickle
  // to the host.
  std::string answer_for(const std::string& offer) {
    if (!api_) build_api();
    if (conn_) conn_->close();
    conn_ = *api_->new_peer_connection({});
    auto tx = outgoing_;
    const core::id::PeerId to(host_);
    conn_->on_ice_candidate([tx, to](std::optional<pc::IceCandidate> c) mutable {
      if (!c) return;
      auto init = c->to_json();
      tx.try_push(ClientMsg(ClientMsg::Ice{to, init.candidate, init.sdp_mid, init.sdp_mline_index}));
    });
    conn_->on_peer_connection_state_change([this](pc::PeerConnectionState s) { state_ = s; });
    EXPECT_TRUE(conn_->set_remote_description({pc::SdpType::Offer, offer}));
    auto answer = conn_->create_answer();
    EXPECT_TRUE(answer);
    EXPECT_TRUE(conn_->set_local_description(*answer));
    return conn_->local_description()->sdp;
  }

  void send(ClientMsg m) { ASSERT_TRUE(outgoing_.push_blocking(std::move(m))); }
  void send_answer(std::string sdp) { send(ClientMsg::Answer{core::id::PeerId(host_), std::move(sdp)}); }
  void send_ice(std::string candidate) {
    send(ClientMsg::Ice{core::id::PeerId(host_), std::move(candidate), std::string("0"), std::uint16_t{0}});
  }
  pc::PeerConnectionState state() const { return state_; }
  // The media side stops, as a browser stopped with SIGSTOP: no consent
  // answer, no packet. Its signalling stays open.
  void freeze() { media_.io.stop(); }

 private:
  void take_ice(const ServerMsg& m) {
    auto* ice = m.get_if<ServerMsg::Ice>();
    if (ice && conn_) (void)conn_->add_ice_candidate({ice->candidate, ice->sdp_mid, ice->sdp_mline_index, std::nullopt});
  }

  void build_api() {
    auto sock = webrtc::mux::UdpSocketConn::bind(media_.ex(), *base::SocketAddr::parse("0.0.0.0:0"));
    ASSERT_TRUE(sock);
    auto mux = webrtc::mux::UdpMux::create(media_.ex(), std::move(*sock));
    ASSERT_TRUE(mux);
    webrtc::media::MediaEngine me;
    ASSERT_TRUE(rtc::peer::register_codecs(me, media::probe::VideoCodec::H264, true));
    webrtc::interceptor::Registry ir;
    ASSERT_TRUE(webrtc::media::register_default_interceptors(me, ir));
    pc::SettingEngine se;
    se.set_executor(media_.ex());
    se.set_network_types({pc::NetworkType::Udp4});
    se.set_udp_mux(std::move(*mux));
    api_ = pc::ApiBuilder{}.with_media_engine(me).with_interceptor_registry(ir).with_setting_engine(se).build();
  }

  std::string name_;
  TestIo sig_;
  TestIo media_;
  base::Sender<ClientMsg> outgoing_;
  base::Receiver<ServerMsg> incoming_;
  // The connection's writer and reader: the connection lives as long as they.
  base::TaskGroup signal_tasks_;
  std::string id_, host_;
  std::shared_ptr<pc::Api> api_;
  std::shared_ptr<pc::PeerConnection> conn_;
  std::atomic<pc::PeerConnectionState> state_{pc::PeerConnectionState::New};
};

class HostileGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
    auto s = signal_dev::Server::start({});
    ASSERT_TRUE(s) << s.error().chain();
    server = std::move(*s);
    engine.emplace(rtc::engine::Engine::start());
    EngineCommand::Start start;
    start.name = "host";
    start.signal_base = server->base_url();
    start.target = media::targets::CaptureTarget::test_src();
    start.testsrc = true;
    start.width = 320;
    start.height = 180;
    start.fps = 15;
    start.kbps = 2500;
    start.room = kRoom;
    ASSERT_TRUE(engine->send(std::move(start)));
    ASSERT_TRUE(next<EngineEvent::Published>(20s)) << "the live was not published";
  }
  void TearDown() override {
    if (engine) {
      engine->send(EngineCommand::Stop{});
      next<EngineEvent::Stopped>(10s);
    }
    engine.reset();
  }

  // The next event of this kind; every event seen is kept in `seen`.
  template <class E>
  std::optional<E> next(std::chrono::milliseconds limit, std::function<bool(const E&)> want = nullptr) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto e = engine->events().pop_blocking_for(20ms);
      if (!e) continue;
      seen.push_back(*e);
      if (auto* v = e->get_if<E>(); v && (!want || want(*v))) return *v;
    }
    return std::nullopt;
  }
  void drain(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end)
      if (auto e = engine->events().pop_blocking_for(20ms)) seen.push_back(*e);
  }
  std::size_t logs_starting(std::string_view prefix) const {
    return std::count_if(seen.begin(), seen.end(), [&](const EngineEvent& e) {
      auto* l = e.get_if<EngineEvent::Log>();
      return l && l->text.starts_with(prefix);
    });
  }
  std::size_t errors() const {
    return std::count_if(seen.begin(), seen.end(), [](const EngineEvent& e) { return e.is<EngineEvent::Error>(); });
  }
  bool connected(const std::string& id, std::chrono::milliseconds limit, Guest& g) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      g.pump(50ms);
      while (auto e = engine->events().try_pop()) {
        seen.push_back(*e);
        auto* c = e->get_if<EngineEvent::Connection>();
        if (c && c->id == id && c->state == rtc::peer::ConnState::Connected) return true;
      }
    }
    return false;
  }
  // A guest that joined, answered the offer and is connected; null when any
  // of that failed.
  std::unique_ptr<Guest> watching_guest(const std::string& name) {
    auto g = std::make_unique<Guest>(name);
    if (!g->join(server->base_url())) return nullptr;
    auto offer = g->next_offer(10s);
    if (!offer) return nullptr;
    g->send_answer(g->answer_for(*offer));
    if (!connected(g->id(), 20s, *g)) return nullptr;
    return g;
  }
  std::vector<std::string> observed(std::string_view code) {
    std::vector<std::string> out;
    for (const auto& o : server->observations()) {
      if (auto* obs = o.msg.get_if<ClientMsg::Obs>(); obs && obs->fingerprint == code)
        out.push_back(obs->msg.value_or(""));
      if (auto* b = o.msg.get_if<ClientMsg::ObsBatch>())
        for (const auto& row : b->rows)
          if (row.fingerprint == code) out.push_back(row.msg.value_or(""));
    }
    return out;
  }

  ScopedEnv no_audio{"TAVRO_NO_AUDIO", "1"};
  ScopedEnv sck{"TAVRO_SCK_LIB", TAVRO_SCK_LIB_PATH};
  std::unique_ptr<signal_dev::Server> server;
  std::optional<rtc::engine::Engine> engine;
  std::vector<EngineEvent> seen;
};

// Replaces the first `from` in `text` with `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The payload type and codec line of the answer's video section.
std::pair<std::string, std::string> video_rtpmap(const std::string& sdp) {
  auto m = sdp.find("m=video ");
  auto eol = sdp.find('\r', m);
  auto pt = base::split_blanks(std::string_view(sdp).substr(m, eol - m)).at(3);
  auto line = fmt::format("a=rtpmap:{} H264/90000", pt);
  EXPECT_NE(sdp.find(line), std::string::npos);
  return {std::string(pt), line};
}

TEST_F(HostileGuest, AnswersTheHostCannotUseAreRefusedAndOfferedAgain) {
  Guest g("hostile");
  ASSERT_TRUE(g.join(server->base_url()));
  auto offer = g.next_offer(10s);
  ASSERT_TRUE(offer);

  // One payload type for both its video (as AV1) and its audio (as Opus).
  std::string good = g.answer_for(*offer);
  auto [pt, rtpmap] = video_rtpmap(good);
  std::string bad = replaced(good, rtpmap, fmt::format("a=rtpmap:{} AV1/90000", pt));
  bad = replaced(bad, "m=audio 9 UDP/TLS/RTP/SAVPF 111", fmt::format("m=audio 9 UDP/TLS/RTP/SAVPF {}", pt));
  bad = replaced(bad, "a=rtpmap:111 opus/48000/2", fmt::format("a=rtpmap:{} opus/48000/2", pt));
  g.send_answer(bad);
  auto error = next<EngineEvent::Error>(10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, fmt::format("set remote answer: set remote answer: payload type {} bound to two codecs "
                                     "(av1/90000 and opus/48000/2)",
                                     pt));
  auto again = g.next_offer(10s);
  ASSERT_TRUE(again) << "the viewer is offered a new connection";

  // A BUNDLE group naming a media id we never offered. The restart just
  // made is 20 s from its successor: the viewer keeps its offer.
  std::this_thread::sleep_for(1100ms);  // past the one-report-a-second bound
  good = g.answer_for(*again);
  g.send_answer(replaced(good, "a=group:BUNDLE 0 1", "a=group:BUNDLE 0 1 7"));
  error = next<EngineEvent::Error>(10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text,
            "set remote answer: set remote answer: the BUNDLE group names media id \"7\", which was not offered");
  EXPECT_FALSE(g.next_offer(2s)) << "no second restart within 20 s";

  // The usable answer to the offer it holds connects it, with the codec sent.
  g.send_answer(good);
  ASSERT_TRUE(connected(g.id(), 20s, g));
  EXPECT_EQ(logs_starting("viewer codec AV1"), 0u);
  EXPECT_EQ(logs_starting("viewer codec H.264"), 1u);
  engine->send(EngineCommand::Stop{});
  ASSERT_TRUE(next<EngineEvent::Stopped>(10s));
  EXPECT_EQ(observed("ice_fail:answer").size(), 2u);
  EXPECT_EQ(observed("ice:answer_retry").size(), 1u);
}

// 10,000 candidates after the answer: the host hands at most its bound to
// ICE and so checks no more addresses than that, and reports no error for
// each of them.
TEST_F(HostileGuest, TenThousandCandidatesAreBounded) {
  auto watching = watching_guest("flood");
  ASSERT_TRUE(watching);
  Guest& g = *watching;
  const std::size_t errors_before = errors();

  for (int i = 0; i < 10000; ++i) {
    g.send_ice(fmt::format("candidate:{} 1 udp 2122260223 10.99.{}.{} {} typ host", 1000 + i, i / 250, i % 250 + 1,
                           40000 + i % 20000));
    // Some that the stack cannot read at all.
    if (i % 100 == 0) g.send_ice(fmt::format("candidate:{} 1 udp x 10.98.0.1 {} typ host", i, 40000 + i));
  }
  // Asked after them, the host's snapshot shows its ICE state once it has
  // read them all.
  g.send(ClientMsg::IceNeed{core::id::PeerId(g.host()), std::string("stuck")});
  ASSERT_TRUE(next<EngineEvent::ViewerUnreachable>(120s, [&](const auto& u) { return u.id == g.id(); }));
  EXPECT_LE(errors() - errors_before, 3u) << "one report a second, not one per candidate";

  engine->send(EngineCommand::Stop{});
  ASSERT_TRUE(next<EngineEvent::Stopped>(10s));
  auto snaps = observed("ice:need_snap:stuck");
  ASSERT_EQ(snaps.size(), 1u);
  unsigned h = 0, sx = 0, p = 0, r = 0, pairs = 0;
  const auto& snap = snaps.front();
  auto at = snap.find(" remote=");
  ASSERT_NE(at, std::string::npos) << snap;
  ASSERT_EQ(std::sscanf(snap.c_str() + at, " remote=h%us%up%ur%u", &h, &sx, &p, &r), 4) << snap;
  at = snap.find(" pairs=");
  ASSERT_NE(at, std::string::npos) << snap;
  ASSERT_EQ(std::sscanf(snap.c_str() + at, " pairs=%u", &pairs), 1) << snap;
  EXPECT_LE(h + sx + p + r, rtc::peer::kMaxRemoteCandidates) << snap;
  EXPECT_LE(pairs, rtc::peer::kMaxRemoteCandidates) << snap;
  RecordProperty("remote_candidates", static_cast<int>(h + sx + p + r));
  RecordProperty("pairs", static_cast<int>(pairs));
  RecordProperty("snapshot", snap);
}

// A guest whose browser stops (SIGSTOP) keeps its signalling socket open
// but answers nothing: once its connection has failed, the host replaces it
// and offers again.
TEST_F(HostileGuest, AFrozenGuestIsOfferedAgainOnceItsConnectionFails) {
  auto watching = watching_guest("frozen");
  ASSERT_TRUE(watching);
  Guest& g = *watching;
  g.freeze();
  auto state_is = [&](rtc::peer::ConnState want) {
    return [&, want](const EngineEvent::Connection& c) { return c.id == g.id() && c.state == want; };
  };
  EXPECT_TRUE(next<EngineEvent::Connection>(20s, state_is(rtc::peer::ConnState::Disconnected)));
  ASSERT_TRUE(next<EngineEvent::Connection>(60s, state_is(rtc::peer::ConnState::Failed)));
  EXPECT_TRUE(g.next_offer(15s)) << "no offer after the connection failed";
}

}  // namespace
}  // namespace tavro
