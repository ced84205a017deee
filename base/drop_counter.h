// The drop-and-count rule of best-effort queues: a producer that cannot
// wait offers its item, and when the queue is full (or closed) the item is
// dropped and counted in a process-wide counter named after the queue. A
// warning with the running total goes out on the 1st drop and on every
// 128th after it (1, 129, 257, ...).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/queue.h"

namespace tavro::base {

class DropCounter {
 public:
  // The process-wide counter of the named queue; the same name always gives
  // the same counter. Counters are never reset or freed.
  static DropCounter& named(std::string_view name);

  explicit DropCounter(std::string name) : name_(std::move(name)) {}
  DropCounter(const DropCounter&) = delete;
  DropCounter& operator=(const DropCounter&) = delete;

  // Counts one drop and returns the new total.
  std::uint64_t count() { return total_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }
  const std::string& name() const { return name_; }

  // True for the totals that are warned about: 1, 129, 257, ...
  static bool warn_due(std::uint64_t total) { return total % 128 == 1; }

 private:
  std::string name_;
  std::atomic<std::uint64_t> total_{0};
};

// Offers `item` without waiting. On Full or Closed the item is dropped and
// counted; `warn(total)` is called when the warning schedule says so.
template <class T, class Warn>
PushStatus offer(Sender<T>& tx, T item, DropCounter& counter, Warn&& warn) {
  PushStatus st = tx.try_push(item);
  if (st != PushStatus::Ok) {
    std::uint64_t total = counter.count();
    if (DropCounter::warn_due(total)) warn(total);
  }
  return st;
}

}  // namespace tavro::base
