// The engine handle: the one object the host window holds. Creating it
// starts the engine thread "tavro-rtc", idle until a Start arrives;
// releasing it sends Shutdown and waits at most 2 s for the thread.
//
//   auto engine = engine::Engine::start();
//   engine.send(EngineCommand::Start{...});          // blocking send
//   while (auto ev = engine.try_event()) handle(*ev);  // from a UI timer
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "rtc/engine/events.h"
#include "rtc/engine/run.h"

namespace tavro::rtc::engine {

class Engine {
 public:
  // Fatal ("spawn rtc thread") when the thread cannot be created.
  static Engine start(RunOptions options = {});

  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) = delete;
  Engine(const Engine&) = delete;
  ~Engine();

  // Waits while the command queue is full; false once the engine is gone.
  bool send(EngineCommand cmd) { return commands_.push_blocking(std::move(cmd)); }
  // The next event without waiting.
  std::optional<EngineEvent> try_event() {
    auto e = events_.try_pop();
    if (!e) return std::nullopt;
    return std::move(*e);
  }

  CommandSender& commands() { return commands_; }
  EventReceiver& events() { return events_; }

 private:
  Engine() = default;

  CommandSender commands_;
  CommandSender shutdown_;
  EventReceiver events_;
  std::unique_ptr<std::thread> thread_;
  // Ready once the thread's body has returned.
  std::future<void> ended_;
};

// The body of "tavro-rtc": builds the runtime (one worker per CPU core),
// runs the loop on this thread and shuts the runtime down after it, in the
// order written down beside it.
void rtc_thread_main(CommandReceiver commands, EventSender events, RunOptions options);

}  // namespace tavro::rtc::engine
