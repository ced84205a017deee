// The engine driven through its handle against the local signalling server:
// commands in, events out, and what reaches the server on the wire.
#include "rtc/engine/run.h"

#include <thread>

#include <gtest/gtest.h>

#include "rtc/engine/engine.h"
#include "rtc/engine/test_support.h"
#include "tests/signal_dev/server.h"

namespace tavro::rtc::engine {
namespace {

using namespace std::chrono_literals;
using core::protocol::ServerMsg;
using testing::FakeOps;
using testing::OpsRecord;

const core::id::RoomCode kRoom = *core::id::RoomCode::parse("K7M2QX");

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct Harness {
  explicit Harness(ManualClock* clock = nullptr, std::optional<std::string> open_error = std::nullopt,
                   std::uint8_t nat = 0) {
    server = std::move(*signal_dev::Server::start({}));
    RunOptions o;
    if (clock) o.clock = clock;
    o.make_ops = [rec = rec, open_error, nat] { return std::make_unique<FakeOps>(rec, open_error, nat); };
    o.join_options.tcp_attempt = 1000ms;
    o.join_options.handshake = 1000ms;
    o.join_options.second_attempt = 1000ms;
    o.join_options.welcome = 1000ms;
    o.on_ctx = [this](const EngineCtx& c) {
      std::lock_guard lock(mu);
      ctx = c;
    };
    engine.emplace(Engine::start(std::move(o)));
  }

  EngineCommand::Start start_cmd() const {
    EngineCommand::Start s;
    s.name = "anfitriã";
    s.signal_base = server->base_url();
    s.target = media::targets::CaptureTarget::test_src();
    s.width = 1280;
    s.height = 720;
    s.fps = 30;
    s.kbps = 6000;
    s.room = kRoom;
    s.testsrc = true;
    return s;
  }

  // The next event that satisfies `pred`; the ones before it are kept in
  // `seen`.
  template <class E>
  std::optional<E> next(std::chrono::milliseconds limit = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto e = engine->events().pop_blocking_for(20ms);
      if (!e) continue;
      seen.push_back(*e);
      if (auto* v = e->get_if<E>()) return *v;
    }
    return std::nullopt;
  }

  std::vector<std::string> host_texts() {
    std::vector<std::string> out;
    for (const auto& r : server->received())
      if (r.peer_id == host_id || (host_id.empty() && r.text.find("\"t\":\"hello\"") != std::string::npos))
        out.push_back(r.text);
    return out;
  }
  std::size_t hellos() {
    std::size_t n = 0;
    for (const auto& r : server->received())
      if (r.text.find("\"t\":\"hello\"") != std::string::npos) ++n;
    return n;
  }

