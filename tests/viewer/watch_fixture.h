// What the viewer's end-to-end tests share: the viewer's events as the
// watch window gets them (drained without blocking, stamped when drained
// and with the last moment the queue was seen empty before them, waited
// for with a time limit) and a fixture with the local signalling
// server, a room and the viewer, which checks that every thread of the
// viewer has ended by the time its handle's release returns.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/viewer/viewer.h"
#include "tests/signal_dev/server.h"

namespace tavro::tests::viewer {

class EventLog {
 public:
  using Clock = std::chrono::steady_clock;
  struct Seen {
    rtc::viewer::ViewerEvent event;
    Clock::time_point at;     // taken: the event came before
    Clock::time_point after;  // the queue was last seen empty: the event came after
  };

  void drain(rtc::viewer::Viewer& v) {
    for (;;) {
      const auto looked = Clock::now();
      auto e = v.try_event();
      if (!e) {
        empty_at_ = looked;
        return;
      }
      seen_.push_back({std::move(*e), Clock::now(), empty_at_});
    }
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
  Clock::time_point empty_at_{};
};

// Every UDP datagram this namespace receives is dropped while it lives
// (nftables): the connections of the test go quiet both ways and come back
// once it is released. ok() is false where nftables cannot be used.
class UdpOutage {
 public:
  UdpOutage() {
    ok_ = std::system("command -v nft > /dev/null") == 0 &&
          std::system("nft add table inet tavro_outage && "
                      "nft add chain inet tavro_outage in '{ type filter hook input priority 0; }' && "
                      "nft add rule inet tavro_outage in meta l4proto udp drop") == 0;
  }
  ~UdpOutage() { (void)std::system("nft delete table inet tavro_outage 2> /dev/null"); }
  UdpOutage(const UdpOutage&) = delete;
  UdpOutage& operator=(const UdpOutage&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Needs the LAN namespace of tests/run_in_lan.sh: the viewer offers no
// loopback candidates.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
    auto s = signal_dev::Server::start({});
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    room = core::id::RoomCode::generate();
  }
  void TearDown() override {
    viewer.reset();
    EXPECT_TRUE(rtc::viewer::wait_threads_idle(std::chrono::milliseconds(0)));
  }

  void start_viewer() { viewer.emplace(rtc::viewer::Viewer::start(server->base_url(), room, std::nullopt, options)); }
  bool wait_event(const rtc::viewer::ViewerEvent& want, std::chrono::milliseconds limit, std::size_t from = 0) {
    return log.wait_for(*viewer, want, limit, from);
  }
  std::string dump() {
    log.drain(*viewer);
    return log.dump();
  }
  std::vector<std::string> statuses() {
    log.drain(*viewer);
    return log.statuses();
  }

  std::unique_ptr<signal_dev::Server> server;
  core::id::RoomCode room;
  rtc::viewer::WatchOptions options;
  std::optional<rtc::viewer::Viewer> viewer;
  EventLog log;
};

}  // namespace tavro::tests::viewer
