/*
 * Runs work on a fixed set of threads, each with its own io_context, so the handlers of one lane
 * run one at a time. next() deals out the lanes' executors in turn, and stop(), which the
 * destructor also calls, ends the threads.
 */
#include "rtc/writer_lanes.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tavro::rtc::video_out {

namespace asio = boost::asio;

struct WriterLanes::Lane {
  asio::io_context io{1};
  // The guard keeps run() from returning while the lane has nothing to do; it is built from io,
  // which must therefore be declared first.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
};

WriterLanes::WriterLanes(std::size_t n, std::string name) {
  // At least one lane, since next() takes its counter modulo the number of lanes.
  n = std::max<std::size_t>(1, n);
  for (std::size_t i = 0; i < n; ++i) {
    auto lane = std::make_unique<Lane>();
    lane->thread = std::thread([io = &lane->io, thread_name = name + "-" + std::to_string(i)] {
      // Linux keeps 15 characters of a thread's name.
      pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
      io->run();
    });
    lanes_.push_back(std::move(lane));
  }
}

WriterLanes::~WriterLanes() { stop(); }

asio::any_io_executor WriterLanes::next() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
  return lanes_[i]->io.get_executor();
}

double WriterLanes::cpu_seconds() const {
  double s = 0;
  for (const auto& lane : lanes_) {
    clockid_t id;
    timespec ts{};
    if (lane->thread.joinable() && pthread_getcpuclockid(lane->thread.native_handle(), &id) == 0 &&
        clock_gettime(id, &ts) == 0)
      s += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  return s;
}

void WriterLanes::stop() {
  for (auto& lane : lanes_) {
    // All lanes are told to stop before the first join, so they wind down side by side; handlers
    // still queued are not run.
    lane->work.reset();
    lane->io.stop();
  }
  for (auto& lane : lanes_)
    if (lane->thread.joinable()) lane->thread.join();
}

}  // namespace tavro::rtc::video_out
