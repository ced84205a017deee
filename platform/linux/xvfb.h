// A private X server for tests and benchmarks: starts Xvfb on a display
// number it picks itself (-displayfd), and stops it when released.
//
//   auto x = XvfbServer::start(640, 480);     // nullptr when Xvfb cannot run
//   setenv("DISPLAY", x->display().c_str(), 1);
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace tavro::platform::linux_backend {

class XvfbServer {
 public:
  // Waits at most 10 s for the server to come up. *error says why it did not.
  static std::unique_ptr<XvfbServer> start(int width, int height, std::string* error = nullptr);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  XvfbServer() = default;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tavro::platform::linux_backend
