/*
 * Locates the program's folders and reads and writes whole files with direct system calls.
 * write_file_atomic builds on write_new_file for its temporary file and on random_hex for that
 * file's name. Failures come back as return values, except in random_hex, which aborts.
 */
#include "app/paths.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/hex.h"

namespace tavro::paths {

namespace {

std::optional<std::filesystem::path> xdg(const char* variable, const char* fallback) {
  // With XDG_CACHE_HOME set to "cache" and HOME to "/home/u", the result is
  // "/home/u/.cache/tavro".
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::filesystem::path(v) / "tavro";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / fallback / "tavro";
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero return sets no errno, so one is supplied for the caller's error text.
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> cache_dir() { return xdg("XDG_CACHE_HOME", ".cache"); }
std::optional<std::filesystem::path> state_dir() { return xdg("XDG_STATE_HOME", ".local/state"); }

std::string random_hex(std::size_t n) {
  std::string raw(n, '\0');
  for (std::size_t got = 0; got < n;) {
    ssize_t r = ::getrandom(raw.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) std::abort();  // the kernel's random source never fails once seeded
    got += static_cast<std::size_t>(r);
  }
  return hex::encode(raw);
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                unsigned mode, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // The umask can trim the mode given to open but not this one. The steps stop at the first
  // failure, leaving its errno for the next line.
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, bytes) && (!sync || ::fsync(fd) == 0);
  std::string error = ok ? "" : std::strerror(errno);
  // close can report a delayed write error, which counts only if no earlier step failed.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  if (ok) return {};
  ::unlink(path.c_str());
  return std::unexpected(error);
}

bool write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  auto temp = path;
  // Staying in the same folder keeps the rename within one filesystem; 8 random bytes add 16
  // digits.
  temp += ".tmp-" + random_hex(8);
  // The data is synced before the rename, so a crash should not leave the final name on unwritten
  // contents.
  if (!write_new_file(temp, bytes, mode, true)) return false;
  if (::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An oversized file is refused, not cut short: with max_bytes 10000, reads of 8192 and 1809
    // bytes total 10001 and give nullopt.
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tavro::paths
