#include "app/qt/command_port.h"

#include "platform/thread_name.h"

namespace tavro::qt {

namespace {

// How often a wait for room in the engine's queue looks for a stop request.
constexpr auto kPushSlice = std::chrono::milliseconds(50);

}  // namespace

CommandPort::CommandPort(rtc::engine::CommandSender tx)
    : tx_(std::move(tx)), thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

CommandPort::~CommandPort() {
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return done_; });
  }
  thread_.request_stop();
  thread_.join();
}

void CommandPort::run(std::stop_token stop) {
  platform::set_current_thread_name("tavro-ui-cmd");
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, stop, [&] { return closing_ || !queue_.empty(); });
    // Stopped, or closing with everything handed in gone out.
    if (stop.stop_requested() || queue_.empty()) break;
    auto cmd = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    // A closed channel is ignored; a full one is waited on until the port
    // gives up at its release.
    while (!stop.stop_requested() && tx_.push_blocking_for(cmd, kPushSlice) == base::PushStatus::Full) {
    }
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
  tx_.reset();
  done_ = true;
  cv_.notify_all();
}

void CommandPort::send(rtc::engine::EngineCommand cmd) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(cmd));
  }
  cv_.notify_all();
}

bool CommandPort::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return (queue_.empty() && !busy_) || done_; });
}

}  // namespace tavro::qt
