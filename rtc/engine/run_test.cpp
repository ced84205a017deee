// The engine driven through its handle against the local signalling server:
// commands in, events out, and what reaches the server on the wire.
#include "rtc/engine/run.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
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
  // The observations with this code, as the server received them.
  std::vector<core::protocol::ObsRow> observed_all(std::string_view code) {
    std::vector<core::protocol::ObsRow> out;
    for (const auto& o : server->observations()) {
      if (auto* obs = o.msg.get_if<core::protocol::ClientMsg::Obs>(); obs && obs->fingerprint == code)
        out.push_back(core::protocol::ObsRow{obs->event, obs->fingerprint, obs->msg});
      if (auto* b = o.msg.get_if<core::protocol::ClientMsg::ObsBatch>())
        for (const auto& row : b->rows)
          if (row.fingerprint == code) out.push_back(row);
    }
    return out;
  }
  std::optional<core::protocol::ObsRow> observed(std::string_view code) {
    auto all = observed_all(code);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  bool sent(std::string_view needle) {
    for (const auto& t : host_texts())
      if (t.find(needle) != std::string::npos) return true;
    return false;
  }
  // Published, with the engine's context at hand.
  EngineEvent::Published go_live() {
    EXPECT_TRUE(engine->send(start_cmd()));
    auto p = next<EngineEvent::Published>();
    EXPECT_TRUE(p);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return ctx.has_value();
    }));
    host_id = p ? p->peer_id : "";
    return p.value_or(EngineEvent::Published{});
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

  // What the window hears of a codec change from `mark` on: each viewer
  // released from the ladder, offered anew or gone, then the count.
  auto road_since = [&](std::size_t mark) {
    std::vector<std::string> road;
    for (std::size_t i = mark; i < h.seen.size(); ++i) {
      const auto& e = h.seen[i];
      if (auto* iso = e.get_if<EngineEvent::PeerIsolated>()) road.push_back(fmt::format("isolated {} {}", iso->id, iso->level));
      if (auto* l = e.get_if<EngineEvent::Log>(); l && (l->text.starts_with("offer_viewer") || l->text == "refresh_candidates"))
        road.push_back(l->text);
      if (auto* left = e.get_if<EngineEvent::PeerLeft>()) road.push_back("left " + left->id);
      if (e.is<EngineEvent::Viewers>()) road.push_back("viewers");
    }
    return road;
  };

  // The software encoder means AV1: new API objects, every viewer's
  // connection set aside, the candidates refreshed once for all (not a
  // port mapping's wait per viewer), then each viewer in turn released
  // from the ladder and offered anew.
  {
    std::lock_guard lock(h.rec->mu);
    h.rec->viewers = {{"v1", std::string("a96-0123456789abcdef0123456789abcdef")}, {"v2", std::nullopt}};
  }
  a.cpu = true;
  ASSERT_TRUE(h.engine->send(a));
  std::size_t mark = h.seen.size();
  log = h.next<EngineEvent::Log>();
  while (log && log->text != "codec novo; viewers reconectam") log = h.next<EngineEvent::Log>();
  ASSERT_TRUE(log);
  EXPECT_EQ(road_since(mark), (std::vector<std::string>{"refresh_candidates", "isolated v1 0",
                                                        "offer_viewer v1 a96-0123456789abcdef0123456789abcdef",
                                                        "isolated v2 0", "offer_viewer v2 -", "viewers"}));
  {
    std::lock_guard lock(h.rec->mu);
    auto at = [&](std::string_view c) { return std::find(h.rec->calls.begin(), h.rec->calls.end(), c) - h.rec->calls.begin(); };
    EXPECT_LT(at("rebuild_apis AV1 false"), at("set_aside_viewers"));
    EXPECT_LT(at("set_aside_viewers"), at("offer_viewer v1 a96-0123456789abcdef0123456789abcdef"));
  }
  EXPECT_EQ(h.rec->count("pipeline 1920x1080@30 9000k AV1"), 1u);

  // A failed offer strands nobody: its viewer is reported gone, the ones
  // after it are still offered, and the window hears the count, then the
  // error.
  {
    std::lock_guard lock(h.rec->mu);
    h.rec->offer_error = "v1";
  }
  a.cpu = false;
  ASSERT_TRUE(h.engine->send(a));
  mark = h.seen.size();
  auto error = h.next<EngineEvent::Error>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "signaling closed");
  EXPECT_EQ(road_since(mark),
            (std::vector<std::string>{"refresh_candidates", "isolated v1 0", "offer_viewer v1 a96-0123456789abcdef0123456789abcdef",
                                      "left v1", "isolated v2 0", "offer_viewer v2 -", "viewers"}));
  ASSERT_TRUE(h.engine->send(EngineCommand::Stop{}));
  ASSERT_TRUE(h.next<EngineEvent::Stopped>());
  std::size_t applied = 0;
  for (const auto& e : h.seen)
    if (auto* l = e.get_if<EngineEvent::Log>(); l && l->text == "configuração aplicada") ++applied;
  EXPECT_EQ(applied, 2u);
}

