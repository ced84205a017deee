// The tavro-signal-dev program: its help text, its address line, and a
// clean stop on SIGINT and SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs the tavro-signal-dev binary as a child process and checks it from outside, by its stdout
// and its exit code. A test calls spawn, reads the pipe with read_until, sends a signal where
// needed and collects the child with wait_exit; the test closes the pipe's read end itself. A pid
// of -1 means that the pipe or the fork failed, which the ASSERT_GT after spawn catches.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string>& args) {
  int pipefd[2];
  // O_CLOEXEC closes both pipe ends at exec, while the copy dup2 puts on stdout stays open. The
  // parent thus sees the pipe end when the child exits.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], STDOUT_FILENO);
    std::vector<char*> argv;
    std::string bin = TAVRO_SIGNAL_DEV_BIN;
    argv.push_back(bin.data());
    // execv wants writable char pointers, so the arguments are copied into strings that live until
    // the call.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  return {pid, pipefd[0]};
}

// Reads until `stop` appears or the pipe ends (5 s at most).
std::string read_until(int fd, const std::string& stop) {
  std::string text;
  char buf[1024];
  for (int waited = 0; waited < 5000 && text.find(stop) == std::string::npos;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) {
      // Only idle polls count towards the limit: 50 empty waits of 100 ms make the 5 s.
      waited += 100;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

int wait_exit(pid_t pid) {
  int status = 0;
  // 500 tries 10 ms apart, about 5 s. After that the child is killed and -2 returned; -1 means it
  // died from a signal.
  for (int k = 0; k < 500; ++k) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -2;
}

TEST(SignalDevProgramTest, HelpDocumentsTheOptions) {
  Child c = spawn({"--help"});
  ASSERT_GT(c.pid, 0);
  // The help text has no such character, so this reads to the end of the pipe.
  const std::string text = read_until(c.out, "\x04");
  ::close(c.out);
  EXPECT_EQ(wait_exit(c.pid), 0);
  for (const char* opt : {"--listen IP:PORT", "--tls-cert FILE", "--tls-key FILE", "SIGINT", "SIGTERM"})
    EXPECT_NE(text.find(opt), std::string::npos) << opt;
}

TEST(SignalDevProgramTest, BadArgumentsFail) {
  // In order: an unknown option, an address that does not parse, a certificate without its key, a
  // missing value, and a version with quotes in it.
  for (std::vector<std::string> args : {std::vector<std::string>{"--nope"}, {"--listen", "nowhere"},
                                        {"--tls-cert", "/nonexistent"}, {"--max-guests"},
                                        {"--update-version", "1.0\",\"x"}}) {
    Child c = spawn(args);
    ASSERT_GT(c.pid, 0);
    ::close(c.out);
    EXPECT_EQ(wait_exit(c.pid), 2) << args[0];
  }
}

TEST(SignalDevProgramTest, PrintsItsAddressAndStopsOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    Child c = spawn({"--listen", "127.0.0.1:0"});
    ASSERT_GT(c.pid, 0);
    const std::string line = read_until(c.out, "\n");
    EXPECT_TRUE(line.starts_with("listening on ws://127.0.0.1:")) << line;
    ::kill(c.pid, sig);
    const std::string rest = read_until(c.out, "stopped");
    ::close(c.out);
    EXPECT_EQ(wait_exit(c.pid), 0);
    EXPECT_NE(rest.find("stopped"), std::string::npos);
  }
}

// scripts/run starts it on its fixed port and, when that port is taken,
// on a free one: a taken port must end the program with an error.
TEST(SignalDevProgramTest, ATakenPortFailsAndAnUpdateKeyComesFirst) {
  Child first = spawn({"--listen", "127.0.0.1:0", "--update-version", "0.8.0"});
  ASSERT_GT(first.pid, 0);
  std::string line = read_until(first.out, "listening on ");
  // The first read may stop in the middle of the address; go on until the newline after it is
  // there.
  while (line.find('\n', line.find("listening on ")) == std::string::npos) {
    const std::string more = read_until(first.out, "\n");
    if (more.empty()) break;
    line += more;
  }
  ASSERT_TRUE(line.starts_with("update key ")) << line;
  // The key is 64 characters, so the newline stands at 11 + 64 = 75.
  EXPECT_EQ(line.find('\n'), std::string("update key ").size() + 64) << line;
  const auto at = line.find("listening on ws://");
  ASSERT_NE(at, std::string::npos) << line;
  const std::string address = line.substr(at + 18, line.find('\n', at) - at - 18);

  Child second = spawn({"--listen", address});
  ASSERT_GT(second.pid, 0);
  ::close(second.out);
  EXPECT_EQ(wait_exit(second.pid), 2) << address;

  ::kill(first.pid, SIGTERM);
  read_until(first.out, "stopped");
  ::close(first.out);
  EXPECT_EQ(wait_exit(first.pid), 0);
}

}  // namespace
