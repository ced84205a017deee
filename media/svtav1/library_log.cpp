#include "media/svtav1/library_log.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/log.h"

namespace tavro::media::svtav1 {

namespace {

constexpr const char* kTarget = "tavro_media::svtav1::ffi";

// The terminal the library writes to and the thread that reads it, for the
// rest of the process: the library keeps its log file open until then.
class LibraryLog {
 public:
  static std::unique_ptr<LibraryLog> open() {
    std::unique_ptr<LibraryLog> l(new LibraryLog);
    l->master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (l->master_ < 0 || grantpt(l->master_) != 0 || unlockpt(l->master_) != 0) return nullptr;
    std::array<char, 128> name{};
    if (ptsname_r(l->master_, name.data(), name.size()) != 0) return nullptr;
    // Held open so that the terminal stays up whatever the library does with
    // its own descriptor; raw, so that lines come through untouched.
    l->slave_ = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (l->slave_ < 0) return nullptr;
    termios t{};
    if (tcgetattr(l->slave_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(l->slave_, TCSANOW, &t);
    }
    l->wake_ = eventfd(0, EFD_CLOEXEC);
    if (l->wake_ < 0) return nullptr;
    l->path_ = name.data();
    l->reader_ = std::jthread([p = l.get()] { p->read_lines(); });
    return l;
  }
  ~LibraryLog() {
    if (reader_.joinable()) {
      const std::uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
      reader_.join();
    }
    for (int fd : {master_, slave_, wake_})
      if (fd >= 0) close(fd);
  }
  const std::string& path() const { return path_; }

 private:
  LibraryLog() = default;

  void read_lines() {
    std::string pending;
    std::array<char, 4096> buf;
    for (;;) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const ssize_t n = read(master_, buf.data(), buf.size());
      if (n <= 0) return;
      pending.append(buf.data(), static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        log_library_line(std::string_view(pending).substr(0, nl));
    }
  }

  int master_ = -1, slave_ = -1, wake_ = -1;
  std::string path_;
  std::jthread reader_;  // last: it reads the members above
};

}  // namespace

void log_library_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) return;
  if (line.starts_with("Svt[warn]")) {
    // The library repeats the same notes about its settings for every
    // instance: each is worth a warning once.
    static std::mutex mu;
    static std::set<std::string, std::less<>> seen;
    bool first;
    {
      std::lock_guard lock(mu);
      first = seen.emplace(line).second;
    }
    if (first) {
      TLOG_WARN(kTarget, "{}", line);
    } else {
      TLOG_DEBUG(kTarget, "{}", line);
    }
  } else if (line.starts_with("Svt[error]") || line.starts_with("Svt[fatal]")) {
    TLOG_ERROR(kTarget, "{}", line);
  } else {
    TLOG_DEBUG(kTarget, "{}", line);
  }
}

void route_library_log() {
  if (getenv("SVT_LOG_FILE")) return;
  static const std::unique_ptr<LibraryLog> log = LibraryLog::open();
  if (!log) return;
  setenv("SVT_LOG_FILE", log->path().c_str(), 0);
}

}  // namespace tavro::media::svtav1