TEST(EngineRun, StartSizeAndCodecRules) {
  const struct {
    std::uint32_t w, h, fps, kbps;
    media::VideoCodec codec;
    bool cpu;
    std::string pipeline;
    std::uint32_t cap;
  } cases[] = {
      {300, 150, 0, 1000, media::VideoCodec::H264, false, "pipeline 320x180@1 2500k H.264", 2500},
      {1280, 720, 60, 90000, media::VideoCodec::Hevc, false, "pipeline 1280x720@60 50000k H.264", 50000},
      {1920, 1080, 30, 8000, media::VideoCodec::H264, true, "pipeline 1920x1080@30 8000k AV1", 8000},
  };
  for (const auto& c : cases) {
    Harness h;
    auto start = h.start_cmd();
    start.width = c.w;
    start.height = c.h;
    start.fps = c.fps;
    start.kbps = c.kbps;
    start.codec = c.codec;
    start.cpu = c.cpu;
    ASSERT_TRUE(h.engine->send(start));
    auto bitrate = h.next<EngineEvent::Bitrate>();
    ASSERT_TRUE(bitrate);
    EXPECT_EQ(bitrate->cap, c.cap);
    ASSERT_TRUE(eventually([&] { return h.rec->count("start_pipeline") == 1; }));
    EXPECT_EQ(h.rec->count(c.pipeline), 1u) << c.pipeline;
  }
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

// A join that keeps failing is retried at every back-off; its reason is
// logged, escaped, when it first comes and whenever it changes, and again
// after a join has succeeded in between.
TEST(EngineRun, AFailedJoinLogsItsReasonOncePerDistinctText) {
  base::log::Capture logs;
  ManualClock clock;
  Harness h(&clock);
  const std::string busy = "room busy\x1b[2J", full = "room full";
  const std::string busy_line = "join failed (protocol: room busy\\x1b[2J); retrying";
  const std::string full_line = "join failed (protocol: room full); retrying";
  auto refuse_with = [&](const std::string& text) {
    signal_dev::Faults f;
    f.answer_hello = ServerMsg(ServerMsg::Error{text, std::nullopt});
    h.server->set_faults(f);
  };
  // Waits until the loop has handled the failed join and armed its rejoin.
  auto backoff = 2s;
  auto failure_handled = [&] { return clock.wait_housekeeping(clock.now() + backoff, 10000ms); };
  auto rejoin = [&] {
    clock.advance(backoff);
    backoff = std::min<std::chrono::seconds>(backoff * 2, 30s);
  };

  refuse_with(busy);
  ASSERT_TRUE(h.engine->send(h.start_cmd()));
  ASSERT_TRUE(failure_handled());
  struct Step {
    const char* what;
    std::optional<std::string> refusal;  // none: the join succeeds
    std::size_t busy_lines, full_lines;
  } steps[] = {
      {"the same reason again", busy, 1, 0},
      {"and again", busy, 1, 0},
      {"a new reason", full, 1, 1},
      {"the first reason is new again", busy, 2, 1},
  };
  EXPECT_EQ(logs.count(busy_line), 1u) << "the first failure";
  for (const auto& step : steps) {
    refuse_with(*step.refusal);
    rejoin();
    ASSERT_TRUE(failure_handled()) << step.what;
    EXPECT_EQ(logs.count(busy_line), step.busy_lines) << step.what;
    EXPECT_EQ(logs.count(full_line), step.full_lines) << step.what;
  }
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;

  // A join succeeds; the reason of the next failure is told again.
  h.server->set_faults({});
  rejoin();
  auto published = h.next<EngineEvent::Published>();
  ASSERT_TRUE(published);
  refuse_with(busy);
  backoff = 2s;
  ASSERT_TRUE(h.server->drop(published->peer_id));
  // The loop may still wait for a deadline equal to the one the failure
  // arms, so the log itself is awaited.
  ASSERT_TRUE(eventually([&] { return logs.count(busy_line) == 3u; }));

  ASSERT_TRUE(h.engine->send(EngineCommand::Stop{}));
  ASSERT_TRUE(h.next<EngineEvent::Stopped>());

  // A new live tells its first failure, though the last one ended on it.
  backoff = 2s;
  ASSERT_TRUE(h.engine->send(h.start_cmd()));
  ASSERT_TRUE(eventually([&] { return logs.count(busy_line) == 4u; }));
  ASSERT_TRUE(h.engine->send(EngineCommand::Stop{}));
  ASSERT_TRUE(h.next<EngineEvent::Stopped>());
}

TEST(EngineRun, RoutineObservationsLeaveAtTheirDeadline) {
  ManualClock clock;
  Harness h(&clock);
  ASSERT_TRUE(h.engine->send(h.start_cmd()));
  auto published = h.next<EngineEvent::Published>();
  ASSERT_TRUE(published);
  ASSERT_TRUE(eventually([&] { return h.ctx.has_value(); }));
  auto seen_code = [&](std::string_view code) { return h.observed(code).has_value(); };
  // Critical ones went out with the welcome.
  ASSERT_TRUE(eventually([&] { return seen_code("boot") && seen_code("signal_ok"); }));

  const auto queued_at = clock.now();
  ASSERT_TRUE(h.ctx->obs_tx.try_push(PipelineObs{1, "pacing", "pacing:late", "late\tby 3 frames"}) ==
              base::PushStatus::Ok);
  ASSERT_TRUE(eventually([&] { return clock.flush() == queued_at + 300s; })) << "flush armed for the deadline";
  EXPECT_FALSE(seen_code("pacing:late"));
  clock.advance(300s);
  ASSERT_TRUE(eventually([&] { return seen_code("pacing:late"); }));
  for (const auto& o : h.server->observations()) {
    if (auto* obs = o.msg.get_if<core::protocol::ClientMsg::Obs>(); obs && obs->fingerprint == "pacing:late") {
      EXPECT_EQ(obs->msg, "lateby 3 frames") << "control characters are left out";
    }
  }
}

TEST(EngineRun, PeerStatesAndLocalCandidates) {
  Harness h;
  h.go_live();
  {
    std::lock_guard lock(h.rec->mu);
    h.rec->connected = 1;
    h.rec->restart_error = "offer";
  }
  auto ctx = *h.ctx;
  webrtc::pc::IceCandidateInit cand;
  cand.candidate = "candidate:1 1 udp 2130706431 10.77.0.1 50000 typ host";
  cand.sdp_mid = "0";
  cand.sdp_mline_index = 0;
  cand.username_fragment = "uf";
  ASSERT_EQ(ctx.ice_tx.try_push(peer::IceMsg{"v1", cand}), base::PushStatus::Ok);
  ASSERT_TRUE(eventually([&] { return h.sent("\"t\":\"ice\"") && h.sent("10.77.0.1 50000"); }));
  EXPECT_FALSE(h.sent("\"uf\"")) << "the username fragment stays home";

  ASSERT_EQ(ctx.state_tx.try_push(peer::StateMsg{"v1", peer::ConnState::Connected}), base::PushStatus::Ok);
  auto conn = h.next<EngineEvent::Connection>();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->id, "v1");
  EXPECT_EQ(conn->state, peer::ConnState::Connected);
  auto viewers = h.next<EngineEvent::Viewers>();
  ASSERT_TRUE(viewers);
  EXPECT_EQ(viewers->count, 1u);
  ASSERT_TRUE(eventually([&] { return h.observed("ice:connected").has_value(); }));
  EXPECT_EQ(h.observed("ice:connected")->msg, "v1 connected snap:v1 udp=50000 nat=test");
  EXPECT_EQ(h.rec->count("viewer_connected v1"), 1u);

  ASSERT_EQ(ctx.state_tx.try_push(peer::StateMsg{"v1", peer::ConnState::Failed}), base::PushStatus::Ok);
  auto log = h.next<EngineEvent::Log>();
  while (log && !log->text.starts_with("restart offer failed")) log = h.next<EngineEvent::Log>();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->text, "restart offer failed: offer: no offer");
  ASSERT_TRUE(eventually([&] { return h.observed("ice_fail:failed").has_value(); }));
  auto restarts = h.rec->get(&OpsRecord::restarts);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].second, "v1 failed snap:v1 udp=50000 nat=test");

  // While idle a state still reaches the window, without a look at the viewer.
  ASSERT_TRUE(h.engine->send(EngineCommand::Stop{}));
  ASSERT_TRUE(h.next<EngineEvent::Stopped>());
  // Stop also empties the state queue; a later command shows it has.
  ASSERT_TRUE(h.engine->send(EngineCommand::SwitchCapture{media::targets::CaptureTarget::test_src()}));
  ASSERT_TRUE(eventually([&] { return h.rec->count("switch_capture") == 1; }));
  const std::size_t snapshots = h.rec->count("ice_snapshot");
  ASSERT_EQ(ctx.state_tx.try_push(peer::StateMsg{"v2", peer::ConnState::Disconnected}), base::PushStatus::Ok);
  conn = h.next<EngineEvent::Connection>();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->id, "v2");
  ASSERT_TRUE(h.next<EngineEvent::Viewers>());
  EXPECT_EQ(h.rec->count("ice_snapshot"), snapshots);
}

