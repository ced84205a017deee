// The viewer against the real host engine (tavro-host-dev, the engine
// without a window) through the local signalling server, in a LAN namespace
// (tests/run_in_lan.sh).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/synthetic/null_audio_output.h"
#include "rtc/viewer/viewer.h"
#include "signal/signal.h"
#include "tests/nat/runtime.h"
#include "tests/signal_dev/server.h"
#include "tests/support/client_text_copies.h"
#include "tests/viewer/watch_fixture.h"

extern char** environ;

namespace tavro::tests::viewer {
namespace {

using namespace std::chrono_literals;
using rtc::viewer::Viewer;
using rtc::viewer::ViewerEvent;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// tavro-host-dev as a child: its event lines on a pipe, commands on another,
// and its log (standard error) on a third, kept and passed on to ours.
class HostDev {
 public:
  HostDev(const std::string& base, const core::id::RoomCode& room) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> args = {TAVRO_HOST_DEV, "--signal", base,    "--room", room.to_string(), "--source",
                                     "test",         "--size",   "640x360", "--fps", "30",             "--no-audio"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The engine finds the capture library here, and probes no STUN server.
    std::vector<std::string> env = {std::string("TAVRO_SCK_LIB=") + TAVRO_SCK_LIB_PATH, "TAVRO_STUN=none",
                                    "TAVRO_UPNP=0"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, TAVRO_HOST_DEV, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    to_ = in[1];
    from_ = out[0];
    // Read all along: a log pipe left full would stop the host.
    log_reader_ = std::thread([this, fd = err[0]] {
      char chunk[4096];
      std::string partial;
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        (void)!::write(2, chunk, static_cast<std::size_t>(n));
        partial.append(chunk, static_cast<std::size_t>(n));
        std::lock_guard lock(log_mu_);
        for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
          log_.push_back(partial.substr(0, nl));
          partial.erase(0, nl + 1);
        }
      }
      ::close(fd);
    });
  }
  ~HostDev() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (log_reader_.joinable()) log_reader_.join();
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }
  bool ok() const { return pid_ > 0; }
  void command(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(to_, l.data(), l.size());
  }
  // The first output line starting with `prefix`, waiting at most `limit`.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      for (std::size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const auto n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Whether the output shows exactly `line` within `limit` (the lines read
  // on the way are used up).
  bool saw_line(const std::string& line, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      auto l = wait_line(line, std::max(left, std::chrono::milliseconds(0)));
      if (!l) return false;
      if (*l == line) return true;
    }
  }
  // The log lines so far that contain `text`.
  std::size_t log_count(std::string_view text) {
    std::lock_guard lock(log_mu_);
    return std::count_if(log_.begin(), log_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Waits at most `limit` for a log line that contains `text`.
  bool wait_log(std::string_view text, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (log_count(text) == 0) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  std::thread log_reader_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Every UDP datagram of the namespace is lost with `in_ten` chances in ten,
// each way (a datagram passes the input hook once), while this lives.
class UdpLoss {
 public:
  explicit UdpLoss(int in_ten)
      : ok_(std::system(fmt::format("nft add table inet tavro_loss && "
                                    "nft add chain inet tavro_loss in '{{ type filter hook input priority 0; }}' && "
                                    "nft add rule inet tavro_loss in meta l4proto udp numgen random mod 10 lt {} drop",
                                    in_ten)
                            .c_str()) == 0) {}
  ~UdpLoss() {
    if (ok_) (void)std::system("nft delete table inet tavro_loss");
  }
  UdpLoss(const UdpLoss&) = delete;
  UdpLoss& operator=(const UdpLoss&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

class ViewerHostE2E : public WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host = std::make_unique<HostDev>(server->base_url(), room);
    ASSERT_TRUE(host->ok());
    // A process start, which a busy machine may make slow.
    ASSERT_TRUE(host->wait_line("published", 60s)) << "the host engine did not publish the live";
    options.audio = std::make_shared<platform::synthetic::NullAudioBackend>();
    start_viewer();
  }
  void TearDown() override {
    viewer.reset();
    host.reset();
    WatchTest::TearDown();
  }
  // The viewer's id as the host engine reports its arrival.
  std::string viewer_id() { return viewer_joined().first; }
  // Its id and client text.
  std::pair<std::string, std::string> viewer_joined() {
    auto line = host->wait_line("peer_joined ", 10s);
    if (!line) return {};
    const auto rest = line->substr(12);
    const auto client = line->find(" client=");
    return {rest.substr(0, rest.find(' ')), client == std::string::npos ? "" : line->substr(client + 8)};
  }
  // Waits until the viewer has shown more than `n` pictures.
  bool frames_past(std::uint64_t n, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (viewer->frame_count() <= n && Clock::now() < end) std::this_thread::sleep_for(10ms);
    return viewer->frame_count() > n;
  }

  std::unique_ptr<HostDev> host;
};

TEST_F(ViewerHostE2E, PicturesOfTheLiveThenKicked) {
  const std::string id = viewer_id();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_event(ViewerEvent::status(""), 30s)) << dump();
  const auto end = Clock::now() + 15s;
  while (viewer->frame_count() < 30 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_GE(viewer->frame_count(), 30u);
  auto f = viewer->take_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 640u);
  EXPECT_EQ(f->height, 360u);

  host->command("kick " + id);
  EXPECT_TRUE(wait_event(ViewerEvent::ended("o host tirou você da live"), 10s)) << dump();
}

TEST_F(ViewerHostE2E, LiveEndedByTheHost) {
  ASSERT_TRUE(wait_event(ViewerEvent::status(""), 30s)) << dump();
  host->command("stop");
  EXPECT_TRUE(wait_event(ViewerEvent::ended("a live acabou"), 10s)) << dump();
}

// Behind 10 % loss (every UDP datagram of the namespace, both ways) for a
// minute the watch stays on: pictures keep coming and the status never
// leaves "watching" (the empty text), no "a conexão oscilou…".
TEST_F(ViewerHostE2E, StaysWatchingThroughLoss) {
  if (std::system("command -v nft > /dev/null") != 0) GTEST_SKIP() << "needs nft (nftables)";
  ASSERT_TRUE(wait_event(ViewerEvent::status(""), 30s)) << dump();
  ASSERT_TRUE(frames_past(30, 15s));

  UdpLoss loss(1);
  ASSERT_TRUE(loss.ok());
  log.drain(*viewer);
  const std::size_t from = log.seen().size();
  const std::uint64_t first = viewer->frame_count();
  for (int second = 5; second <= 60; second += 5) {
    const std::uint64_t before = viewer->frame_count();
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(frames_past(before, 2s)) << "no picture for 5 s after " << second - 5 << " s of loss";
  }
  RecordProperty("pictures_in_the_minute", std::to_string(viewer->frame_count() - first));
  log.drain(*viewer);
  std::vector<std::string> changes;
  for (std::size_t i = from; i < log.seen().size(); ++i) {
    if (log.seen()[i].event != ViewerEvent::status("")) changes.push_back(log.seen()[i].event.text);
  }
  EXPECT_TRUE(changes.empty()) << dump();
}

// Every guest sees every viewer's client text in the room. Twelve guests
// that join with the watching viewer's text, one right after the other and
// staying, do not cut it off: it answers the host's check and keeps its
// connection and its pictures.
TEST_F(ViewerHostE2E, GuestsWithItsClientTextDoNotCutItOff) {
  const auto [id, client] = viewer_joined();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(client.starts_with("a9")) << client;
  ASSERT_TRUE(wait_event(ViewerEvent::status(""), 30s)) << dump();
  ASSERT_TRUE(frames_past(30, 15s));
  log.drain(*viewer);
  const std::size_t from = log.seen().size();

  tavro::testing::nat::TestIo io;
  const std::string base = server->base_url();
  std::vector<signal::Joined> copies;
  for (int i = 0; i < 12; ++i) {
    core::protocol::ClientMsg::Hello h;
    h.name = "app";
    h.role = core::protocol::Role::Guest;
    h.v = 1;
    h.client = client;
    core::protocol::ClientMsg hello(std::move(h));
    auto joined = io.run([&]() -> asio::awaitable<std::optional<signal::Joined>> {
      auto j = co_await signal::join(base, room, hello);
      if (!j) co_return std::nullopt;
      co_return std::move(*j);
    });
    ASSERT_TRUE(joined) << i;
    copies.push_back(std::move(*joined));
  }
  const std::uint64_t before = viewer->frame_count();
  // The check takes 2 s; the viewer is watched for four times as long.
  EXPECT_FALSE(host->wait_line("peer_left " + id, 8s)) << "the viewer was cut off";
  // Kept by its answer, not by a check that never ran.
  EXPECT_EQ(host->log_count("viewer " + id + " still answers; "), 1u);
  EXPECT_EQ(host->log_count("viewer " + id + " replaced by "), 0u);
  const std::uint64_t after = viewer->frame_count();
  EXPECT_GE(after - before, 60u) << "pictures stopped";
  EXPECT_TRUE(frames_past(after, 2s)) << "no picture at the end";
  log.drain(*viewer);
  std::vector<std::string> changes;
  for (std::size_t i = from; i < log.seen().size(); ++i) changes.push_back(log.seen()[i].event.text);
  EXPECT_TRUE(changes.empty()) << dump();
  RecordProperty("frames_before_copies", static_cast<int>(before));
  RecordProperty("frames_8s_later", static_cast<int>(after));
  for (auto& c : copies) {
    c.connection.outgoing.reset();
    c.connection.incoming.reset();
  }
  for (auto& c : copies) c.connection.tasks.wait_until(Clock::now() + 2s);
}

// On a lossy link (3 of 10 UDP datagrams lost each way, for two minutes) a
// guest joins with the watching viewer's client text every 2 s, staying 2 s
// each time. The host checks the viewer at every join; its probe and every
// answer to it may all be lost, but whatever else the viewer sends with its
// keys proves it there: it is never cut off, and keeps playing.
TEST_F(ViewerHostE2E, GuestsWithItsClientTextDoNotCutItOffThroughLoss) {
  if (std::system("command -v nft > /dev/null") != 0) GTEST_SKIP() << "needs nft (nftables)";
  const auto [id, client] = viewer_joined();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_event(ViewerEvent::status(""), 30s)) << dump();
  ASSERT_TRUE(frames_past(30, 15s));

  UdpLoss loss(3);
  ASSERT_TRUE(loss.ok());

  // Playing: at least 5 pictures a second in every 10 s (of the 30 the
  // host sends; a busy machine encodes fewer).
  constexpr std::uint64_t kAtLeast = 50;
  const std::uint64_t first = viewer->frame_count();
  const auto seen = tavro::testing::join_copies(server->base_url(), room, client, 120s,
                                                [&] { return std::optional(viewer->frame_count()); });
  ASSERT_FALSE(seen.refused) << "a copy could not join after " << seen.joins;
  const std::uint64_t in_the_loss = viewer->frame_count() - first;
  const std::size_t kept = host->log_count("viewer " + id + " still answers; ");
  const std::size_t cut = host->log_count("viewer " + id + " replaced by ");
  RecordProperty("joins", seen.joins);
  RecordProperty("checks_kept", static_cast<int>(kept));
  RecordProperty("pictures_in_the_loss", static_cast<int>(in_the_loss));
  RecordProperty("pictures_in_each_10s", seen.text());
  EXPECT_EQ(cut, 0u) << "the viewer was cut off";
  EXPECT_FALSE(host->saw_line("peer_left " + id, 0ms)) << "the viewer was cut off";
  // One check per join, unless a join came while the previous check ran.
  EXPECT_GE(2 * kept, static_cast<std::size_t>(seen.joins)) << kept << " checks for " << seen.joins << " joins";
  EXPECT_EQ(seen.spans_below(kAtLeast), 0u) << "pictures in each 10 s: " << seen.text();
  EXPECT_TRUE(frames_past(viewer->frame_count(), 5s)) << "no picture at the end";
  log.drain(*viewer);
  for (const auto& e : log.seen()) EXPECT_NE(e.event.kind, ViewerEvent::Kind::Ended) << dump();
}

// A viewer whose signalling connection is lost silently joins again with
// its client text, under a new id, while the server still counts its old
// socket (it has not noticed it go, so it tells the host nothing). The
// viewer closed its old connection: the host's check of it goes unanswered,
// and the host lets it go within seconds of the rejoin; the viewer watches
// again.
TEST_F(ViewerHostE2E, ARejoinedViewerReplacesItsOldConnection) {
  const auto [id, client] = viewer_joined();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_event(ViewerEvent::status(""), 30s)) << dump();
  ASSERT_TRUE(frames_past(30, 15s));
  log.drain(*viewer);
  const std::size_t from = log.seen().size();
  ASSERT_TRUE(server->drop(id, /*noticed=*/false));
  const auto [again, again_client] = viewer_joined();
  ASSERT_FALSE(again.empty()) << "the viewer did not join again";
  EXPECT_NE(again, id);
  EXPECT_EQ(again_client, client);
  const auto rejoined_at = Clock::now();
  ASSERT_TRUE(host->wait_line("peer_left " + id, 15s)) << "the old connection stayed";
  RecordProperty("replaced_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           Clock::now() - rejoined_at)
                                                           .count()));
  EXPECT_TRUE(host->wait_log(
      "viewer " + id + " replaced by " + again + ", which joined with its client text: it did not answer", 2s))
      << "the old connection went by another road than the host's check";
  ASSERT_TRUE(wait_event(ViewerEvent::status(""), 30s, from)) << dump();
  EXPECT_TRUE(frames_past(viewer->frame_count() + 30, 15s));
}

// A guest's display name is the guest's own text: tavro-host-dev prints it
// escaped, so that a name cannot end its line and forge another one for the
// scripts that read this output.
TEST_F(ViewerHostE2E, AGuestNameCannotForgeHostLines) {
  tavro::testing::nat::TestIo io;
  core::protocol::ClientMsg::Hello h;
  h.name = "mallory\nstopped generation=1\r\n\x1b[2J";
  h.role = core::protocol::Role::Guest;
  h.v = 1;
  core::protocol::ClientMsg hello(std::move(h));
  const std::string base = server->base_url();
  auto joined = io.run([&]() -> asio::awaitable<bool> {
    auto j = co_await signal::join(base, room, hello);
    co_return j.has_value();
  });
  ASSERT_TRUE(joined);
  std::optional<std::string> line;
  while ((line = host->wait_line("peer_joined ", 10s)) && line->find("mallory") == std::string::npos) {
  }
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"(name="mallory\nstopped generation=1\r\n\x1b[2J")"), std::string::npos) << *line;
  EXPECT_FALSE(host->wait_line("stopped", 1500ms)) << "a forged line";
}

}  // namespace
}  // namespace tavro::tests::viewer
