/*
 * Exercises session state, observation queueing and the signalling helpers without a network or
 * real waiting. Most observation tests go through Joined, which fills a bounded channel to a
 * chosen level and replaces the clock with one moved by hand. They queue observations, advance
 * time or poll, then drain the channel to see what was sent and what stayed in the session's
 * buffer.
 */
#include "rtc/engine/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "rtc/engine/signaling.h"

namespace tavro::rtc::engine {
namespace {

using namespace std::chrono_literals;
using core::protocol::ClientMsg;

TEST(Session, FreshStateAndSessionIds) {
  Session s;
  EXPECT_FALSE(s.room);
  EXPECT_EQ(s.live, LiveState::Idle);
  EXPECT_EQ(s.generation, 0u);
  EXPECT_TRUE(s.exclude_discord);
  EXPECT_EQ(s.backoff, 2s);
  EXPECT_EQ(s.ice_servers, core::ice::IceServers::stun_only());

  s.begin_session();
  const std::string a = s.session_id;
  s.begin_session();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, s.session_id);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  // Byte 6 prints as characters 12 and 13, so its forced upper half is at index 12.
  EXPECT_EQ(a[12], '4') << "version 4";
}

// Covers each branch: below the floor, plain doubling, the cap reached from 16 s, and the cap
// staying put once reached.
TEST(Session, BackoffSteps) {
  const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> cases[] = {
      {0ms, 2000ms}, {1500ms, 2000ms}, {2000ms, 4000ms}, {4000ms, 8000ms},
      {8000ms, 16000ms}, {16000ms, 30000ms}, {30000ms, 30000ms}};
  for (auto [in, out] : cases) EXPECT_EQ(backoff_step(in), out) << in.count();
}

TEST(Session, CleansDetails) {
  const std::string thousand(1000, 'x');
  // The literal is split after \x7f because a hex escape takes every hex digit that follows and
  // would swallow the d. The last case fixes the order of work: the five newlines go first, so all
  // 700 y survive and only the z is cut.
  const struct {
    std::string in, out;
  } cases[] = {
      {thousand, std::string(700, 'x')},
      {"a\tb\nc\x7f" "d\u0085e", "abcde"},
      {"\t\n\r", ""},
      {"ação ok", "ação ok"},
      {std::string(5, '\n') + std::string(700, 'y') + "z", std::string(700, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_detail(c.in), c.out);
  // 700 characters, not bytes.
  std::string wide;
  // Each é takes two bytes in UTF-8, so 700 kept characters make 1400 bytes.
  for (int i = 0; i < 800; ++i) wide += "é";
  EXPECT_EQ(clean_detail(wide).size(), 1400u);
}

// The near misses matter: "fail" lacks the underscore of the suffix, and "live_ended" shows that
// "live_end" does not match as a prefix.
TEST(Session, UrgentKinds) {
  for (auto k : {"ice_fail", "signal_fail", "live_end", "no_frame", "x_fail"}) EXPECT_TRUE(urgent_kind(k)) << k;
  for (auto k : {"fail", "live_ended", "ice", "_fai"}) EXPECT_FALSE(urgent_kind(k)) << k;
}

// A session with a signalling channel of 64 whose first `used` slots are
// taken, on a clock moved by hand.
struct Joined {
  explicit Joined(std::size_t used) : s(clock) {
    auto [tx, rx] = base::bounded<ClientMsg>(64);
    // Bye messages serve as filler because taken() skips them, so its result holds observations
    // alone.
    for (std::size_t i = 0; i < used; ++i) tx.try_push(ClientMsg(ClientMsg::Bye{}));
    s.signal = tx;
    writer = std::move(rx);
    s.begin_session();
  }
  // Empties the whole channel, filler included, so every slot is free afterwards.
  std::vector<ClientMsg::Obs> taken() {
    std::vector<ClientMsg::Obs> out;
    while (auto m = writer.try_pop())
      if (auto* o = m->get_if<ClientMsg::Obs>()) out.push_back(*o);
    return out;
  }
  // Must stay declared before `s`: members are built in declaration order, and the session keeps a
  // pointer to this clock.
  ManualClock clock;
  Session s;
  base::Receiver<ClientMsg> writer;
};

// The first boot observation is lost because no session id exists yet. After begin_session the
// same call lands in the critical queue, while ice:stun goes to the routine one.
TEST(Session, ObservationsWaitForAConnection) {
  Session s;
  s.queue_obs("boot", "boot", "x");
  EXPECT_TRUE(s.observations.critical.empty()) << "nothing is queued before a session begins";
  s.begin_session();
  s.queue_obs("boot", "boot", "x");
  s.queue_obs("ice", "ice:stun", "");
  EXPECT_EQ(s.observations.critical.size(), 1u);
  ASSERT_EQ(s.observations.routine.size(), 1u);
  EXPECT_FALSE(s.observations.routine.front().first.get_if<ClientMsg::Obs>()->msg) << "empty detail, no msg";

  auto [tx, rx] = base::bounded<ClientMsg>(64);
  s.signal = tx;
  // An urgent poll sends routine entries without waiting for their deadline, after the critical
  // ones, and clears that deadline.
  s.poll_obs(true);
  std::vector<std::string> got;
  while (auto m = rx.try_pop()) got.push_back(*m->get_if<ClientMsg::Obs>()->fingerprint);
  EXPECT_EQ(got, (std::vector<std::string>{"boot", "ice:stun"}));
  EXPECT_FALSE(s.observations.routine_deadline);
}

// Ten routine entries need more than ten free slots: with 13 free nothing moves, with 14 all ten
// go and four slots remain. The batch is not split, and a held batch keeps its deadline.
TEST(Session, RoutineFlushNeedsHeadroom) {
  for (auto [free, moved] : {std::pair{13u, false}, std::pair{14u, true}}) {
    Joined j(64 - free);
    for (int i = 0; i < 10; ++i) j.s.queue_obs("pacing", "pacing:" + std::to_string(i), "");
    ASSERT_EQ(j.s.observations.routine.size(), 10u);
    // Reaches the routine deadline, so free space alone decides the outcome.
    j.clock.advance(300s);
    j.s.poll_obs(false);
    EXPECT_EQ(j.s.observations.routine.empty(), moved) << free;
    EXPECT_EQ(j.taken().size(), moved ? 10u : 0u);
    EXPECT_EQ(j.s.observations.routine_deadline.has_value(), !moved);
  }
}

// With one free slot, one of three critical entries goes out and two stay queued. The routine
// entry and the eviction count must wait too, and neither may be lost.
TEST(Session, CriticalObservationsTakeOnlyFreeSlots) {
  Joined j(64);
  // ice:nat counts as critical although ice:stun is routine, so the kind alone does not choose the
  // queue.
  for (auto [kind, code] : {std::pair{"boot", "boot"}, std::pair{"probe", "probe"}, std::pair{"ice", "ice:nat"}})
    j.s.queue_obs(kind, code, "");
  j.s.queue_obs("pacing", "pacing:late", "");
  j.s.observations.dropped = 2;
  ASSERT_TRUE(j.writer.try_pop());  // one slot
  j.s.poll_obs(true);
  EXPECT_EQ(j.taken().size(), 1u);
  EXPECT_EQ(j.s.observations.critical.size(), 2u);
  EXPECT_EQ(j.s.observations.routine.size(), 1u);
  EXPECT_EQ(j.s.observations.dropped, 2u);
  EXPECT_EQ(j.s.obs_flush_wait(), std::optional<Clock::duration>(1s)) << "retried a second later";
}

// A nonzero eviction count makes a flush due even with both queues empty. Once obs_back has been
// sent the count returns to zero and no wake-up remains.
TEST(Session, EvictedCountIsReported) {
  Joined j(0);
  j.s.observations.dropped = 3;
  EXPECT_EQ(j.s.obs_flush_wait(), std::optional<Clock::duration>(1s));
  j.s.poll_obs(false);
  auto got = j.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, "obs_back");
  EXPECT_EQ(got[0].msg, "evicted=3 queue_limit");
  EXPECT_EQ(got[0].release, "0.8.0");
  EXPECT_EQ(got[0].os, "macos");
  EXPECT_EQ(j.s.observations.dropped, 0u);
  EXPECT_EQ(j.s.obs_flush_wait(), std::nullopt);
}

TEST(Session, FlushWaitFollowsTheRoutineDeadline) {
  Joined j(0);
  j.s.queue_obs("pacing", "pacing:late", "");
  EXPECT_EQ(j.s.obs_flush_wait(), std::optional<Clock::duration>(300s));
  // Leaves 500 ms of the 300 s, which the wait rounds up to its one second minimum.
  j.clock.advance(299500ms);
  EXPECT_EQ(j.s.obs_flush_wait(), std::optional<Clock::duration>(1s)) << "at least a second";
  // Resets the sender inside the optional, not the optional itself; this too must end the
  // wake-ups.
  j.s.signal->reset();
  EXPECT_EQ(j.s.obs_flush_wait(), std::nullopt);
}

// Both reports arrive without a poll_obs call, since the session has begun and the channel has
// room. The panel size stays 1920x1080 although 1280x720 is wanted, so the two must come from
// different values.
TEST(Session, BootReportWithoutDisplay) {
  Joined j(0);
  j.s.width = 1280;
  j.s.height = 720;
  j.s.fps = 60;
  j.s.kbps = 8000;
  j.s.cpu = true;
  j.s.queue_boot_report();
  auto got = j.taken();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].msg->starts_with("macos aarch64 gpu=")) << *got[0].msg;
  EXPECT_NE(got[0].msg->find(" panel=1920x1080@60 want=1280x720@60 8000k codec=H.264 enc=SVT-AV1 cap="),
            std::string::npos)
      << *got[0].msg;
  EXPECT_TRUE(got[0].msg->ends_with(" cpu=forced"));
  EXPECT_EQ(got[1].event, "probe");
}

