// Threads of their own for the viewers' writers.
//
// Every frame wakes every viewer's writer at once, and each writer yields
// every few dozen packets. On the workers' one shared pool all of that goes
// through one queue under one lock, and nearly every wake-up and yield also
// wakes a sleeping worker (a system call, and on a virtual machine an
// interrupt sent to another processor). A lane is one thread with its own
// queue: the frame wakes it once, its writers' yields wake nobody, and lanes
// share no lock. Viewers are dealt to the lanes in turn, so every lane
// carries an even share of them (they all get the same frames).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace tavro::rtc::video_out {

class WriterLanes {
 public:
  // `n` lanes (at least one), their threads named "<name>-<i>".
  WriterLanes(std::size_t n, std::string name);
  ~WriterLanes();
  WriterLanes(const WriterLanes&) = delete;
  WriterLanes& operator=(const WriterLanes&) = delete;

  // The lane for the next viewer's writer.
  boost::asio::any_io_executor next();
  std::size_t size() const { return lanes_.size(); }
  // The threads' CPU time so far, in seconds.
  double cpu_seconds() const;

  // Ends the lanes: their threads stop and are joined. What is still queued
  // never runs; it is destroyed with the lanes. Idempotent.
  void stop();

 private:
  struct Lane;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tavro::rtc::video_out
