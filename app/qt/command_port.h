// Commands from the window to the engine. The engine's queue is bounded and a
// busy engine may leave it full; a small thread of our own does the waiting,
// so a click never freezes the window. Order is kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "rtc/engine/events.h"

namespace tavro::qt {

class CommandPort {
 public:
  explicit CommandPort(rtc::engine::CommandSender tx);
  // Delivers what was handed in, waiting at most a second for the engine;
  // what is still undelivered after that is dropped, and the thread joined.
  ~CommandPort();
  CommandPort(const CommandPort&) = delete;
  CommandPort& operator=(const CommandPort&) = delete;

  // Never waits. After the engine is gone, commands are dropped.
  void send(rtc::engine::EngineCommand cmd);
  // Waits until every command handed in so far was taken by the engine (or
  // the engine is gone), at most `limit`; true when it was.
  bool flush(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

 private:
  void run(std::stop_token stop);

  rtc::engine::CommandSender tx_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<rtc::engine::EngineCommand> queue_;
  bool busy_ = false;
  bool closing_ = false;
  bool done_ = false;
  std::jthread thread_;  // last: it starts once the rest is built
};

}  // namespace tavro::qt
