// The engine's clock. The run loop reads the time and arms its two timers
// through it, so tests can run the engine on a clock they move by hand and
// see which wake-ups the loop has armed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <optional>
#include <variant>

#include "base/wait.h"

namespace tavro::rtc::engine {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Woken when a manual clock moves; none for the real one.
  virtual base::WaitList* moved() { return nullptr; }
  // Whether a wait must also end at the instant by the system clock.
  virtual bool real() const { return true; }
  // The loop's two wake-ups of the turn it is about to wait in.
  virtual void armed(std::optional<time_point> /*flush*/, std::optional<time_point> /*housekeeping*/) {}

  // The process's steady clock.
  static Clock& steady();
};

// A clock that moves only when told to. Starts at an arbitrary instant.
class ManualClock final : public Clock {
 public:
  ManualClock() : now_(std::chrono::steady_clock::now()) {}

  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  base::WaitList* moved() override { return &moved_; }
  bool real() const override { return false; }
  void armed(std::optional<time_point> flush, std::optional<time_point> housekeeping) override {
    {
      std::lock_guard lock(mu_);
      flush_ = flush;
      housekeeping_ = housekeeping;
      ++turns_;
    }
    cv_.notify_all();
  }

  void advance(duration d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    moved_.notify_all();
  }

  // Waits (real time, at most `limit`) until the loop waits with its
  // housekeeping wake-up at `at`. True when it did.
  bool wait_housekeeping(time_point at, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return housekeeping_ == at; });
  }
  std::optional<time_point> housekeeping() const {
    std::lock_guard lock(mu_);
    return housekeeping_;
  }
  std::optional<time_point> flush() const {
    std::lock_guard lock(mu_);
    return flush_;
  }
  // Turns the loop has started waiting in.
  std::uint64_t turns() const {
    std::lock_guard lock(mu_);
    return turns_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  time_point now_;
  std::optional<time_point> flush_;
  std::optional<time_point> housekeeping_;
  std::uint64_t turns_ = 0;
  base::WaitList moved_;
};

// A select source that is ready once `clock` has reached `at`; never ready
// without an instant.
class ClockTimer {
 public:
  using select_value = std::monostate;

  ClockTimer(Clock& clock, std::optional<Clock::time_point> at) : clock_(clock), at_(at) {}

  bool select_ready() const { return at_ && clock_.now() >= *at_; }
  std::optional<std::monostate> select_try() {
    if (select_ready()) return std::monostate{};
    return std::nullopt;
  }
  base::WaitList* select_waitlist() { return at_ ? clock_.moved() : nullptr; }
  std::optional<Clock::time_point> select_deadline() const {
    if (!at_ || !clock_.real()) return std::nullopt;
    return at_;
  }

 private:
  Clock& clock_;
  std::optional<Clock::time_point> at_;
};

}  // namespace tavro::rtc::engine
