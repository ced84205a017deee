// A viewer's events as the watch window gets them, for tests: drained
// without blocking, stamped when drained, and waited for with a time limit.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rtc/viewer/viewer.h"

namespace tavro::tests::viewer {

class EventLog {
 public:
  using Clock = std::chrono::steady_clock;
  struct Seen {
    rtc::viewer::ViewerEvent event;
    Clock::time_point at;
  };

  void drain(rtc::viewer::Viewer& v) {
    while (auto e = v.try_event()) seen_.push_back({std::move(*e), Clock::now()});
  }
  // Waits for an event equal to `want` among those after the first `from`.
  bool wait_for(rtc::viewer::Viewer& v, const rtc::viewer::ViewerEvent& want, std::chrono::milliseconds limit,
                std::size_t from = 0) {
    const auto end = Clock::now() + limit;
    for (;;) {
      drain(v);
      for (std::size_t i = from; i < seen_.size(); ++i)
        if (seen_[i].event == want) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : seen_)
      if (e.event.kind == rtc::viewer::ViewerEvent::Kind::Status) out.push_back(e.event.text);
    return out;
  }
  // One line per event, for failure messages.
  std::string dump() const {
    std::string out;
    for (const auto& e : seen_)
      out += (e.event.kind == rtc::viewer::ViewerEvent::Kind::Status ? "status \"" : "ended \"") + e.event.text + "\"\n";
    return out;
  }
  const std::vector<Seen>& seen() const { return seen_; }

 private:
  std::vector<Seen> seen_;
};

}  // namespace tavro::tests::viewer
