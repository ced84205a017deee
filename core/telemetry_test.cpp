#include "core/telemetry.h"

#include <gtest/gtest.h>

namespace tavro::core::telemetry {
namespace {

using protocol::ClientMsg;
using Obs = ClientMsg::Obs;
using Clock = std::chrono::steady_clock;

ClientMsg obs(std::string event, std::optional<std::string> fp = std::nullopt,
              std::optional<std::string> msg = std::nullopt, std::string session = "s") {
  return Obs{std::move(session), std::move(event), std::move(fp), std::move(msg), std::nullopt, std::nullopt};
}

const Obs& as_obs(const ClientMsg& m) { return *m.get_if<Obs>(); }

TEST(ObsCriticalTest, Table) {
  struct Case {
    const char* event;
    const char* fp;  // nullptr: none, the event stands in
    bool critical;
  };
  const Case cases[] = {
      {"encode_fail", nullptr, true},
      {"_fail", nullptr, true},
      {"fail", nullptr, false},
      {"xfail", nullptr, false},
      {"ice", "ice_fail", true},
      {"ice", "ice_failure_more", true},
      {"ice", "ice:nat", true},
      {"ice", "ice:natx", false},
      {"ice", "ice:need:stuck", true},
      {"ice", "ice:need", true},
      {"ice", "ice:restart:x", true},
      {"ice", "ice:connected", true},
      {"enc", "encode:apply:1", true},
      {"enc", "encode_ok:x", true},
      {"enc", "encode_key:sps:1", true},
      {"enc", "encode_key:sps", false},
      {"encode_key", nullptr, true},
      {"enc", "encode_key:slow", true},
      {"enc", "encode_key:nosps", true},
      {"enc", "encode_key:bframe", true},
      {"boot", nullptr, true},
      {"Boot", nullptr, false},
      {"viewer_join", "whatever", true},
      {"encode_restart", nullptr, true},
      {"view", "view:half", false},
      {"ice", "ice:stun", false},
  };
  for (const auto& c : cases) {
    const std::string_view fp = c.fp ? c.fp : c.event;
    EXPECT_EQ(obs_critical(c.event, fp), c.critical) << c.event << " " << fp;
    const ClientMsg m = obs(c.event, c.fp ? std::optional<std::string>(c.fp) : std::nullopt);
    EXPECT_EQ(obs_critical(as_obs(m)), c.critical) << c.event << " " << fp;
  }
}

TEST(ObservationBufferTest, IgnoresOtherMessages) {
  ObservationBuffer b;
  b.push(ClientMsg::Bye{});
  b.push(ClientMsg::Hello{.name = "x"});
  EXPECT_TRUE(b.critical.empty());
  EXPECT_TRUE(b.routine.empty());
  EXPECT_FALSE(b.routine_deadline);
  EXPECT_EQ(b.dropped, 0u);
}

TEST(ObservationBufferTest, CriticalQueueKeepsTheNewest32) {
  ObservationBuffer b;
  for (int k = 0; k < 33; ++k) b.push(obs("boot", std::nullopt, std::to_string(k)));
  ASSERT_EQ(b.critical.size(), 32u);
  EXPECT_EQ(as_obs(b.critical.front()).msg, "1");
  EXPECT_EQ(b.dropped, 1u);
  EXPECT_FALSE(b.routine_deadline);
}

TEST(ObservationBufferTest, RoutineEntriesMergeByIdentity) {
  ObservationBuffer b;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  b.push(obs("e", std::nullopt, "a"), t0);
  b.push(obs("e", std::nullopt, "b"), t0 + std::chrono::seconds(10));
  b.push(obs("other"), t0 + std::chrono::seconds(10));
  b.push(obs("e", std::nullopt, "c", "s2"), t0 + std::chrono::seconds(20));
  b.push(obs("e", "fp", "d"), t0 + std::chrono::seconds(20));
  ASSERT_EQ(b.routine.size(), 3u);
  EXPECT_EQ(b.routine[0].second, 3u);
  EXPECT_EQ(as_obs(b.routine[0].first).session, "s2");  // every field from the newest
  EXPECT_EQ(b.routine_deadline, t0 + std::chrono::seconds(300));
  auto front = b.routine_front();
  ASSERT_TRUE(front);
  EXPECT_EQ(as_obs(*front).msg, "n=3 c");
  EXPECT_EQ(b.routine.size(), 3u);  // routine_front does not take
}

TEST(ObservationBufferTest, RoutineFrontPrefixAndCut) {
  ObservationBuffer b;
  b.push(obs("e"));
  EXPECT_EQ(as_obs(*b.routine_front()).msg, std::nullopt);
  b.push(obs("e"));
  EXPECT_EQ(as_obs(*b.routine_front()).msg, "n=2 ");

  ObservationBuffer c;
  c.push(obs("e", std::nullopt, std::string(1000, 'x')));
  EXPECT_EQ(as_obs(*c.routine_front()).msg->size(), 1000u);  // count 1: unchanged
  c.push(obs("e", std::nullopt, std::string(1000, 'x')));
  EXPECT_EQ(as_obs(*c.routine_front()).msg->size(), 700u);

  std::string two_byte;
  for (int k = 0; k < 800; ++k) two_byte += "\u00e9";
  ObservationBuffer d;
  d.push(obs("e", std::nullopt, two_byte));
  d.push(obs("e", std::nullopt, two_byte));
  // "n=2 " is four one-byte characters, then 696 two-byte ones.
  EXPECT_EQ(as_obs(*d.routine_front()).msg->size(), 4u + 696u * 2u);
}

TEST(ObservationBufferTest, ThirteenthRoutineEvictsAndCountsRepeats) {
  ObservationBuffer b;
  for (int k = 0; k < 5; ++k) b.push(obs("first"));
  for (int k = 0; k < 11; ++k) b.push(obs("e" + std::to_string(k)));
  EXPECT_EQ(b.routine.size(), 12u);
  EXPECT_EQ(b.dropped, 0u);
  b.push(obs("new"));
  EXPECT_EQ(b.routine.size(), 12u);
  EXPECT_EQ(b.dropped, 5u);
  EXPECT_EQ(as_obs(b.routine.front().first).event, "e0");
}

TEST(ObservationBufferTest, CountersSaturate) {
  ObservationBuffer b;
  b.push(obs("e"));
  b.routine[0].second = 4294967295u;
  b.push(obs("e"));
  EXPECT_EQ(b.routine[0].second, 4294967295u);
  b.dropped = 4294967290u;
  for (int k = 0; k < 12; ++k) b.push(obs("x" + std::to_string(k)));
  EXPECT_EQ(b.dropped, 4294967295u);
}

TEST(ObsBatchJsonTest, Rules) {
  ClientMsg one = Obs{"s", "e", std::nullopt, std::nullopt, "1", std::nullopt};
  std::vector<ClientMsg> rows{one};
  EXPECT_EQ(obs_batch_json(rows), R"({"t":"obs_batch","session":"s","release":"1","rows":[{"event":"e"}]})");

  std::vector<ClientMsg> twelve(12, obs("e", "f", "m"));
  auto t = obs_batch_json(twelve);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->starts_with(R"({"t":"obs_batch","session":"s","rows":[{"event":"e","fingerprint":"f","msg":"m"},)"));
  twelve.push_back(obs("e"));
  EXPECT_FALSE(obs_batch_json(twelve));

  EXPECT_FALSE(obs_batch_json({}));
  ClientMsg with_os = Obs{"s", "e", std::nullopt, std::nullopt, std::nullopt, "macos"};
  std::vector<ClientMsg> mixed_os{obs("e"), with_os};
  EXPECT_FALSE(obs_batch_json(mixed_os));
  std::vector<ClientMsg> mixed_session{obs("e"), obs("e", std::nullopt, std::nullopt, "other")};
  EXPECT_FALSE(obs_batch_json(mixed_session));
  std::vector<ClientMsg> not_obs{ClientMsg(ClientMsg::Bye{})};
  EXPECT_FALSE(obs_batch_json(not_obs));
}

}  // namespace
}  // namespace tavro::core::telemetry