TEST(EngineRun, PipelineObservationsAndEvents) {
  ManualClock clock;
  Harness h(&clock);
  h.go_live();
  auto ctx = *h.ctx;
  auto obs = [&](std::uint64_t gen, std::string kind, std::string code, std::string detail) {
    ASSERT_EQ(ctx.obs_tx.try_push(PipelineObs{gen, std::move(kind), std::move(code), std::move(detail)}),
              base::PushStatus::Ok);
  };

  // Layers of an older pipeline are ignored; the current one's reach the
  // server and change the live's description.
  obs(0, "layers", "layers:on", "old");
  obs(1, "layers", "layers:on", "svc");
  ASSERT_TRUE(eventually([&] { return h.observed("encode_ok:layers").has_value(); }));
  EXPECT_EQ(h.observed("encode_ok:layers")->msg, "svc vtenc_h264 H.264");
  ASSERT_TRUE(eventually([&] { return h.sent("\"layers\":2"); }));
  obs(1, "layers", "layers:off", "flat");
  ASSERT_TRUE(eventually([&] { return h.observed("encode_ok:flat").has_value(); }));
  EXPECT_EQ(h.rec->count("clear_half_rate"), 1u);
  EXPECT_TRUE(eventually([&] {
    std::size_t lives = 0;
    for (const auto& t : h.host_texts()) lives += t.find("\"t\":\"live\"") != std::string::npos;
    return lives == 2;
  }));

  // Dead encoders are restarted only for the current pipeline.
  obs(1, "encode_stall", "encode_stall", "3s");
  obs(0, "encode_end", "encode_end:no_frames", "old");
  obs(1, "encode_end", "encode_end:no_frames", "");
  ASSERT_TRUE(eventually([&] { return h.rec->get(&OpsRecord::dead_encoder_restarts).size() == 2; }));
  EXPECT_EQ(h.rec->get(&OpsRecord::dead_encoder_restarts), (std::vector<bool>{false, true}));

  // A slow encoder turns the rate report into a slow one, at most every 30 s.
  {
    std::lock_guard lock(h.rec->mu);
    h.rec->progress = PipelineProgress{100, 0.88f};
  }
  obs(1, "encode_key", "encode_key:rate", "exact");
  ASSERT_TRUE(eventually([&] { return clock.flush() == clock.now() + 300s; }));
  clock.advance(300s);
  ASSERT_TRUE(eventually([&] { return h.observed("encode_key:rate").has_value(); }));
  EXPECT_EQ(h.observed("encode_key:rate")->msg, "exact") << "0.88 is not slow";
  {
    std::lock_guard lock(h.rec->mu);
    h.rec->progress = PipelineProgress{100, 0.5f};
  }
  obs(1, "encode_key", "encode_key:rate", "slow1");
  obs(1, "encode_key", "encode_key:rate", "slow2");
  ASSERT_TRUE(eventually([&] { return h.observed("encode_key:slow").has_value(); }));
  EXPECT_EQ(h.observed("encode_key:slow")->msg, "slow1");
  ASSERT_TRUE(eventually([&] { return clock.flush() == clock.now() + 300s; }));
  clock.advance(300s);
  ASSERT_TRUE(eventually([&] { return h.observed_all("encode_key:rate").size() == 2; }));
  EXPECT_EQ(h.observed_all("encode_key:rate")[1].msg, "slow2") << "one slow report per 30 s";

  // The SPS warning, never for the Main profile.
  obs(1, "encode_key", "encode_key:sps:640028", "");
  auto log = h.next<EngineEvent::Log>();
  while (log && !log->text.starts_with("H.264 SPS")) log = h.next<EngineEvent::Log>();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->text,
            "H.264 SPS encode_key:sps:640028 is outside expected Main/Constrained Baseline profile; some viewers may "
            "not decode this stream");
  obs(1, "encode_key", "encode_key:sps:4d0028", "");

  // Pipeline events: started ones are installed or discarded by generation;
  // a failure of the current pipeline is an error.
  ASSERT_EQ(ctx.pipeline_tx.try_push(PipelineEvent{0, std::shared_ptr<EncoderStarted>()}), base::PushStatus::Ok);
  ASSERT_EQ(ctx.pipeline_tx.try_push(PipelineEvent{1, std::shared_ptr<EncoderStarted>()}), base::PushStatus::Ok);
  ASSERT_EQ(ctx.pipeline_tx.try_push(PipelineEvent{0, PipelineEvent::Failed{"old"}}), base::PushStatus::Ok);
  ASSERT_EQ(ctx.pipeline_tx.try_push(PipelineEvent{1, PipelineEvent::Failed{"encoder gone"}}), base::PushStatus::Ok);
  auto err = h.next<EngineEvent::Error>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "encoder gone");
  EXPECT_EQ(h.rec->count("discard_encoder"), 1u);
  EXPECT_EQ(h.rec->count("encoder_started"), 1u);
  ASSERT_TRUE(eventually([&] { return h.observed("encode_fail").has_value(); }));
  EXPECT_EQ(h.observed("encode_fail")->msg, "encoder gone");

  ASSERT_TRUE(h.engine->send(EngineCommand::Stop{}));
  ASSERT_TRUE(h.next<EngineEvent::Stopped>());
  std::size_t sps_logs = 0;
  for (const auto& e : h.seen)
    if (auto* l = e.get_if<EngineEvent::Log>(); l && l->text.starts_with("H.264 SPS")) ++sps_logs;
  EXPECT_EQ(sps_logs, 1u);
}

