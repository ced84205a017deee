// The host engine against a guest that does not play by the rules: a guest
// made from our own WebRTC stack joins a live of the real engine through
// the local signalling server, in a LAN namespace (tests/run_in_lan.sh), and
// answers with what the host cannot use, floods it with candidates, or
// freezes mid-live.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "bench/cpu_time.h"
#include "core/urls.h"
#include "rtc/engine/engine.h"
#include "rtc/engine/host_ops.h"
#include "rtc/peer.h"
#include "signal/signal.h"
#include "tests/host_dev/harness.h"
#include "tests/nat/runtime.h"
#include "tests/signal_dev/server.h"
#include "tests/support/client_text_copies.h"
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
  explicit Guest(std::string name, std::optional<std::string> client = std::nullopt)
      : name_(std::move(name)), client_(std::move(client)) {}
  ~Guest() {
    if (conn_) conn_->close();
    // What is queued still goes out, then the socket closes.
    outgoing_.reset();
    incoming_.reset();
    signal_tasks_.wait_until(Clock::now() + 2s);
  }

  bool join(const std::string& base, const core::id::RoomCode& room = kRoom) {
    ClientMsg::Hello h;
    h.name = name_;
    h.role = core::protocol::Role::Guest;
    h.v = 1;
    h.client = client_;
    ClientMsg hello(std::move(h));
    auto joined = sig_.run([&]() -> asio::awaitable<std::optional<signal::Joined>> {
      auto j = co_await signal::join(base, room, hello);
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
    conn_->on_ice_candidate([tx, to, held = held_](std::optional<pc::IceCandidate> c) mutable {
      if (!c) return;
      auto init = c->to_json();
      ClientMsg m = ClientMsg::Ice{to, init.candidate, init.sdp_mid, init.sdp_mline_index};
      std::lock_guard lock(held->mu);
      if (held->on) {
        held->msgs.push_back(std::move(m));
      } else {
        tx.try_push(std::move(m));
      }
    });
    conn_->on_peer_connection_state_change([this](pc::PeerConnectionState s) { state_ = s; });
    EXPECT_TRUE(conn_->set_remote_description({pc::SdpType::Offer, held_candidates_out(offer)}));
    auto answer = conn_->create_answer();
    EXPECT_TRUE(answer);
    EXPECT_TRUE(conn_->set_local_description(*answer));
    // Candidates gathered at once are written into the answer: held too.
    return held_candidates_out(conn_->local_description()->sdp, &to);
  }

  void send(ClientMsg m) { ASSERT_TRUE(outgoing_.push_blocking(std::move(m))); }
  void send_answer(std::string sdp) { send(ClientMsg::Answer{core::id::PeerId(host_), std::move(sdp)}); }
  void send_ice(std::string candidate) {
    send(ClientMsg::Ice{core::id::PeerId(host_), std::move(candidate), std::string("0"), std::uint16_t{0}});
  }
  // The guest's candidates wait until released, and so do the host's: it
  // checks none of them, so the host has nothing but what the test sends to
  // check.
  void hold_candidates() {
    std::lock_guard lock(held_->mu);
    held_->on = true;
  }
  void release_candidates() {
    std::vector<ClientMsg> msgs;
    std::vector<pc::IceCandidateInit> hosts;
    {
      std::lock_guard lock(held_->mu);
      held_->on = false;
      msgs.swap(held_->msgs);
      hosts.swap(held_->hosts);
    }
    for (auto& m : msgs) send(std::move(m));
    for (auto& c : hosts) (void)conn_->add_ice_candidate(c);
  }
  pc::PeerConnectionState state() const { return state_; }
  std::shared_ptr<pc::PeerConnection> connection() const { return conn_; }
  // The UDP port the host sends this guest's media to.
  std::uint16_t port() const { return port_; }
  // The media side stops, as a browser stopped with SIGSTOP: no consent
  // answer, no packet. Its signalling stays open.
  void freeze() { media_.io.stop(); }

 private:
  // The SDP without its candidates while they are held; they go to the
  // host when released when `to` is given (ours), else to our connection.
  std::string held_candidates_out(const std::string& sdp, const core::id::PeerId* to = nullptr) {
    std::lock_guard lock(held_->mu);
    if (!held_->on) return sdp;
    std::string kept;
    for (std::string_view line : base::split(sdp, '\n')) {
      if (line.empty()) continue;
      const std::string_view text = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
      if (!text.starts_with("a=candidate:")) {
        kept.append(line).append("\n");
      } else if (to) {
        held_->msgs.push_back(ClientMsg::Ice{*to, std::string(text.substr(2)), std::string("0"), std::uint16_t{0}});
      } else {
        held_->hosts.push_back({std::string(text.substr(2)), std::string("0"), std::uint16_t{0}, std::nullopt});
      }
    }
    return kept;
  }

  void take_ice(const ServerMsg& m) {
    auto* ice = m.get_if<ServerMsg::Ice>();
    if (!ice || !conn_) return;
    pc::IceCandidateInit c{ice->candidate, ice->sdp_mid, ice->sdp_mline_index, std::nullopt};
    {
      std::lock_guard lock(held_->mu);
      if (held_->on) {
        held_->hosts.push_back(std::move(c));
        return;
      }
    }
    (void)conn_->add_ice_candidate(c);
  }

  void build_api() {
    auto sock = webrtc::mux::UdpSocketConn::bind(media_.ex(), *base::SocketAddr::parse("0.0.0.0:0"));
    ASSERT_TRUE(sock);
    port_ = (*sock)->local_addr()->port();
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
  std::optional<std::string> client_;
  TestIo sig_;
  TestIo media_;
  base::Sender<ClientMsg> outgoing_;
  base::Receiver<ServerMsg> incoming_;
  // The connection's writer and reader: the connection lives as long as they.
  base::TaskGroup signal_tasks_;
  std::string id_, host_;
  std::uint16_t port_ = 0;
  std::shared_ptr<pc::Api> api_;
  std::shared_ptr<pc::PeerConnection> conn_;
  struct Held {
    std::mutex mu;
    bool on = false;
    std::vector<ClientMsg> msgs;
    std::vector<pc::IceCandidateInit> hosts;
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
  std::atomic<pc::PeerConnectionState> state_{pc::PeerConnectionState::New};
};

class HostileGuest : public ::testing::Test {
 protected:
  // The engine's clock: the steady one, unless a test holds its own.
  virtual rtc::engine::Clock& engine_clock() { return rtc::engine::Clock::steady(); }

  void SetUp() override {
    if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
    auto s = signal_dev::Server::start({});
    ASSERT_TRUE(s) << s.error().chain();
    server = std::move(*s);
    rtc::engine::RunOptions options;
    options.clock = &engine_clock();
    engine.emplace(rtc::engine::Engine::start(std::move(options)));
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
  // Waits for a line holding `needle` among the lines from `from` on.
  static bool wait_log(const base::log::Capture& logs, const std::string& needle, std::size_t from,
                       std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    do {
      const auto lines = logs.lines();
      for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < end);
    return false;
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
  std::unique_ptr<Guest> watching_guest(const std::string& name, std::optional<std::string> client = std::nullopt) {
    auto g = std::make_unique<Guest>(name, std::move(client));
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

// Debian's Firefox has no H.264 for WebRTC. Its answer to the host's offer
// rejects the video section (port 0, inactive, the placeholder codec it
// writes into a section it turns down) and bundles the audio alone.
const std::string kFirefoxAnswer =
    "v=0\r\n"
    "o=mozilla...THIS_IS_SDPARTA-115.6.0 6271826735452155402 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=fingerprint:sha-256 5B:32:C7:0E:A1:94:77:3D:0F:58:E2:6C:9A:41:BD:18:73:2E:C5:06:F9:8B:24:DA:61:3F:E8:"
    "90:17:4C:B2:A5\r\n"
    "a=group:BUNDLE 1\r\n"
    "a=ice-options:trickle\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=video 0 UDP/TLS/RTP/SAVPF 0\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=inactive\r\n"
    "a=mid:0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:0 1 UDP 2122252543 10.77.0.1 41703 typ host\r\n"
    "a=candidate:1 1 TCP 2105524479 10.77.0.1 9 typ host tcptype active\r\n"
    "a=end-of-candidates\r\n"
    "a=recvonly\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=fmtp:111 maxplaybackrate=48000;stereo=1;useinbandfec=1\r\n"
    "a=ice-pwd:c2b3a0e7f4d1e9c85b6a7d3f0e1c2b4a\r\n"
    "a=ice-ufrag:4f7e2c1a\r\n"
    "a=mid:1\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=setup:active\r\n"
    "a=ssrc:2963210845 cname:{8d5b1f9e-3a27-4c61-9e0b-5f2d7a4c1e83}\r\n";

// The same answer without its video section: a viewer that takes audio only.
std::string without_video(std::string sdp) {
  const auto from = sdp.find("m=video ");
  const auto to = sdp.find("m=audio ");
  sdp.erase(from, to - from);
  return sdp;
}

// A viewer that cannot receive the live's codec sits with no picture for as
// long as it stays, counted among the viewers and served, unless the host
// says so: its answer is refused like any other the host cannot use and
// offered again once; the second answer without video, which Firefox sends
// at once, lets it go.
TEST_F(HostileGuest, AnswersThatTakeNoVideoAreRefused) {
  base::log::Capture logs;
  Guest g("firefox");
  ASSERT_TRUE(g.join(server->base_url()));
  auto offer = g.next_offer(10s);
  ASSERT_TRUE(offer);
  g.send_answer(kFirefoxAnswer);
  auto error = next<EngineEvent::Error>(10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text,
            "set remote answer: set remote answer: it cannot receive H.264: the answer rejects the video section "
            "(port 0)");
  EXPECT_EQ(logs.count(fmt::format("viewer {} answer refused: it cannot receive H.264: the answer rejects the video "
                                   "section (port 0)",
                                   g.id())),
            1u);
  ASSERT_TRUE(g.next_offer(10s)) << "the viewer is offered a new connection";
  // Until then the live's pictures go to it.
  ASSERT_TRUE(wait_log(logs, "peers=1", 0, 20s));

  g.send_answer(without_video(kFirefoxAnswer));
  error = next<EngineEvent::Error>(10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "set remote answer: set remote answer: it cannot receive H.264: the answer has no video section");
  ASSERT_TRUE(next<EngineEvent::PeerLeft>(10s, [&](const auto& l) { return l.id == g.id(); }))
      << "the viewer is let go";
  auto viewers = next<EngineEvent::Viewers>(10s);
  ASSERT_TRUE(viewers);
  EXPECT_EQ(viewers->count, 0u);
  const std::size_t mark = logs.lines().size();
  EXPECT_TRUE(wait_log(logs, "peers=0", mark, 20s)) << "the live's pictures no longer go to it";
  EXPECT_EQ(logs.count(fmt::format("viewer {} answer refused: it cannot receive H.264: the answer has no video "
                                   "section",
                                   g.id())),
            1u)
      << "its last refusal is told, once";
  EXPECT_FALSE(g.next_offer(2s)) << "no offer after it is let go";
  drain(500ms);
  EXPECT_EQ(logs_starting("viewer codec"), 0u) << "no answer was applied";
  engine->send(EngineCommand::Stop{});
  ASSERT_TRUE(next<EngineEvent::Stopped>(10s));
  auto refused = observed("ice_fail:answer");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_TRUE(refused[0].starts_with("set remote answer: it cannot receive H.264: the answer rejects")) << refused[0];
  EXPECT_EQ(observed("ice:answer_retry").size(), 1u);
}

// The engine on a clock the test moves: the cooldown between two restarts
// of a viewer passes when the test says so.
class HostileGuestOnAHeldClock : public HostileGuest {
 protected:
  rtc::engine::Clock& engine_clock() override { return clock; }
  rtc::engine::ManualClock clock;
};

// Guests whose answers to their new offers cannot be used either, inside
// the cooldown of the restart that made those offers: they hold offers they
// cannot take and ask for nothing more. When the cooldown ends the host
// offers them again, except the one that answered usably meanwhile and
// watches; the new offer connects.
TEST_F(HostileGuestOnAHeldClock, AnAnswerRefusedInsideTheCooldownIsActedOnWhenItEnds) {
  base::log::Capture logs;
  Guest waiting("waiting"), taking("taking");
  std::map<Guest*, std::string> held;
  for (Guest* g : {&waiting, &taking}) {
    ASSERT_TRUE(g->join(server->base_url()));
    auto offer = g->next_offer(10s);
    ASSERT_TRUE(offer);
    g->send_answer(replaced(g->answer_for(*offer), "a=group:BUNDLE 0 1", "a=group:BUNDLE 0 1 7"));
    auto again = g->next_offer(10s);
    ASSERT_TRUE(again) << "offered again at once";
    held[g] = *again;
    g->send_answer(replaced(g->answer_for(*again), "a=group:BUNDLE 0 1", "a=group:BUNDLE 0 1 7"));
    ASSERT_TRUE(wait_log(logs, fmt::format("viewer {} is offered again when its restart cooldown ends", g->id()), 0,
                         10s));
  }
  EXPECT_FALSE(waiting.next_offer(1s)) << "not while the clock stands";
  taking.send_answer(taking.answer_for(held[&taking]));
  ASSERT_TRUE(connected(taking.id(), 20s, taking));

  clock.advance(20s);
  auto third = waiting.next_offer(10s);
  ASSERT_TRUE(third) << "offered again when the cooldown ends";
  EXPECT_FALSE(taking.next_offer(2s)) << "the guest that watches keeps its connection";
  EXPECT_EQ(taking.state(), pc::PeerConnectionState::Connected);
  waiting.send_answer(waiting.answer_for(*third));
  EXPECT_TRUE(connected(waiting.id(), 20s, waiting));
  EXPECT_EQ(logs.count(fmt::format("ice restart 2 of {}", waiting.id())), 1u);
  EXPECT_EQ(logs.count(fmt::format("ice restart 2 of {}", taking.id())), 0u);
}

// A reloaded page: its old connection answers nothing any more, though the
// server has not yet noticed its socket go, and the new page joins with the
// same client text. The host checks the old connection and replaces it
// within seconds, not when its consent runs out; the new page watches.
TEST_F(HostileGuest, AReloadedViewerIsReplacedWithinSeconds) {
  const std::string client = "a94-5f0c2e9b7d1a4c3e8b6f0a2d9c7e1b45";
  auto old = watching_guest("page", client);
  ASSERT_TRUE(old);
  base::log::Capture logs;
  old->freeze();
  Guest page("page", client);
  const auto joined_at = Clock::now();
  ASSERT_TRUE(page.join(server->base_url()));
  auto left = next<EngineEvent::PeerLeft>(15s, [&](const auto& l) { return l.id == old->id(); });
  ASSERT_TRUE(left) << "the old connection stayed";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - joined_at);
  EXPECT_LT(took, 6s);
  RecordProperty("replaced_after_ms", static_cast<int>(took.count()));
  EXPECT_EQ(logs.count(fmt::format("viewer {} replaced by {}, which joined with its client text: it did not answer",
                                   old->id(), page.id())),
            1u);
  auto offer = page.next_offer(10s);
  ASSERT_TRUE(offer);
  page.send_answer(page.answer_for(*offer));
  EXPECT_TRUE(connected(page.id(), 20s, page));
}

// What the host sends to the addresses a guest made up (10.98.0.0/15),
// counted by the namespace's packet filter: each destination once, and
// every datagram. Nothing when nftables cannot be used here.
class SentToMadeUp {
 public:
  static std::optional<SentToMadeUp> start() {
    const char* setup =
        "nft add table inet tavro_guest_test && "
        "nft add set inet tavro_guest_test dsts '{ type ipv4_addr; flags dynamic; size 65535; }' && "
        "nft add chain inet tavro_guest_test out '{ type filter hook output priority 0; }' && "
        "nft add rule inet tavro_guest_test out ip daddr 10.98.0.0/15 meta l4proto udp "
        "add @dsts '{ ip daddr }' counter";
    if (std::system(setup) != 0) return std::nullopt;
    return SentToMadeUp();
  }
  SentToMadeUp(SentToMadeUp&& o) noexcept : live_(std::exchange(o.live_, false)) {}
  ~SentToMadeUp() {
    if (live_) (void)std::system("nft delete table inet tavro_guest_test");
  }

  struct Count {
    std::size_t addresses = 0;
    std::uint64_t datagrams = 0;
  };
  std::optional<Count> count() const {
    std::FILE* f = popen("nft -j list table inet tavro_guest_test", "r");
    if (!f) return std::nullopt;
    std::string out;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) out.append(buf.data(), n);
    if (pclose(f) != 0) return std::nullopt;
    auto doc = nlohmann::json::parse(out, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    Count c;
    for (const auto& item : doc.value("nftables", nlohmann::json::array())) {
      if (item.contains("set")) c.addresses = item["set"].value("elem", nlohmann::json::array()).size();
      if (!item.contains("rule")) continue;
      for (const auto& e : item["rule"].value("expr", nlohmann::json::array()))
        if (e.contains("counter")) c.datagrams = e["counter"].value("packets", std::uint64_t{0});
    }
    return c;
  }

 private:
  SentToMadeUp() = default;
  bool live_ = true;
};

// 10,000 made-up candidates around the answer: the host hands at most its
// bound to ICE and so checks no more addresses than that, and reports no
// error for each of them.
TEST_F(HostileGuest, TenThousandCandidatesAreBounded) {
  Guest g("flood");
  ASSERT_TRUE(g.join(server->base_url()));
  auto offer = g.next_offer(10s);
  ASSERT_TRUE(offer);
  const std::size_t errors_before = errors();
  auto sent = SentToMadeUp::start();
  ASSERT_TRUE(sent) << "nftables cannot count what the host sends here (scripts/setup installs it)";
  // Its own candidates come last: until then the host has only made-up
  // ones to check, and checks every one it takes in.
  g.hold_candidates();
  const std::string answer = g.answer_for(*offer);

  for (int i = 0; i < 10000; ++i) {
    // Half of them wait for the answer in the host's pending list, half come
    // after it.
    if (i == 5000) g.send_answer(answer);
    g.send_ice(fmt::format("candidate:{} 1 udp 2122260223 10.99.{}.{} {} typ host", 1000 + i, i / 250, i % 250 + 1,
                           40000 + i % 20000));
    // Some that the stack cannot read at all.
    if (i % 100 == 0) g.send_ice(fmt::format("candidate:{} 1 udp x 10.98.0.1 {} typ host", i, 40000 + i));
  }
  // Time for the checks of whatever the host took in.
  g.pump(15s);
  g.release_candidates();
  EXPECT_TRUE(connected(g.id(), 20s, g)) << "the guest's own candidates came too late";
  // Asked after them, the host's snapshot shows its ICE state once it has
  // read them all.
  g.send(ClientMsg::IceNeed{core::id::PeerId(g.host()), std::string("stuck")});
  ASSERT_TRUE(next<EngineEvent::ViewerUnreachable>(120s, [&](const auto& u) { return u.id == g.id(); }));
  EXPECT_LE(errors() - errors_before, 3u) << "one report a second, not one per candidate";
  RecordProperty("error_events", static_cast<int>(errors() - errors_before));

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
  // Peer-reflexive ones are learned from the guest's own checks, not named.
  EXPECT_LE(h + sx + r, rtc::peer::kMaxRemoteCandidates) << snap;
  EXPECT_LE(pairs, rtc::peer::kMaxRemoteCandidates + p) << snap;
  auto c = sent->count();
  ASSERT_TRUE(c) << "the packet filter's count could not be read";
  EXPECT_GT(c->addresses, 0u) << "nothing was sent to any of them: the count shows nothing";
  EXPECT_LE(c->addresses, rtc::peer::kMaxRemoteCandidates);
  RecordProperty("addresses_contacted", static_cast<int>(c->addresses));
  RecordProperty("datagrams_sent", static_cast<int>(c->datagrams));
  RecordProperty("remote_candidates", static_cast<int>(h + sx + p + r));
  RecordProperty("pairs", static_cast<int>(pairs));
  RecordProperty("snapshot", snap);
}

// Each ICE restart gives the viewer a new connection, but not a new
// remote-candidate budget: made-up addresses sent before and after a
// restart it asked for are contacted no more than one budget's worth.
TEST_F(HostileGuest, TheCandidateBudgetHoldsAcrossRestarts) {
  auto sent = SentToMadeUp::start();
  ASSERT_TRUE(sent) << "nftables cannot count what the host sends here (scripts/setup installs it)";
  Guest g("restarts");
  ASSERT_TRUE(g.join(server->base_url()));
  g.hold_candidates();
  auto offer = g.next_offer(10s);
  ASSERT_TRUE(offer);
  int made_up = 0;
  auto send_made_up = [&](int n) {
    for (int i = 0; i < n; ++i, ++made_up)
      g.send_ice(fmt::format("candidate:{} 1 udp 2122260223 10.98.{}.{} {} typ host", 5000 + made_up, made_up / 200,
                             made_up % 200 + 1, 42000 + made_up));
  };
  for (int round = 0; round < 2; ++round) {
    g.send_answer(g.answer_for(*offer));
    send_made_up(40);
    g.pump(4s);  // the host checks what it took in
    if (round == 1) break;
    g.send(ClientMsg::IceNeed{core::id::PeerId(g.host()), std::string("stuck")});
    offer = g.next_offer(10s);
    ASSERT_TRUE(offer) << "no new offer after the restart was asked for";
  }
  auto c = sent->count();
  ASSERT_TRUE(c) << "the packet filter's count could not be read";
  EXPECT_GT(c->addresses, 0u) << "nothing was sent to any of them: the count shows nothing";
  EXPECT_LE(c->addresses, rtc::peer::kMaxRemoteCandidates);
  RecordProperty("addresses_contacted", static_cast<int>(c->addresses));
}

// A guest whose browser stops (SIGSTOP) keeps its signalling socket open
// but answers nothing: once its connection has failed, the host replaces it
// and offers again, and says so in its log (no event tells of a restart).
TEST_F(HostileGuest, AFrozenGuestIsOfferedAgainOnceItsConnectionFails) {
  auto watching = watching_guest("frozen");
  ASSERT_TRUE(watching);
  Guest& g = *watching;
  base::log::Capture logs;
  g.freeze();
  auto state_is = [&](rtc::peer::ConnState want) {
    return [&, want](const EngineEvent::Connection& c) { return c.id == g.id() && c.state == want; };
  };
  EXPECT_TRUE(next<EngineEvent::Connection>(20s, state_is(rtc::peer::ConnState::Disconnected)));
  ASSERT_TRUE(next<EngineEvent::Connection>(60s, state_is(rtc::peer::ConnState::Failed)));
  auto offer = g.next_offer(15s);
  ASSERT_TRUE(offer) << "no offer after the connection failed";
  EXPECT_NE(offer->find("a=ice-ufrag:"), std::string::npos);
  EXPECT_EQ(logs.count(fmt::format("ice restart 1 of {}: new offer sent ({} failed ", g.id(), g.id())), 1u);
  engine->send(EngineCommand::Stop{});
  ASSERT_TRUE(next<EngineEvent::Stopped>(10s));
  EXPECT_EQ(observed("ice_fail:failed").size(), 1u);
  EXPECT_EQ(observed("ice:restart:1").size(), 1u);
}

// A live of a codec that the browser cannot decode, on the guest page in
// headless Chromium: HEVC, which Chromium decodes only in hardware, and a
// headless one has none. The engine here never starts an HEVC live (there is
// no HEVC encoder), so the test hosts with the engine's viewer peers alone,
// which offer what an HEVC live offers, and serves them the room's messages
// as the run loop does. The page names the codec it lacks; the host, refused
// its answers, lets it go.
TEST(GuestPage, ChromiumNamesTheCodecItCannotDecode) {
  if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
  ScopedEnv upnp("TAVRO_UPNP", "0");
  ScopedEnv stun("TAVRO_STUN", "none");
  signal_dev::ServerOptions options;
  options.listen = "10.77.0.1:0";
  auto server = signal_dev::Server::start(options);
  ASSERT_TRUE(server) << server.error().chain();
  const std::string signal_base = (*server)->base_url();

  TestIo rt;
  rtc::engine::Session s;
  auto queues = rtc::engine::make_peer_queues();
  rtc::engine::EngineCtx& ctx = queues.first;
  ctx.workers = rt.ex();
  auto [events_tx, events] = base::bounded<EngineEvent>(rtc::engine::kEventCapacity);
  ctx.events = events_tx;
  auto ops = rtc::engine::make_host_ops();
  s.begin_session();
  ops->begin_session();
  auto opened = rt.run(ops->open_transport(s, ctx, media::probe::VideoCodec::Hevc, false));
  ASSERT_TRUE(opened) << opened.error().chain();
  s.live = rtc::engine::LiveState::Published;
  ClientMsg::Hello hello;
  hello.name = "host";
  hello.role = core::protocol::Role::Host;
  hello.v = 1;
  const ClientMsg hello_msg(std::move(hello));
  auto joined = rt.run([&]() -> asio::awaitable<std::optional<signal::Joined>> {
    auto j = co_await signal::join(signal_base, kRoom, hello_msg);
    if (!j) co_return std::nullopt;
    co_return std::move(*j);
  });
  ASSERT_TRUE(joined);
  s.signal = joined->connection.outgoing;
  s.peer_id = joined->welcome.get_if<ServerMsg::Welcome>()->peer_id.str();
  base::Receiver<ServerMsg> incoming = std::move(joined->connection.incoming);

  auto browser = tests::chromium::ChromiumHarness::start(tests::host_dev::kGuests);
  ASSERT_TRUE(browser) << browser.error().chain();
  tests::host_dev::Guests guests(std::move(*browser));
  guests.open("a", core::urls::watch_url(signal_base, kRoom));

  // The run loop's part: the room's messages to the viewers, their
  // candidates to the room, the events kept.
  std::vector<EngineEvent> seen;
  auto serve = [&] {
    while (auto m = incoming.try_pop()) {
      if (m->get_if<ServerMsg::Welcome>() || m->get_if<ServerMsg::Live>()) continue;
      auto r = rt.run(ops->viewer_message(s, ctx, std::move(*m)));
      EXPECT_TRUE(r) << r.error().chain();
    }
    while (auto c = queues.second.ice_rx.try_pop()) {
      ClientMsg m = ClientMsg::Ice{core::id::PeerId(c->first), c->second.candidate, c->second.sdp_mid,
                                   c->second.sdp_mline_index};
      (void)rt.run(s.send_signal(std::move(m)));
    }
    while (auto e = events.try_pop()) seen.push_back(std::move(*e));
  };
  auto told = [](const nlohmann::json& st) { return st.value("state", "") == "this browser cannot play this live"; };
  std::optional<nlohmann::json> page;
  for (const auto end = Clock::now() + 60s; !page && Clock::now() < end;) {
    serve();
    page = guests.wait("a", told, 100ms);
  }
  ASSERT_TRUE(page) << guests.last("a") << "\n" << guests.harness().chromium_output_tail();
  EXPECT_EQ((*page)["message"], "it has no HEVC decoder") << page->dump();
  const std::string id = (*page)["peer_id"].get<std::string>();

  auto gone = [&] {
    return std::any_of(seen.begin(), seen.end(), [&](const EngineEvent& e) {
      auto* l = e.get_if<EngineEvent::PeerLeft>();
      return l && l->id == id;
    });
  };
  for (const auto end = Clock::now() + 30s; !gone() && Clock::now() < end; std::this_thread::sleep_for(50ms)) serve();
  EXPECT_TRUE(gone()) << "the host lets it go";
  EXPECT_EQ(ops->viewer_count(), 0u);
  guests.forget("a");
  auto later = guests.wait("a", told, 10s);
  ASSERT_TRUE(later) << guests.last("a");
  EXPECT_EQ((*later)["offers"], 2) << "offered again once";

  rt.run(ops->close_all_viewers(s));
  rt.run(ops->release_transport());
  s.signal.reset();
  incoming.reset();
  joined->connection.tasks.wait_until(Clock::now() + 2s);
}

// What the host sends to some UDP ports of the namespace: counted by the
// packet filter, then queued and sent at 30 Mbit/s together, as a link that
// the guests behind those ports share would carry it. Nothing when traffic
// control or nftables cannot be used here.
class SharedLink {
 public:
  static std::optional<SharedLink> start(const std::map<std::string, std::uint16_t>& ports) {
    // Whatever the filter puts in class 1:10 takes the 30 Mbit/s class;
    // everything else on loopback goes on as before.
    std::string setup =
        "tc qdisc add dev lo root handle 1: htb default 20 && "
        "tc class add dev lo parent 1: classid 1:10 htb rate 30mbit ceil 30mbit && "
        "tc class add dev lo parent 1: classid 1:20 htb rate 10gbit ceil 10gbit && "
        "nft add table inet tavro_shared_link && "
        "nft add chain inet tavro_shared_link out '{ type filter hook output priority 0; }'";
    std::string all;
    for (const auto& [name, port] : ports) {
      setup += fmt::format(
          " && nft add counter inet tavro_shared_link {0} && "
          "nft add rule inet tavro_shared_link out udp dport {1} counter name {0}",
          name, port);
      all += fmt::format("{}{}", all.empty() ? "" : ", ", port);
    }
    setup +=
        fmt::format(" && nft add rule inet tavro_shared_link out udp dport '{{ {} }}' meta priority set 1:10", all);
    SharedLink link;
    if (std::system(("(" + setup + ") 2> /dev/null").c_str()) != 0) return std::nullopt;
    return link;
  }
  SharedLink(SharedLink&& o) noexcept : live_(std::exchange(o.live_, false)) {}
  ~SharedLink() {
    if (!live_) return;
    (void)std::system("nft delete table inet tavro_shared_link 2> /dev/null; tc qdisc del dev lo root 2> /dev/null");
  }

  // Bytes sent so far to each port, by name.
  std::map<std::string, std::uint64_t> bytes() const {
    std::map<std::string, std::uint64_t> out;
    std::FILE* f = popen("nft -j list counters table inet tavro_shared_link", "r");
    if (!f) return out;
    std::string text;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) text.append(buf.data(), n);
    pclose(f);
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return out;
    for (const auto& item : doc.value("nftables", nlohmann::json::array()))
      if (item.contains("counter"))
        out[item["counter"].value("name", "")] = item["counter"].value("bytes", std::uint64_t{0});
    return out;
  }

 private:
  SharedLink() = default;
  bool live_ = true;
};

// The video a guest of ours receives: its SSRC and newest sequence number,
// read off the track as it arrives.
class VideoSeen {
 public:
  explicit VideoSeen(Guest& g) {
    g.connection()->on_track([this](std::shared_ptr<webrtc::media::TrackRemote> t, auto) {
      if (t->kind() != webrtc::media::MediaKind::Video) return;
      std::lock_guard lock(mu_);
      track_ = std::move(t);
    });
  }
  // Reads what arrived since the last call.
  std::optional<std::pair<std::uint32_t, std::uint16_t>> newest() {
    std::lock_guard lock(mu_);
    drain();
    return newest_;
  }
  // The pictures whose last packet arrived so far.
  std::uint64_t frames() {
    std::lock_guard lock(mu_);
    drain();
    return frames_;
  }

 private:
  void drain() {
    if (!track_) return;
    while (auto p = track_->try_read_rtp()) {
      if (!*p) break;
      newest_ = {(*p)->header.ssrc, (*p)->header.sequence_number};
      if ((*p)->header.marker) ++frames_;
    }
  }

  std::mutex mu_;
  std::shared_ptr<webrtc::media::TrackRemote> track_;
  std::optional<std::pair<std::uint32_t, std::uint16_t>> newest_;
  std::uint64_t frames_ = 0;
};

// A live of tavro-host-dev watched by Chromium and by two guests of ours,
// all behind one 30 Mbit/s link. One of ours sends 20 NACKs a second for
// 8 s, each naming the host's whole history of the video almost five times
// over (290 pairs of 17 sequence numbers): the host sends it no more than
// three times what the quiet one receives, in those seconds and in the ones
// after, and Chromium keeps playing: at least half the pictures the host
// sends (counted at the quiet guest, since a busy machine encodes fewer than
// 30 a second), and more of them between every two of its reports.
TEST(NackFlood, AFloodingGuestGetsLittleMoreThanTheOthersAndChromiumKeepsPlaying) {
  if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
  if (std::system("command -v nft > /dev/null && command -v tc > /dev/null") != 0)
    GTEST_SKIP() << "needs nft (nftables) and tc (traffic control)";
  using tests::host_dev::json;
  auto w = tests::host_dev::start_watch({"--source", "test", "--size", "1280x720", "--fps", "30", "--kbps", "4000"});
  ASSERT_TRUE(w.ok());
  auto& browser = *w.guests;
  browser.open("real", w.live.link);
  const auto playing = [](const json& s) {
    return s.value("frames", 0) > 45 && s.value("fps", 0.0) > 0 && s.value("local_port", 0) > 0;
  };
  auto real = browser.wait("real", playing, 30s);
  ASSERT_TRUE(real) << browser.last("real") << "\n" << w.live.host->tail();

  const auto room = core::id::RoomCode::parse(w.live.link.substr(w.live.link.rfind('/') + 1));
  ASSERT_TRUE(room) << w.live.link;
  // Declared first, so that the guests' connections close before it goes.
  std::vector<std::unique_ptr<VideoSeen>> seen;
  Guest flood("flood"), quiet("quiet");
  for (Guest* g : {&flood, &quiet}) {
    ASSERT_TRUE(g->join(w.live.server->base_url(), *room));
    auto offer = g->next_offer(10s);
    ASSERT_TRUE(offer);
    g->send_answer(g->answer_for(*offer));
    seen.push_back(std::make_unique<VideoSeen>(*g));
  }
  VideoSeen& flood_video = *seen[0];
  VideoSeen& quiet_video = *seen[1];
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && !(flood_video.newest() && quiet_video.newest())) {
    flood.pump(25ms);
    quiet.pump(25ms);
  }
  ASSERT_TRUE(flood_video.newest() && quiet_video.newest()) << "a guest of ours receives no video\n"
                                                            << w.live.host->tail();

  auto link = SharedLink::start(
      {{"flood", flood.port()}, {"quiet", quiet.port()}, {"real", std::uint16_t((*real)["local_port"].get<int>())}});
  ASSERT_TRUE(link) << "traffic control or the packet filter could not be set up";
  const double cpu_quiet = bench::other_cpu_seconds(w.live.host->pid());
  std::this_thread::sleep_for(4s);
  browser.forget("real");
  auto last_report = browser.wait("real", [](const json&) { return true; }, 2s);
  ASSERT_TRUE(last_report) << "Chromium's page stopped reporting";
  const int frames_before = (*last_report)["frames"].get<int>();
  int frames = frames_before;
  auto frames_at = Clock::now();
  const std::uint64_t sent_before = quiet_video.frames();

  const auto before = link->bytes();
  const double cpu_before = bench::other_cpu_seconds(w.live.host->pid());
  int nacks = 0;
  std::thread flooder([&] {
    auto next = Clock::now();
    const auto end = next + 8s;
    for (; next < end; next += 50ms) {
      std::this_thread::sleep_until(next);
      (void)quiet_video.newest();  // read as the flooder's is
      auto v = flood_video.newest();
      webrtc::rtcp::TransportLayerNack nack{1, v->first, {}};
      for (int i = 0; i < 290; ++i) nack.nacks.push_back({std::uint16_t(v->second - 1023 + (i * 17) % 1024), 0xFFFF});
      std::vector<webrtc::rtcp::Packet> compound = {nack};
      if (flood.connection()->write_rtcp(compound)) ++nacks;
    }
  });
  // Chromium's picture, about once a second meanwhile. The page reports on
  // its own beat, so the frames between two reports are counted over the
  // time between them, not taken for a second's worth.
  double slowest = std::numeric_limits<double>::max();
  std::string statuses;
  int reports = 0, stalls = 0;
  const auto flood_start = Clock::now();
  for (int second = 1; second <= 8; ++second) {
    std::this_thread::sleep_until(flood_start + second * 1s);
    browser.forget("real");
    auto s = browser.wait("real", [](const json&) { return true; }, 2s);
    if (!s) continue;
    const auto now = Clock::now();
    const double span = std::chrono::duration<double>(now - frames_at).count();
    slowest = std::min(slowest, ((*s)["frames"].get<int>() - frames) / span);
    if ((*s)["frames"].get<int>() <= frames) ++stalls;
    frames = (*s)["frames"].get<int>();
    frames_at = now;
    ++reports;
    statuses += s->dump() + "\n";
  }
  const std::uint64_t pictures_sent = quiet_video.frames() - sent_before;
  const int shown = frames - frames_before;
  flooder.join();
  const auto during = link->bytes();
  const double cpu = bench::other_cpu_seconds(w.live.host->pid()) - cpu_before;
  std::this_thread::sleep_for(4s);
  const auto after = link->bytes();

  auto sent = [](const std::map<std::string, std::uint64_t>& from, const std::map<std::string, std::uint64_t>& to,
                 const std::string& name) { return to.at(name) - from.at(name); };
  const std::uint64_t flooded = sent(before, during, "flood"), normal = sent(before, during, "quiet");
  const std::uint64_t flooded_after = sent(during, after, "flood"), normal_after = sent(during, after, "quiet");
  const std::string figures = fmt::format(
      "{} NACKs; during the flood: flooder {} bytes, quiet guest {}, Chromium {}; in the 4 s after: flooder {}, "
      "quiet guest {}; host processor time {:.2f} s in the 8 s (in the 4 s before: {:.2f} s); Chromium showed {} of the {} "
      "pictures sent, its slowest rate between two of its reports {:.1f} frames/s",
      nacks, flooded, normal, sent(before, during, "real"), flooded_after, normal_after, cpu, cpu_before - cpu_quiet,
      shown, pictures_sent, slowest);
  RecordProperty("figures", figures);
  EXPECT_GE(nacks, 150) << figures;
  EXPECT_GT(normal, 100'000u) << "the quiet guest received almost nothing: " << figures;
  EXPECT_GT(flooded, normal + normal / 5) << "the flood brought nothing back: " << figures;
  EXPECT_LE(flooded, 3 * normal) << figures;
  EXPECT_LE(flooded_after, 3 * normal_after) << figures;
  EXPECT_GE(reports, 6) << "Chromium's page fell silent: " << figures;
  EXPECT_GE(pictures_sent, 40u) << "the host sent the quiet guest almost no pictures: " << figures;
  EXPECT_GE(2 * std::uint64_t(std::max(shown, 0)), pictures_sent) << figures << "\n" << statuses;
  EXPECT_EQ(stalls, 0) << "Chromium's picture stood still between two reports: " << figures << "\n" << statuses;
  EXPECT_TRUE(browser.wait("real", [&](const json& s) { return s.value("frames", 0) >= frames + 10; }, 5s))
      << browser.last("real");
}


// A viewer in Chromium that joins with a client text, as the watch window
// does: the room protocol over the server's WebSocket, the host's offer
// answered, the video played muted. It reports its state twice a second.
constexpr const char* kClientTextViewer = R"js(
const join = await tavro.recv('join');
const st = {type: 'status', state: 'new', frames: 0, fps: 0, local_port: 0, peer_id: null, offers: 0};
const video = document.createElement('video');
video.muted = true;
video.autoplay = true;
document.body.appendChild(video);
let pc = null;
const pending = [];
const ws = new WebSocket(join.ws);
const send = (o) => ws.send(JSON.stringify(o));
ws.onopen = () => send({t: 'hello', name: 'app', role: 'guest', v: 1, client: join.client});
ws.onclose = () => { st.state = 'signalling closed'; };
ws.onmessage = async (e) => {
  let m;
  try { m = JSON.parse(e.data); } catch (err) { return; }
  if (m.t === 'welcome') st.peer_id = m.peer_id;
  if (m.t === 'ice') {
    const c = {candidate: m.candidate, sdpMid: m.sdp_mid ?? null, sdpMLineIndex: m.sdp_mline_index ?? null};
    if (!pc || !pc.remoteDescription) pending.push(c); else await pc.addIceCandidate(c).catch(() => {});
  }
  if (m.t !== 'offer') return;
  st.offers++;
  if (pc) pc.close();
  const conn = new RTCPeerConnection({iceServers: []});
  pc = conn;
  conn.ontrack = (ev) => {
    video.srcObject = ev.streams[0] || new MediaStream([ev.track]);
    video.play().catch(() => {});
  };
  conn.onicecandidate = (ev) => {
    if (ev.candidate && ev.candidate.candidate)
      send({t: 'ice', to: m.from, candidate: ev.candidate.candidate, sdp_mid: ev.candidate.sdpMid,
            sdp_mline_index: ev.candidate.sdpMLineIndex});
  };
  conn.onconnectionstatechange = () => { if (conn === pc) st.state = conn.connectionState; };
  conn.oniceconnectionstatechange = () => {
    if (conn === pc && conn.iceConnectionState === 'failed') send({t: 'ice_need', to: m.from, why: 'failed'});
  };
  await conn.setRemoteDescription({type: 'offer', sdp: m.sdp});
  for (const c of pending.splice(0)) await conn.addIceCandidate(c).catch(() => {});
  await conn.setLocalDescription(await conn.createAnswer());
  send({t: 'answer', to: m.from, sdp: conn.localDescription.sdp});
};
setInterval(async () => {
  if (pc) {
    const report = await pc.getStats();
    report.forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') { st.frames = r.framesDecoded || 0; st.fps = r.framesPerSecond || 0; }
      if (r.type === 'transport' && r.selectedCandidatePairId) {
        const pair = report.get(r.selectedCandidatePairId);
        const local = pair && report.get(pair.localCandidateId);
        if (local) st.local_port = local.port || 0;
      }
    });
  }
  tavro.send(st);
}, 500);
await new Promise(() => {});
)js";

// The Chromium viewer above watches a live of tavro-host-dev on a link that
// loses 3 of 10 of its UDP datagrams each way, while a guest joins with its
// client text every 2 s, staying 2 s each time, for two minutes. The host
// checks the viewer at every join and keeps it: Chromium's own checks and
// reports prove it there when the answers to the host's probe are lost. It
// keeps playing throughout.
TEST(ChromiumViewer, CopiesOfItsClientTextDoNotCutItOffThroughLoss) {
  if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
  if (std::system("command -v nft > /dev/null") != 0) GTEST_SKIP() << "needs nft (nftables)";
  using tests::host_dev::json;
  // The host's log, where its checks are told.
  char log_path[] = "/tmp/tavro-host-log-XXXXXX";
  const int log_fd = mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  ::close(log_fd);
  struct Remove {
    const char* path;
    ~Remove() { std::remove(path); }
  } remove_log{log_path};
  ScopedEnv host_log("HOST_DEV_STDERR", log_path);
  auto live = tests::host_dev::start_live({"--source", "test", "--size", "640x360", "--fps", "30", "--kbps", "2000"});
  ASSERT_TRUE(live.host && !live.link.empty());
  ASSERT_TRUE(live.host->wait_line("published", 60s)) << live.host->tail();
  const auto room = core::id::RoomCode::parse(live.link.substr(live.link.rfind('/') + 1));
  ASSERT_TRUE(room) << live.link;

  auto harness = tests::chromium::ChromiumHarness::start(kClientTextViewer);
  ASSERT_TRUE(harness) << harness.error().chain();
  auto& page = **harness;
  const std::string client = "a94-8c2f0e6b4d1a4e7b9c3f5a2d8e6b1c40";
  page.send({{"type", "join"},
             {"ws", fmt::format("{}/rooms/{}/ws", live.server->base_url(), room->to_string())},
             {"client", client}});
  // The page's newest status, once `done` holds for it; the ones queued
  // before it are passed over.
  std::optional<json> status;
  auto wait = [&](auto done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      bool fresh = false;
      while (auto m = page.receive("status", 0ms)) status = m, fresh = true;
      if (fresh && done(*status)) return true;
      if (Clock::now() >= end) return false;
      if (auto m = page.receive("status", 1s)) {
        status = m;
        if (done(*m)) return true;
      }
    }
  };
  ASSERT_TRUE(wait([](const json& s) { return s.value("frames", 0) > 30 && s.value("local_port", 0) > 0; }, 30s))
      << (status ? status->dump() : "(no status)") << "\n" << live.host->tail();
  const std::string id = (*status)["peer_id"].get<std::string>();
  const int port = (*status)["local_port"].get<int>();

  ASSERT_EQ(std::system(fmt::format("nft add table inet tavro_loss && "
                                    "nft add chain inet tavro_loss in '{{ type filter hook input priority 0; }}' && "
                                    "nft add rule inet tavro_loss in udp dport {0} numgen random mod 10 lt 3 drop && "
                                    "nft add rule inet tavro_loss in udp sport {0} numgen random mod 10 lt 3 drop",
                                    port)
                            .c_str()),
            0);
  struct Unloss {
    ~Unloss() { (void)std::system("nft delete table inet tavro_loss"); }
  } unloss;

  // Playing: at least 5 pictures a second in every 10 s (of the 30 the
  // host sends; a busy machine encodes fewer).
  constexpr std::uint64_t kAtLeast = 50;
  const int first = (*status)["frames"].get<int>();
  const auto seen = tavro::testing::join_copies(live.server->base_url(), *room, client, 120s,
                                                [&]() -> std::optional<std::uint64_t> {
                                                  if (!wait([](const json&) { return true; }, 2s)) return std::nullopt;
                                                  return (*status)["frames"].get<std::uint64_t>();
                                                });
  ASSERT_FALSE(seen.refused) << "a copy could not join after " << seen.joins;
  std::ifstream in(log_path);
  std::size_t kept = 0, cut = 0;
  std::deque<std::string> log_tail;  // shown when the test fails
  for (std::string line; std::getline(in, line);) {
    kept += line.find("viewer " + id + " still answers; ") != std::string::npos;
    cut += line.find("viewer " + id + " replaced by ") != std::string::npos;
    log_tail.push_back(std::move(line));
    if (log_tail.size() > 80) log_tail.pop_front();
  }
  struct ShowLog {
    const std::deque<std::string>& lines;
    ~ShowLog() {
      if (!::testing::Test::HasFailure()) return;
      for (const auto& l : lines) std::fprintf(stderr, "host: %s\n", l.c_str());
    }
  } show_log{log_tail};
  RecordProperty("joins", seen.joins);
  RecordProperty("checks_kept", static_cast<int>(kept));
  RecordProperty("pictures_in_the_loss", (*status)["frames"].get<int>() - first);
  RecordProperty("pictures_in_each_10s", seen.text());
  EXPECT_EQ(cut, 0u) << "the viewer was cut off";
  const std::string events = live.host->tail(std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(events.find("peer_left " + id + "\n"), std::string::npos) << "the viewer was cut off";
  EXPECT_GE(2 * kept, static_cast<std::size_t>(seen.joins)) << kept << " checks for " << seen.joins << " joins";
  EXPECT_EQ(seen.spans_below(kAtLeast), 0u) << "pictures in each 10 s: " << seen.text();
  EXPECT_EQ((*status)["offers"].get<int>(), 1) << "the viewer was offered a new connection: " << status->dump();
  EXPECT_EQ((*status)["state"], "connected") << status->dump();
}

}  // namespace
}  // namespace tavro