  std::unique_ptr<signal_dev::Server> server;
  std::shared_ptr<OpsRecord> rec = std::make_shared<OpsRecord>();
  std::optional<Engine> engine;
  std::vector<EngineEvent> seen;
  std::string host_id;
  std::mutex mu;
  std::optional<EngineCtx> ctx;
};

TEST(EngineRun, StartPublishStopAndGenerations) {
  Harness h;
  ASSERT_TRUE(h.engine->send(h.start_cmd()));

  auto nat = h.next<EngineEvent::Nat>();
  ASSERT_TRUE(nat);
  EXPECT_TRUE(nat->reachable);
  auto started = h.next<EngineEvent::Started>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->generation, 1u);
  EXPECT_EQ(started->room, kRoom);
  auto bitrate = h.next<EngineEvent::Bitrate>();
  ASSERT_TRUE(bitrate);
  EXPECT_EQ(bitrate->kbps, 6000u);
  EXPECT_EQ(bitrate->cap, 6000u);
  auto published = h.next<EngineEvent::Published>();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->generation, 1u);
  EXPECT_EQ(published->room, kRoom);
  EXPECT_FALSE(published->peer_id.empty());
  EXPECT_FALSE(published->token.empty()) << "the server's resume token is handed to the window";
  EXPECT_TRUE(published->reachable);
  EXPECT_EQ(published->reserved, 0);
  EXPECT_EQ(h.server->host_token(kRoom), published->token);

  // A second Start while live is ignored without any event.
  ASSERT_TRUE(h.engine->send(h.start_cmd()));
  ASSERT_TRUE(h.engine->send(EngineCommand::Stop{}));
  auto stopped = h.next<EngineEvent::Stopped>();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->generation, 1u);
  for (const auto& e : h.seen) EXPECT_FALSE(e.is<EngineEvent::Started>() && e.get_if<EngineEvent::Started>()->generation != 1);
  ASSERT_GE(h.seen.size(), 2u);
  auto viewers = h.seen[h.seen.size() - 2].get_if<EngineEvent::Viewers>();
  ASSERT_TRUE(viewers) << "Viewers(0) comes right before Stopped";
  EXPECT_EQ(viewers->count, 0u);
  EXPECT_EQ(h.rec->count("open_transport"), 1u);

  ASSERT_TRUE(h.engine->send(h.start_cmd()));
  started = h.next<EngineEvent::Started>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->generation, 3u) << "every start and every hang-up raise the generation";
  published = h.next<EngineEvent::Published>();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->generation, 3u);

  // Stop while idle still answers with Viewers(0) and Stopped.
  ASSERT_TRUE(h.engine->send(EngineCommand::Stop{}));
  ASSERT_EQ(h.next<EngineEvent::Stopped>()->generation, 3u);
  ASSERT_TRUE(h.engine->send(EngineCommand::Stop{}));
  ASSERT_EQ(h.next<EngineEvent::Stopped>()->generation, 4u);
}

TEST(EngineRun, HangUpSendsLiveEndThenByeThenCloses) {
  Harness h;
  ASSERT_TRUE(h.engine->send(h.start_cmd()));
  auto published = h.next<EngineEvent::Published>();
  ASSERT_TRUE(published);
  h.host_id = published->peer_id;
  ASSERT_TRUE(h.engine->send(EngineCommand::Stop{}));
  ASSERT_TRUE(h.next<EngineEvent::Stopped>());

  ASSERT_TRUE(eventually([&] { return h.server->members(kRoom).empty(); })) << "the socket closes after bye";
  auto texts = h.host_texts();
  std::optional<std::size_t> live_end, bye;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].find("\"live_end\"") != std::string::npos && !live_end) live_end = i;
    if (texts[i].find("\"t\":\"bye\"") != std::string::npos) bye = i;
  }
  ASSERT_TRUE(live_end) << "live_end reached the server";
  ASSERT_TRUE(bye) << "bye reached the server";
  EXPECT_LT(*live_end, *bye);
  EXPECT_EQ(*bye, texts.size() - 1) << "nothing after bye";

  // The order of the hang-up's own steps.
  std::vector<std::string> calls;
  {
    std::lock_guard lock(h.rec->mu);
    calls = h.rec->calls;
  }
  auto pos = [&](std::string_view c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_LT(pos("stop_pipeline"), pos("stop_audio"));
  EXPECT_LT(pos("stop_audio"), pos("close_all_viewers"));
  EXPECT_LT(pos("close_all_viewers"), pos("release_transport"));
}