// A joined connection made by the test: the engine reads `to_engine` and
// writes into `from_engine`.
struct FakeConnection {
  FakeConnection() {
    auto [in_tx, in_rx] = base::bounded<ServerMsg>(32);
    auto [out_tx, out_rx] = base::bounded<core::protocol::ClientMsg>(64);
    to_engine = std::move(in_tx);
    conn.incoming = std::move(in_rx);
    conn.outgoing = std::move(out_tx);
    from_engine = std::move(out_rx);
  }
  signal::Joined joined(core::protocol::Role role) {
    ServerMsg::Welcome w;
    w.peer_id = core::id::PeerId("p9");
    w.room = kRoom;
    w.role = role;
    w.resume = "00c0ffee";
    return signal::Joined{std::move(conn), ServerMsg(std::move(w))};
  }
  base::Sender<ServerMsg> to_engine;
  base::Receiver<core::protocol::ClientMsg> from_engine;
  signal::Connection conn;
};

TEST(EngineRun, JoinOutcomesByEpochAndRole) {
  ManualClock clock;
  Harness h(&clock);
  signal_dev::Faults refuse;
  refuse.answer_hello = ServerMsg(ServerMsg::Error{"room busy", std::nullopt});
  h.server->set_faults(refuse);
  ASSERT_TRUE(h.engine->send(h.start_cmd()));
  ASSERT_TRUE(h.next<EngineEvent::Started>());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h.mu);
    return h.ctx.has_value();
  }));
  // The refused first join leaves the live reconnecting, its rejoin 2 s off.
  ASSERT_TRUE(clock.wait_housekeeping(clock.now() + 2s, 10000ms));
  auto ctx = *h.ctx;

  // An outcome of another live is dropped, connection and all.
  FakeConnection stale;
  ASSERT_EQ(ctx.join_tx.try_push(JoinOutcome{0, stale.joined(core::protocol::Role::Host)}), base::PushStatus::Ok);
  ASSERT_TRUE(eventually([&] { return stale.from_engine.is_closed(); }));

  // A welcome that names the host a guest is refused and retried later.
  FakeConnection guest;
  ASSERT_EQ(ctx.join_tx.try_push(JoinOutcome{1, guest.joined(core::protocol::Role::Guest)}), base::PushStatus::Ok);
  auto log = h.next<EngineEvent::Log>();
  while (log && !log->text.starts_with("welcome rejected")) log = h.next<EngineEvent::Log>();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->text, "welcome rejected (signaling assigned guest; desktop publishes as host); retrying");
  ASSERT_TRUE(clock.wait_housekeeping(clock.now() + 4s, 10000ms)) << "the back-off grew";

  // A later welcome publishes the live: Published, as for a first join that
  // succeeded, so that the window leaves "starting". The observations
  // queued so far go out on it.
  FakeConnection host;
  ASSERT_EQ(ctx.join_tx.try_push(JoinOutcome{1, host.joined(core::protocol::Role::Host)}), base::PushStatus::Ok);
  auto published = h.next<EngineEvent::Published>();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->generation, 1u);
  EXPECT_EQ(published->token, "00c0ffee") << "the welcome's resume token";
  EXPECT_EQ(published->peer_id, "p9");
  std::vector<std::string> codes;
  ASSERT_TRUE(eventually([&] {
    while (auto m = host.from_engine.try_pop())
      if (auto* o = m->get_if<core::protocol::ClientMsg::Obs>()) codes.push_back(o->fingerprint.value_or(""));
    return std::find(codes.begin(), codes.end(), "signal_ok") != codes.end();
  }));
  for (auto c : {"boot", "ice:nat", "signal_fail:connect", "signal_fail:welcome", "ice:stun"})
    EXPECT_NE(std::find(codes.begin(), codes.end(), c), codes.end()) << c;

  // Its connection drops: the same room is joined again at once.
  const std::size_t hellos = h.hellos();
  host.to_engine.reset();
  log = h.next<EngineEvent::Log>();
  while (log && log->text != "signaling dropped; reconnecting same room") log = h.next<EngineEvent::Log>();
  ASSERT_TRUE(log);
  ASSERT_TRUE(eventually([&] { return h.hellos() == hellos + 1; }));

  ASSERT_TRUE(h.engine->send(EngineCommand::Stop{}));
  ASSERT_TRUE(h.next<EngineEvent::Stopped>());
  std::size_t published_events = 0;
  for (const auto& e : h.seen) published_events += e.is<EngineEvent::Published>();
  EXPECT_EQ(published_events, 1u) << "the rejoin after the drop announces nothing again";
}

