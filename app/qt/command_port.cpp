#include "app/qt/command_port.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/thread_name.h"

namespace tavro::qt {

struct CommandPort::State {
  rtc::engine::CommandSender tx;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<rtc::engine::EngineCommand> queue;
  bool busy = false;
  bool stop = false;
  bool done = false;
};

namespace {

void run(std::shared_ptr<CommandPort::State> s) {
  platform::set_current_thread_name("tavro-ui-cmd");
  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return s->stop || !s->queue.empty(); });
    if (s->queue.empty()) break;  // stopped, and everything handed in went out
    auto cmd = std::move(s->queue.front());
    s->queue.pop_front();
    s->busy = true;
    lock.unlock();
    s->tx.push_blocking(std::move(cmd));  // a closed channel is ignored
    lock.lock();
    s->busy = false;
    s->cv.notify_all();
  }
  s->tx.reset();
  s->done = true;
  s->cv.notify_all();
}

}  // namespace

CommandPort::CommandPort(rtc::engine::CommandSender tx) : s_(std::make_shared<State>()) {
  s_->tx = std::move(tx);
  std::thread(run, s_).detach();
}

CommandPort::~CommandPort() {
  std::unique_lock lock(s_->mu);
  s_->stop = true;
  s_->cv.notify_all();
  s_->cv.wait_for(lock, std::chrono::seconds(1), [&] { return s_->done; });
}

void CommandPort::send(rtc::engine::EngineCommand cmd) {
  {
    std::lock_guard lock(s_->mu);
    s_->queue.push_back(std::move(cmd));
  }
  s_->cv.notify_all();
}

bool CommandPort::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, limit, [&] { return (s_->queue.empty() && !s_->busy) || s_->done; });
}

}  // namespace tavro::qt