TEST(EngineRun, CommandsReachTheirHandlers) {
  Harness h;
  ASSERT_TRUE(h.engine->send(h.start_cmd()));
  auto published = h.next<EngineEvent::Published>();
  ASSERT_TRUE(published);
  h.host_id = published->peer_id;

  ASSERT_TRUE(h.engine->send(EngineCommand::Kick{"guest-1"}));
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : h.host_texts())
      if (t.find("\"t\":\"kick\"") != std::string::npos && t.find("guest-1") != std::string::npos) return true;
    return false;
  }));

  ASSERT_TRUE(h.engine->send(EngineCommand::SwitchCapture{media::targets::CaptureTarget::window(77)}));
  ASSERT_TRUE(eventually([&] { return h.rec->count("switch_capture") == 1; }));
  {
    std::lock_guard lock(h.rec->mu);
    EXPECT_EQ(h.rec->switched.at(0), media::targets::CaptureTarget::window(77));
  }

  // A bitrate change alone retargets without a new pipeline.
  EngineCommand::ApplySettings a{1280, 720, 30, 9000, media::VideoCodec::H264, false, true};
  ASSERT_TRUE(h.engine->send(a));
  auto log = h.next<EngineEvent::Log>();
  while (log && log->text != "configuração aplicada") log = h.next<EngineEvent::Log>();
  ASSERT_TRUE(log);
  EXPECT_EQ(h.rec->count("start_pipeline"), 1u);
  EXPECT_EQ(h.rec->count("retarget_bitrate"), 1u);

  // A size change restarts the pipeline and tells the server.
  a.width = 1920;
  a.height = 1080;
  ASSERT_TRUE(h.engine->send(a));
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : h.host_texts())
      if (t.find("\"t\":\"live\"") != std::string::npos && t.find("1920") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(h.rec->count("start_pipeline"), 2u);

  // Nothing changed: nothing happens, not even a log line.
  ASSERT_TRUE(h.engine->send(a));
  ASSERT_TRUE(h.engine->send(EngineCommand::Stop{}));
  ASSERT_TRUE(h.next<EngineEvent::Stopped>());
  std::size_t applied = 0;
  for (const auto& e : h.seen)
    if (auto* l = e.get_if<EngineEvent::Log>(); l && l->text == "configuração aplicada") ++applied;
  EXPECT_EQ(applied, 2u);
}

TEST(EngineRun, TransportFailureReportsErrorWithoutStarted) {
  Harness h(nullptr, std::string("bind udp: address in use"));
  ASSERT_TRUE(h.engine->send(h.start_cmd()));
  auto err = h.next<EngineEvent::Error>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "bind udp: address in use");
  for (const auto& e : h.seen) EXPECT_FALSE(e.is<EngineEvent::Started>());
  // The live is idle again: the next Start is taken (and fails the same way).
  ASSERT_TRUE(h.engine->send(h.start_cmd()));
  ASSERT_TRUE(h.next<EngineEvent::Error>());
  EXPECT_EQ(h.rec->count("open_transport"), 2u);
}

TEST(EngineRun, LanOnlyTransportIsReportedUnreachable) {
  Harness h(nullptr, std::nullopt, kNatNoStun);
  ASSERT_TRUE(h.engine->send(h.start_cmd()));
  auto nat = h.next<EngineEvent::Nat>();
  ASSERT_TRUE(nat);
  EXPECT_FALSE(nat->reachable);
  auto published = h.next<EngineEvent::Published>();
  ASSERT_TRUE(published);
  EXPECT_FALSE(published->reachable);
}

std::optional<std::string> token_in(const std::string& hello) {
  const std::string key = "\"resume\":\"";
  auto at = hello.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  return hello.substr(at, hello.find('"', at) - at);
}