TEST(Session, SendSignalWithoutAndWithConnection) {
  asio::io_context io;
  Session s;
  auto send = [&](ClientMsg m) {
    auto f = asio::co_spawn(io, s.send_signal(std::move(m)), asio::use_future);
    io.run();
    // A finished io_context stays stopped. Without the restart, the next run() would return at
    // once and f.get() would block forever.
    io.restart();
    return f.get();
  };
  EXPECT_TRUE(send(ClientMsg::Bye{})) << "no connection: dropped, success";
  auto [tx, rx] = base::bounded<ClientMsg>(4);
  s.signal = tx;
  EXPECT_TRUE(send(ClientMsg::Bye{}));
  EXPECT_EQ(rx.size(), 1u);
  // Dropping the receiver makes the next push fail, which send_signal must turn into an error
  // rather than a silent drop.
  rx.reset();
  auto r = send(ClientMsg::Bye{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signaling closed");
}

TEST(Session, PublishedListsAreKeptForLateReaders) {
  Session s;
  // The lists hold null pointers, as only their sizes are compared. Both readers are taken after
  // publishing.
  s.publish_tracks(VideoOutList(3), AudioTrackList(2));
  auto late = s.video_outs_reader();
  EXPECT_EQ(late.borrow()->size(), 3u);
  EXPECT_EQ(s.audio_tracks_reader().borrow()->size(), 2u);
}

TEST(Session, HostHello) {
  Session s;
  s.name = "Ana";
  s.fps = 60;
  s.width = 1280;
  s.height = 720;
  // Taken before begin_session, so the session id is still empty and both ids derived from it must
  // be absent.
  auto bare = *host_hello(s).get_if<ClientMsg::Hello>();
  EXPECT_EQ(bare.role, core::protocol::Role::Host);
  EXPECT_FALSE(bare.session);
  EXPECT_FALSE(bare.client);
  EXPECT_FALSE(bare.layers);
  EXPECT_FALSE(bare.pass);
  EXPECT_FALSE(bare.resume);
  s.begin_session();
  s.layered = true;
  s.password = "pw";
  s.resume = "abc";
  auto h = *host_hello(s).get_if<ClientMsg::Hello>();
  EXPECT_EQ(h.session, s.session_id);
  EXPECT_EQ(h.client, "h" + s.session_id);
  EXPECT_EQ(h.layers, 2);
  EXPECT_EQ(h.pass, "pw");
  EXPECT_EQ(h.resume, "abc");
  EXPECT_EQ(h.release, "0.8.0");
  EXPECT_EQ(h.os, "macos");
  EXPECT_EQ(h.fps, 60u);
}

TEST(Session, StunSummary) {
  core::ice::IceServers servers;
  // The upper-case scheme must still count as STUN, and the turn URL is the one counted as
  // dropped.
  servers.ice_servers.push_back({{"STUN:a:3478", "turn:b:3478"}, std::nullopt, std::nullopt});
  servers.ice_servers.push_back({{"stun:c:19302"}, std::nullopt, std::nullopt});
  EXPECT_EQ(stun_summary(servers), "stun=2 dropped=1");
  EXPECT_EQ(stun_summary({}), "stun=0 dropped=0");
}

}  // namespace
}  // namespace tavro::rtc::engine
