// Room links: how they are recognised on the command line, parsed, and
// queued when the desktop hands them to a running process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/id.h"

namespace tavro {

struct WatchLink {
  core::id::RoomCode room;
  // 1 to 64 hexadecimal digits, kept as written.
  std::optional<std::string> resume;

  bool operator==(const WatchLink&) const = default;
};

// "tavro://ABC123", "tavro:abc-123", "https://host/x/ABC123?resume=ff": the
// first path piece that is a room code names the room. Prefixes are
// case-sensitive; query values are not percent-decoded.
std::optional<WatchLink> parse_link(std::string_view text);

// The watch link among the program's arguments (the program path excluded):
// the first candidate that parses. An argument is a candidate when it is at
// least 6 bytes and starts with "tavro:", holds "<web domain>/", or starts
// with "<watch origin>/" - the origin of the configured signalling server,
// whose links the host window shows when it is not the product's own.
std::optional<WatchLink> find_watch_link(const std::vector<std::string>& args, std::string_view web_domain,
                                         std::string_view watch_origin = {});

// Links handed over by the desktop while the process runs; drained whole by
// the host process's link poller.
class LinkQueue {
 public:
  void append(std::vector<std::string> urls);
  std::vector<std::string> take();

 private:
  std::mutex mu_;
  std::vector<std::string> urls_;
};

// The decision of which window a host process opens first: a link that
// arrives within `limit_ms` of start opens a watch window and suppresses the
// host window; otherwise the host window opens when the limit is reached.
// Links that arrive later each open a watch window.
class LinkPoller {
 public:
  static constexpr int kTickMs = 100;
  explicit LinkPoller(int limit_ms) : limit_ms_(limit_ms), decided_(limit_ms == 0) {}

  struct Tick {
    std::vector<WatchLink> links;  // to open as watch windows, in order
    bool open_host = false;
  };
  // One 100 ms tick with the URLs taken from the queue.
  Tick tick(const std::vector<std::string>& urls);

 private:
  int limit_ms_;
  int elapsed_ms_ = 0;
  bool decided_;
};

}  // namespace tavro
