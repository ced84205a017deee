// Child processes started from an argument vector, never through a shell
// line, so no path or text can change what runs.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace tavro::process {

// Runs argv[0] (a full path) and waits: its exit status (128 + signal when
// killed), or the error text of a failed start.
std::expected<int, std::string> run(const std::vector<std::string>& argv);

// The same, collecting the standard output; refused past `max` bytes.
struct Output {
  int status = 0;
  std::string out;
};
std::expected<Output, std::string> run_output(const std::vector<std::string>& argv, std::size_t max);

// Starts argv[0] in a process group of its own and does not wait for it.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// The names of this process's threads other than the calling one.
std::vector<std::string> other_thread_names();

}  // namespace tavro::process
