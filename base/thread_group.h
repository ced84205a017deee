// Threads with an owner. A ThreadGroup starts threads and joins each one
// once it has ended; releasing the group waits for those that still run.
//
// It also takes over a thread whose owner was released on that very thread
// (the last handle of a queue dropped inside one of its own tasks, an
// encoder session invalidated from its own output callback): a thread
// cannot join itself, so the group joins it once it has returned.
//
//   base::ThreadGroup workers;
//   workers.spawn([] { blocking_call(); });
//   ...
//   base::process_threads().adopt(std::move(worker_));   // on worker_ itself
//
// Work handed to a group must end by itself: releasing the group (for
// process_threads(), at exit) waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace tavro::base {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Waits until every thread of the group has ended and joins it. Never
  // from one of the group's own threads.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `fn` on a new thread of the group; false when the system refused a
  // thread or the group was joined for good (join_all).
  bool spawn(std::move_only_function<void()> fn);
  // Takes a thread that is about to end (see above), or whose owner cannot
  // wait for it any longer; it is joined when it has ended (threads that end
  // meanwhile are joined after it). A thread that is not joinable is ignored.
  void adopt(std::thread t);
  // Threads not yet joined.
  std::size_t size() const;
  // Until every thread started or adopted so far has been joined; false when
  // the deadline passed first.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // Starts no thread any more and waits until every one has been joined.
  // Never from one of the group's own threads.
  void join_all();

 private:
  void reap();

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::list<std::thread> running_;  // spawned, not ended
  std::deque<std::thread> ended_;   // to be joined
  std::size_t joining_ = 0;         // taken by the reaper, being joined
  bool closing_ = false;
  bool refusing_ = false;
  std::thread reaper_;              // joins ended threads; started on first use
};

// The process's group: for threads whose owner may be gone before them.
// Released at exit, after waiting for them. Header-only, so that the
// platform layer (and the capture library built from it) takes it without
// linking the rest of base; each binary has its own.
ThreadGroup& process_threads();

inline ThreadGroup::~ThreadGroup() {
  std::thread reaper;
  {
    std::unique_lock lk(m_);
    closing_ = true;
    cv_.notify_all();
    reaper = std::move(reaper_);
  }
  if (reaper.joinable()) reaper.join();
}

inline void ThreadGroup::reap() {
  pthread_setname_np(pthread_self(), "tavro-reaper");
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait(lk, [&] { return !ended_.empty() || (closing_ && running_.empty()); });
    if (ended_.empty()) return;  // closing, and nothing runs any more
    std::thread t = std::move(ended_.front());
    ended_.pop_front();
    ++joining_;
    lk.unlock();
    t.join();
    lk.lock();
    --joining_;
    cv_.notify_all();
  }
}

inline bool ThreadGroup::spawn(std::move_only_function<void()> fn) {
  std::lock_guard lk(m_);
  if (refusing_) return false;
  try {
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
  } catch (const std::system_error&) {
    return false;
  }
  auto it = running_.emplace(running_.end());
  // The thread's own entry is filled in under the lock, before the thread
  // can take the lock to hand itself to the reaper.
  try {
    *it = std::thread([this, it, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what the work held goes before the thread counts as ended
      std::lock_guard lk(m_);
      ended_.push_back(std::move(*it));
      running_.erase(it);
      cv_.notify_all();
    });
  } catch (const std::system_error&) {
    running_.erase(it);
    return false;
  }
  return true;
}

inline void ThreadGroup::join_all() {
  std::unique_lock lk(m_);
  refusing_ = true;
  cv_.wait(lk, [&] { return running_.empty() && ended_.empty() && joining_ == 0; });
}

inline void ThreadGroup::adopt(std::thread t) {
  if (!t.joinable()) return;
  std::lock_guard lk(m_);
  if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
  ended_.push_back(std::move(t));
  cv_.notify_all();
}

inline std::size_t ThreadGroup::size() const {
  std::lock_guard lk(m_);
  return running_.size() + ended_.size() + joining_;
}

inline bool ThreadGroup::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(m_);
  return cv_.wait_until(lk, deadline, [&] { return running_.empty() && ended_.empty() && joining_ == 0; });
}

inline ThreadGroup& process_threads() {
  static ThreadGroup group;
  return group;
}

}  // namespace tavro::base