// Two viewers connect within a second: the first gets its key frame at once,
// the second's request waits for the end of that second, when the loop's
// housekeeping wakes for it and serves it once.
TEST(EngineRun, AKeyFrameAskedForInsideTheSecondIsServedOnceWhenItEnds) {
  ManualClock clock;
  Harness h(&clock);
  h.go_live();
  auto ctx = *h.ctx;
  const auto t0 = clock.now();
  ASSERT_EQ(ctx.state_tx.try_push(peer::StateMsg{"v1", peer::ConnState::Connected}), base::PushStatus::Ok);
  ASSERT_TRUE(eventually([&] { return h.rec->count("keyframe") == 1; }));
  clock.advance(300ms);
  ASSERT_EQ(ctx.state_tx.try_push(peer::StateMsg{"v2", peer::ConnState::Connected}), base::PushStatus::Ok);
  ASSERT_TRUE(eventually([&] { return h.rec->count("viewer_connected v2") == 1; }));
  EXPECT_EQ(h.rec->count("keyframe"), 1u);
  ASSERT_TRUE(clock.wait_housekeeping(t0 + 1s, 10000ms)) << "the loop wakes when the second ends";
  EXPECT_EQ(h.rec->count("serve_keyframe "), 0u);
  clock.advance(700ms);
  ASSERT_TRUE(eventually([&] { return h.rec->count("serve_keyframe ") == 1; }));
  clock.advance(5s);
  ASSERT_TRUE(h.engine->send(EngineCommand::Kick{"nobody"}));  // a turn of the loop
  ASSERT_TRUE(eventually([&] { return clock.housekeeping() != t0 + 1s; }));
  EXPECT_EQ(h.rec->count("serve_keyframe "), 1u) << "served once";
}

