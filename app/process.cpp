/*
 * Starts child processes with posix_spawn, waits for them where the caller wants the result, and
 * lists this process's other threads from /proc. The waiting calls go through spawn and then
 * wait_for, which reaps the child; run_output reads a pipe to its end in between. Failed system
 * calls come back as error text.
 */
#include "app/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace tavro::process {

namespace {

// Borrows the strings' buffers, so the vector must outlive it unchanged. The closing null pointer
// marks the end of the list for posix_spawn.
struct Argv {
  explicit Argv(const std::vector<std::string>& argv) {
    for (const auto& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
                                        const posix_spawnattr_t* attr) {
  if (argv.empty()) return std::unexpected("no program");
  Argv args(argv);
  pid_t pid;
  // posix_spawn returns the error number instead of setting errno, and does not search PATH. The
  // child gets this process's environment.
  int rc = posix_spawn(&pid, args.ptrs[0], actions, attr, args.ptrs.data(), environ);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return pid;
}

std::expected<int, std::string> wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  // A child killed by signal 9 gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::expected<int, std::string> run(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, nullptr, nullptr);
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

std::expected<Output, std::string> run_output(const std::vector<std::string>& argv, std::size_t max) {
  int fds[2];
  // Both ends close by themselves when the child starts its program; the copy made on its standard
  // output does not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  auto pid = spawn(argv, &actions, nullptr);
  // The parent's write end is closed next: while it stays open, the read loop would never see the
  // end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  Output result;
  bool too_long = false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the limit the loop goes on reading but keeps nothing, so the child is not blocked on a
    // full pipe and can finish. With max 10000, 8192 bytes followed by 3000 make 11192 and are
    // refused; exactly 10000 pass.
    too_long = too_long || result.out.size() + static_cast<std::size_t>(n) > max;
    if (!too_long) result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  auto status = wait_for(*pid);
  if (!status) return std::unexpected(status.error());
  if (too_long) return std::unexpected("output too long");
  result.status = *status;
  return result;
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered after the child's own pid, so signals sent to this
  // process's group do not reach it.
  posix_spawnattr_setpgroup(&attr, 0);
  auto pid = spawn(argv, nullptr, &attr);
  posix_spawnattr_destroy(&attr);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

std::vector<std::string> other_thread_names() {
  // The entries of /proc/self/task are named by thread id, which is why the caller is recognised
  // by gettid and not by the process id.
  const std::string self = std::to_string(::gettid());
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == self) continue;
    std::string name;
    std::ifstream(it->path() / "comm") >> name;
    names.push_back(name);
  }
  return names;
}

}  // namespace tavro::process