TEST(EngineRun, RejoinsAtOnceThenBacksOffOnAFixedClockDespiteRtcpHints) {
  ManualClock clock;
  Harness h(&clock);
  ASSERT_TRUE(h.engine->send(h.start_cmd()));
  auto published = h.next<EngineEvent::Published>();
  ASSERT_TRUE(published);
  ASSERT_TRUE(eventually([&] { return h.ctx.has_value(); }));
  base::Sender<peer::RtcpHint> hints = h.ctx->rtcp_tx;

  // From now on every join is answered with an error.
  signal_dev::Faults refuse;
  refuse.answer_hello = ServerMsg(ServerMsg::Error{"room busy", std::nullopt});
  h.server->set_faults(refuse);
  ASSERT_TRUE(h.server->drop(published->peer_id));

  // The dropped connection is rejoined at once, with the live's token.
  ASSERT_TRUE(eventually([&] { return h.hellos() == 2; }));
  std::vector<std::string> hellos;
  for (const auto& r : h.server->received())
    if (r.text.find("\"t\":\"hello\"") != std::string::npos) hellos.push_back(r.text);
  EXPECT_FALSE(token_in(hellos.at(0)));
  EXPECT_EQ(token_in(hellos.at(1)), published->token);

  std::size_t joins = 2;
  for (auto wait : {2s, 4s, 8s, 16s, 30s, 30s}) {
    const auto at = clock.now() + wait;
    ASSERT_TRUE(clock.wait_housekeeping(at, 10000ms)) << "rejoin armed " << wait.count() << " s after the failure";
    // Hints keep the loop busy; the rejoin stays where it is.
    for (int i = 0; i < 5; ++i) {
      const std::size_t before = [&] {
        std::lock_guard lock(h.rec->mu);
        return h.rec->rtcp_hints;
      }();
      ASSERT_EQ(hints.try_push(peer::RtcpHint{"guest", peer::Pli{}}), base::PushStatus::Ok);
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(h.rec->mu);
        return h.rec->rtcp_hints > before;
      }));
      clock.advance(wait / 10);
    }
    EXPECT_EQ(h.hellos(), joins) << "no rejoin before the back-off has passed";
    clock.advance(at - clock.now());
    ASSERT_TRUE(eventually([&] { return h.hellos() == joins + 1; })) << "rejoin after " << wait.count() << " s";
    ++joins;
  }

  // The server takes the host back: the live goes on without a second
  // Published, and the back-off starts again from 2 s.
  h.server->set_faults({});
  const auto at = clock.now() + 30s;
  ASSERT_TRUE(clock.wait_housekeeping(at, 10000ms));
  clock.advance(30s);
  ASSERT_TRUE(eventually([&] { return h.server->members(kRoom).size() == 1; }));
  ASSERT_TRUE(h.engine->send(EngineCommand::Stop{}));
  ASSERT_TRUE(h.next<EngineEvent::Stopped>());
  std::size_t published_events = 0;
  for (const auto& e : h.seen) published_events += e.is<EngineEvent::Published>();
  EXPECT_EQ(published_events, 1u);
}

TEST(EngineRun, RoutineObservationsLeaveAtTheirDeadline) {
  ManualClock clock;
  Harness h(&clock);
  ASSERT_TRUE(h.engine->send(h.start_cmd()));
  auto published = h.next<EngineEvent::Published>();
  ASSERT_TRUE(published);
  ASSERT_TRUE(eventually([&] { return h.ctx.has_value(); }));
  auto seen_code = [&](std::string_view code) {
    for (const auto& o : h.server->observations()) {
      if (auto* obs = o.msg.get_if<core::protocol::ClientMsg::Obs>(); obs && obs->fingerprint == code) return true;
      if (auto* b = o.msg.get_if<core::protocol::ClientMsg::ObsBatch>())
        for (const auto& row : b->rows)
          if (row.fingerprint == code) return true;
    }
    return false;
  };
  // Critical ones went out with the welcome.
  ASSERT_TRUE(eventually([&] { return seen_code("boot") && seen_code("signal_ok"); }));

  const auto queued_at = clock.now();
  ASSERT_TRUE(h.ctx->obs_tx.try_push(PipelineObs{1, "pacing", "pacing:late", "late\tby 3 frames"}) ==
              base::PushStatus::Ok);
  ASSERT_TRUE(eventually([&] { return clock.flush() == queued_at + 300s; })) << "flush armed for the deadline";
  EXPECT_FALSE(seen_code("pacing:late"));
  clock.advance(300s);
  ASSERT_TRUE(eventually([&] { return seen_code("pacing:late"); }));
  for (const auto& o : h.server->observations())
    if (auto* obs = o.msg.get_if<core::protocol::ClientMsg::Obs>(); obs && obs->fingerprint == "pacing:late")
      EXPECT_EQ(obs->msg, "lateby 3 frames") << "control characters are left out";
}

}  // namespace
}  // namespace tavro::rtc::engine