// A viewer restart put off to the end of its cooldown wakes the loop when it
// is due, and not before; it is made once.
TEST(EngineRun, AViewerRestartPutOffIsMadeWhenItIsDue) {
  ManualClock clock;
  Harness h(&clock);
  h.go_live();
  const auto due = clock.now() + 20s;
  {
    std::lock_guard lock(h.rec->mu);
    h.rec->restarts_at = due;
  }
  ASSERT_TRUE(h.engine->send(EngineCommand::Kick{"nobody"}));  // a turn of the loop
  ASSERT_TRUE(clock.wait_housekeeping(due, 10000ms)) << "the loop wakes when it is due";
  clock.advance(19s);
  const auto turns = clock.turns();
  ASSERT_TRUE(h.engine->send(EngineCommand::Kick{"nobody"}));
  ASSERT_TRUE(eventually([&] { return clock.turns() > turns; })) << "the loop waits again after the kick";
  EXPECT_EQ(h.rec->count("restart_due_viewers"), 0u) << "not before";
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return h.rec->count("restart_due_viewers") == 1; }));
  ASSERT_TRUE(eventually([&] { return clock.housekeeping() != due; })) << "made once, then no longer armed";
  EXPECT_EQ(h.rec->count("restart_due_viewers"), 1u);
}

}  // namespace
}  // namespace tavro::rtc::engine
