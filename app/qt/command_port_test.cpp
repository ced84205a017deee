// The window's command port: order kept, and its thread ends with it even
// when the engine never takes another command.
#include "app/qt/command_port.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/testing/threads.h"

namespace tavro::qt {
namespace {

using rtc::engine::EngineCommand;

std::size_t port_threads() { return base::testing::threads_named("tavro-ui-cmd"); }

TEST(CommandPortTest, DeliversInOrder) {
  auto [tx, rx] = base::bounded<EngineCommand>(8);
  CommandPort port(std::move(tx));
  port.send(EngineCommand::Kick{"a"});
  port.send(EngineCommand::Kick{"b"});
  ASSERT_TRUE(port.flush());
  for (const char* id : {"a", "b"}) {
    auto c = rx.try_pop();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->get_if<EngineCommand::Kick>());
    EXPECT_EQ(c->get_if<EngineCommand::Kick>()->id, id);
  }
}

TEST(CommandPortTest, ReleaseJoinsItsThreadThoughTheEngineIsStuck) {
  auto [tx, rx] = base::bounded<EngineCommand>(1);
  auto filler = tx;
  ASSERT_EQ(filler.try_push(EngineCommand::Stop{}), base::PushStatus::Ok);  // full, and nobody takes it
  // An earlier test's port may still be on its way out.
  ASSERT_EQ(base::testing::settled(port_threads, 0u), 0u);
  auto released = std::chrono::steady_clock::now();
  {
    CommandPort port(std::move(tx));
    port.send(EngineCommand::Kick{"waits"});
    EXPECT_FALSE(port.flush(std::chrono::milliseconds(100)));
    EXPECT_EQ(base::testing::settled(port_threads, 1u), 1u);
    released = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(3));
  EXPECT_EQ(base::testing::settled(port_threads, 0u), 0u);
  EXPECT_TRUE(rx.try_pop().has_value());   // the filler
  EXPECT_FALSE(rx.try_pop().has_value());  // the undelivered command was dropped
}

}  // namespace
}  // namespace tavro::qt
