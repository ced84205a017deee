// For tests: this process's threads as the kernel shows them, and a bounded
// wait for what it shows to settle.
//
// The kernel's figures lag behind the threads' own code. join() returns once
// the thread has cleared its id, which the kernel does on the way out,
// before it reaps the thread; until then the thread still counts in
// /proc/self/status and keeps its /proc/self/task entry, and a busy machine
// can keep it there for a while. The other way round, a thread names itself
// only once it runs. So a test compares such a figure with what it expects
// only after settled() waited for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace tavro::base::testing {

// This process's threads: kernel id and name.
inline std::map<pid_t, std::string> threads_now() {
  std::map<pid_t, std::string> threads;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name;
    std::getline(std::ifstream(it->path() / "comm"), name);
    threads.emplace(static_cast<pid_t>(std::stol(it->path().filename().string())), name);
  }
  return threads;
}

// The threads of this process that are not in `before` (an earlier
// threads_now()). Threads of `before` that ended meanwhile do not
// count, so a thread of an earlier test still being reaped when `before`
// was taken changes nothing.
inline std::map<pid_t, std::string> threads_since(const std::map<pid_t, std::string>& before) {
  auto now = threads_now();
  std::erase_if(now, [&](const auto& t) { return before.contains(t.first); });
  return now;
}

// How many threads of this process carry `name`, as cut to the kernel's 15
// bytes.
inline std::size_t threads_named(std::string_view name) {
  name = name.substr(0, 15);
  std::size_t n = 0;
  for (const auto& [tid, comm] : threads_now()) n += comm == name;
  return n;
}

// Reads `figure` until it equals `expected` or `limit` has passed; returns
// the last reading, for the test to compare with `expected`.
template <class Figure, class T>
auto settled(Figure figure, const T& expected, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto value = figure();
  while (!(value == expected) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    value = figure();
  }
  return value;
}

}  // namespace tavro::base::testing
