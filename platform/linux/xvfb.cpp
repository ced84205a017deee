/*
 * Launches Xvfb as a child process and learns its display number through a pipe, which also
 * signals that the server is up. The object returned owns the process: its destructor asks the
 * server to end, forces it if needed, and reaps it. Failures give a null pointer and, if wanted, a
 * reason.
 */
#include "platform/linux/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

extern char** environ;

namespace tavro::platform::linux_backend {

std::unique_ptr<XvfbServer> XvfbServer::start(int width, int height, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return std::unique_ptr<XvfbServer>();
  };
  int fds[2];
  // Both ends close on exec, so the child keeps only the copy made as descriptor 3, which dup2
  // leaves open.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  // The child writes its display number on fds[1], which must survive exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  }
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                                   "+extension", "RANDR"};
  std::vector<char*> argv;
  // These pointers refer into `args`, which must stay unchanged until the spawn call returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (devnull >= 0) close(devnull);
  // With the parent's write end closed, a child that dies early ends the read at once instead of
  // using up the whole wait.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return fail(std::string("cannot run Xvfb: ") + std::strerror(rc));
  }
  // From here the child has an owner, so the failure return below also stops and reaps it.
  std::unique_ptr<XvfbServer> server(new XvfbServer());
  server->pid_ = pid;

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Recomputed on each pass against one deadline, so output arriving in pieces cannot extend the
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[16];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) return fail("Xvfb did not report a display number");
  server->display_ = ":" + number;
  return server;
}

XvfbServer::~XvfbServer() {
  // The guard matters: kill with pid -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Allows 100 * 20 ms, about 2 s, for an orderly exit before SIGKILL. The final wait blocks so
  // that no zombie is left.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    usleep(20'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

}  // namespace tavro::platform::linux_backend
