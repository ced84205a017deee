#include "app/open_url.h"

#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "base/log.h"

extern char** environ;

namespace tavro {

bool open_url(const std::string& target) {
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
    TLOG_DEBUG("tavro::ui", "open {}: xdg-open could not be started", target);
    return false;
  }
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace tavro
