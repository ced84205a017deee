// The gate between a capture or encoder context and its caller's callback.
// Stopping closes the gate (no delivery begins afterwards) and then waits for
// the deliveries under way: once a stop returns, the caller may free what its
// user pointer points to. A stop from inside one of the gate's own callbacks
// cannot wait for that callback and does not.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace tavro::media::sck {

class DeliveryGate {
 public:
  // Counts a delivery as under way until end(); false once the gate is closed.
  bool begin() {
    std::lock_guard lk(m_);
    if (closed_) return false;
    ++under_way_;
    return true;
  }
  void end() {
    std::lock_guard lk(m_);
    --under_way_;
    idle_.notify_all();
  }

  // Runs the caller's callback, known on this thread as this gate's while it runs.
  template <class Fn>
  void call(Fn&& fn) {
    const DeliveryGate* outer = t_calling;
    t_calling = this;
    std::forward<Fn>(fn)();
    t_calling = outer;
  }

  // From now on begin() refuses.
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
  }
  bool closed() {
    std::lock_guard lk(m_);
    return closed_;
  }

  // Waits until no delivery is under way, unless called from inside this
  // gate's callback.
  void wait() {
    std::unique_lock lk(m_);
    if (t_calling == this) return;
    idle_.wait(lk, [&] { return under_way_ == 0; });
  }

 private:
  static inline thread_local const DeliveryGate* t_calling = nullptr;

  std::mutex m_;
  std::condition_variable idle_;
  bool closed_ = false;
  int under_way_ = 0;
};

}  // namespace tavro::media::sck
