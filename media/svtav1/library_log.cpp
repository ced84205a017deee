#include "media/svtav1/library_log.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"

namespace tavro::media::svtav1 {

namespace {

constexpr const char* kTarget = "tavro_media::svtav1::ffi";

// The terminal the library writes to, for the rest of the process (the
// library keeps its log file open until then), and the thread that reads it
// while encoders hold it.
class LibraryLog {
 public:
  // Never released: the library may write to the terminal until the end.
  static LibraryLog* open() {
    auto* l = new LibraryLog;
    if (l->init()) return l;
    for (int fd : {l->master_, l->slave_, l->wake_})
      if (fd >= 0) close(fd);
    delete l;
    return nullptr;
  }

  const std::string& path() const { return path_; }

  void hold() {
    std::lock_guard lock(mu_);
    if (holders_++ == 0) reader_ = std::jthread([this] { read_lines(); });
  }
  void release() {
    std::lock_guard lock(mu_);
    if (--holders_ > 0) return;
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    reader_.join();
    std::uint64_t taken;
    (void)!read(wake_, &taken, sizeof taken);
  }

 private:
  LibraryLog() = default;

  bool init() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
    std::array<char, 128> name{};
    if (ptsname_r(master_, name.data(), name.size()) != 0) return false;
    // Held open so that the terminal stays up whatever the library does with
    // its own descriptor; raw, so that lines come through untouched.
    slave_ = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return false;
    termios t{};
    if (tcgetattr(slave_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(slave_, TCSANOW, &t);
    }
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) return false;
    path_ = name.data();
    return true;
  }

  // Lines until woken; then what the library has written so far, and out.
  void read_lines() {
    std::array<char, 4096> buf;
    for (bool stopping = false;;) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, stopping ? 0 : -1) < 0) continue;
      stopping = stopping || fds[1].revents;
      if (!(fds[0].revents & POLLIN)) {
        if (stopping) return;
        continue;
      }
      const ssize_t n = read(master_, buf.data(), buf.size());
      if (n <= 0) return;
      pending_.append(buf.data(), static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1))
        log_library_line(std::string_view(pending_).substr(0, nl));
    }
  }

  int master_ = -1, slave_ = -1, wake_ = -1;
  std::string path_;
  std::string pending_;  // a line not finished yet; the reader's
  std::mutex mu_;
  int holders_ = 0;
  std::jthread reader_;
};

LibraryLog* g_log = nullptr;  // set once, before any encoder exists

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
  if (g_log || getenv("SVT_LOG_FILE")) return;
  g_log = LibraryLog::open();
  if (g_log) setenv("SVT_LOG_FILE", g_log->path().c_str(), 0);
}

LibraryLogHold::LibraryLogHold() {
  if (!g_log) return;
  g_log->hold();
  held_ = true;
}

LibraryLogHold::~LibraryLogHold() {
  if (held_) g_log->release();
}

LibraryLogHold& LibraryLogHold::operator=(LibraryLogHold&& o) noexcept {
  if (this != &o) {
    if (held_) g_log->release();
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

}  // namespace tavro::media::svtav1
