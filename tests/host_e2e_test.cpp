// A live from end to end without a window: tavro-host-dev hosts it through
// the local signalling server, and headless Chromium watches it on the guest
// page of the watch link, three guests at once (each in a frame of the
// harness page, which passes on the state every guest posts). Runs in the
// LAN namespace of run_in_lan.sh.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/chromium/harness.h"
#include "tests/signal_dev/server.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// tavro-host-dev as a child: its output lines, its standard input.
class HostDev {
 public:
  explicit HostDev(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (const char* log = std::getenv("HOST_DEV_STDERR")) {
        const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) dup2(fd, 2);
      }
      for (auto& e : env) putenv(e.data());
      std::vector<char*> argv;
      std::string bin = TAVRO_HOST_DEV_BIN;
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] {
      std::string buf;
      char chunk[4096];
      for (ssize_t n; (n = read(out_, chunk, sizeof chunk)) > 0;) {
        buf.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
          std::lock_guard l(mu_);
          lines_.push_back(buf.substr(0, nl));
          buf.erase(0, nl + 1);
        }
      }
    });
  }
  ~HostDev() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }

  void command(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(in_, l.data(), l.size());
  }
  // The first line (from `from` on) that starts with `prefix`.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds limit, std::size_t from = 0) {
    const auto end = Clock::now() + limit;
    do {
      {
        std::lock_guard l(mu_);
        for (std::size_t i = from; i < lines_.size(); ++i)
          if (lines_[i].rfind(prefix, 0) == 0) return lines_[i];
      }
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < end);
    return std::nullopt;
  }
  std::size_t line_count() {
    std::lock_guard l(mu_);
    return lines_.size();
  }
  std::string tail(std::size_t n = 60) {
    std::lock_guard l(mu_);
    std::string out;
    for (std::size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i) out += lines_[i] + "\n";
    return out;
  }
  // Waits for the child to end after a stop; its exit status.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -2;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The harness page: opens and closes guest frames on the watch link when
// told, and passes on what each guest posts, tagged with its frame's name.
constexpr const char* kGuests = R"js(
const frames = {};
window.addEventListener('message', (e) => {
  if (!e.data || e.data.type !== 'tavro-guest') return;
  for (const [name, f] of Object.entries(frames)) {
    if (f.contentWindow === e.source) tavro.send(Object.assign({}, e.data, {type: 'status', guest: name}));
  }
});
for (;;) {
  const m = await tavro.recv();
  if (m.type === 'open') {
    const f = document.createElement('iframe');
    f.allow = 'autoplay';
    f.width = 320; f.height = 200;
    f.src = m.url;
    document.body.appendChild(f);
    frames[m.guest] = f;
  } else if (m.type === 'close') {
    const f = frames[m.guest];
    delete frames[m.guest];
    if (f) f.remove();
  }
}
)js";

class Guests {
 public:
  explicit Guests(std::unique_ptr<tests::chromium::ChromiumHarness> h) : h_(std::move(h)) {}
  void open(const std::string& guest, const std::string& url) { h_->send({{"type", "open"}, {"guest", guest}, {"url", url}}); }
  void close(const std::string& guest) {
    h_->send({{"type", "close"}, {"guest", guest}});
    latest_.erase(guest);
  }
  // Reads statuses until `done` holds for the latest one of `guest`.
  template <class Pred>
  std::optional<json> wait(const std::string& guest, Pred done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (auto it = latest_.find(guest); it != latest_.end() && done(it->second)) return it->second;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return std::nullopt;
      auto m = h_->receive("status", std::min<std::chrono::milliseconds>(left, 1000ms));
      if (m) latest_[(*m)["guest"].get<std::string>()] = *m;
    }
  }
  std::string last(const std::string& guest) {
    auto it = latest_.find(guest);
    return it == latest_.end() ? "(no status)" : it->second.dump();
  }
  tests::chromium::ChromiumHarness& harness() { return *h_; }

 private:
  std::unique_ptr<tests::chromium::ChromiumHarness> h_;
  std::map<std::string, json> latest_;
};

struct Live {
  std::unique_ptr<signal_dev::Server> server;
  std::unique_ptr<HostDev> host;
  std::string link;
};

Live start_live(std::vector<std::string> args, std::vector<std::string> env = {}) {
  Live l;
  signal_dev::ServerOptions opt;
  opt.listen = "10.77.0.1:0";
  auto s = signal_dev::Server::start(opt);
  EXPECT_TRUE(s) << s.error().chain();
  if (!s) return l;
  l.server = std::move(*s);
  args.insert(args.begin(), {"--signal", l.server->base_url()});
  env.insert(env.end(), {"TAVRO_UPNP=0", "TAVRO_STUN=none", std::string("TAVRO_SCK_LIB=") + TAVRO_SCK_LIB_PATH,
                         "TAVRO_LOG=info"});
  l.host = std::make_unique<HostDev>(args, env);
  auto watch = l.host->wait_line("watch ", 10s);
  EXPECT_TRUE(watch);
  if (watch) l.link = watch->substr(6);
  return l;
}

bool playing(const json& s) { return s.value("frames", 0) > 45 && s.value("fps", 0.0) >= 20; }

class LanOnly {
 protected:
  static bool lan() { return std::getenv("TAVRO_TEST_LAN") != nullptr; }
};

class HostE2e : public ::testing::TestWithParam<const char*>, LanOnly {
 protected:
  void SetUp() override {
    if (!lan()) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
  }
};

class HostE2eNet : public ::testing::Test, LanOnly {
 protected:
  void SetUp() override {
    if (!lan()) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
  }
};

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// An X server of the test's own; stopped and continued with signals.
class Xvfb {
 public:
  Xvfb() {
    display_ = 60 + static_cast<int>(getpid() % 30);
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const std::string d = ":" + std::to_string(display_);
      execl("/usr/bin/Xvfb", "Xvfb", d.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string sock = "/tmp/.X11-unix/X" + std::to_string(display_);
    for (int i = 0; i < 100 && access(sock.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(50ms);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string display() const { return ":" + std::to_string(display_); }
  void stop() { kill(pid_, SIGSTOP); }
  void resume() { kill(pid_, SIGCONT); }


 private:
  int display_ = 0;
  pid_t pid_ = -1;
};

// Three guests watch; one is kicked, one leaves and comes back, and the end
// of the live ends every watch.
TEST_P(HostE2e, ThreeGuestsWatchALive) {
  Live live = start_live({"--source", "test", "--size", "640x360", "--fps", "30", "--kbps", "2000", "--codec", GetParam()});
  ASSERT_TRUE(live.host && !live.link.empty());
  ASSERT_TRUE(live.host->wait_line("published", 20s)) << live.host->tail();

  auto h = tests::chromium::ChromiumHarness::start(kGuests);
  ASSERT_TRUE(h) << h.error().chain();
  Guests g(std::move(*h));
  for (const char* name : {"a", "b", "c"}) g.open(name, live.link);
  std::map<std::string, std::string> ids;
  for (const char* name : {"a", "b", "c"}) {
    auto s = g.wait(name, playing, 30s);
    ASSERT_TRUE(s) << name << " never played: " << g.last(name) << "\n" << live.host->tail();
    ids[name] = (*s)["peer_id"].get<std::string>();
  }

  // A kicked guest is told so and its watch ends.
  live.host->command("kick " + ids["a"]);
  auto kicked = g.wait("a", [](const json& s) { return s.value("ended", false); }, 10s);
  ASSERT_TRUE(kicked) << g.last("a");
  EXPECT_NE((*kicked)["message"].get<std::string>().find("kicked"), std::string::npos) << kicked->dump();
  EXPECT_TRUE(live.host->wait_line("peer_left " + ids["a"], 10s));

  // A guest that leaves and comes back gets the picture again.
  g.close("b");
  EXPECT_TRUE(live.host->wait_line("peer_left " + ids["b"], 10s)) << live.host->tail();
  g.open("b", live.link);
  auto back = g.wait("b", [&](const json& s) { return s.value("peer_id", "") != ids["b"] && playing(s); }, 30s);
  EXPECT_TRUE(back) << g.last("b") << "\n" << live.host->tail();

  // The one left undisturbed kept playing throughout.
  EXPECT_TRUE(g.wait("c", playing, 5s)) << g.last("c");

  // Stopping the live ends every watch.
  const std::size_t mark = live.host->line_count();
  live.host->command("stop");
  EXPECT_TRUE(live.host->wait_line("stopped", 10s, mark)) << live.host->tail();
  for (const char* name : {"b", "c"}) {
    auto ended = g.wait(name, [](const json& s) { return s.value("ended", false); }, 10s);
    EXPECT_TRUE(ended) << name << ": " << g.last(name);
  }
  EXPECT_EQ(live.host->wait_exit(10s), 0);
}

// One guest's link loses about a tenth of what reaches it: NACK and PLI keep
// its picture going, the ladder acts on it, and the other guest does not
// notice.
TEST_F(HostE2eNet, LossOnOneGuest) {
  if (run("command -v nft > /dev/null") != 0) GTEST_SKIP() << "needs nft (nftables)";
  Live live = start_live({"--source", "test", "--size", "640x360", "--fps", "30", "--kbps", "4000"});
  ASSERT_TRUE(live.host && !live.link.empty());
  ASSERT_TRUE(live.host->wait_line("published", 20s)) << live.host->tail();
  auto h = tests::chromium::ChromiumHarness::start(kGuests);
  ASSERT_TRUE(h) << h.error().chain();
  Guests g(std::move(*h));
  g.open("lossy", live.link);
  g.open("clean", live.link);
  auto lossy = g.wait("lossy", [](const json& s) { return playing(s) && s.value("local_port", 0) > 0; }, 30s);
  ASSERT_TRUE(lossy) << g.last("lossy");
  ASSERT_TRUE(g.wait("clean", playing, 30s)) << g.last("clean");
  const std::string id = (*lossy)["peer_id"].get<std::string>();
  const int port = (*lossy)["local_port"].get<int>();

  const std::size_t mark = live.host->line_count();
  ASSERT_EQ(run("nft add table inet tavro_loss && "
                "nft add chain inet tavro_loss in '{ type filter hook input priority 0; }' && "
                "nft add rule inet tavro_loss in udp dport " + std::to_string(port) +
                " numgen random mod 10 0 drop"), 0);
  const int frames_before = (*lossy)["frames"].get<int>();
  std::this_thread::sleep_for(15s);
  auto after = g.wait("lossy", [&](const json& s) { return s.value("frames", 0) > frames_before + 10; }, 5s);
  EXPECT_TRUE(after) << "the lossy guest's picture stopped: " << g.last("lossy");
  if (after) EXPECT_GT((*after)["nacks"].get<int>(), 0) << after->dump();
  const bool isolated = live.host->wait_line("isolated " + id + " 1", 0ms, mark).has_value();
  const auto lowered = live.host->wait_line("bitrate ", 0ms, mark);
  EXPECT_TRUE(isolated || (lowered && lowered->rfind("bitrate 4000", 0) != 0)) << live.host->tail();
  EXPECT_TRUE(g.wait("clean", [](const json& s) { return s.value("fps", 0.0) >= 20; }, 5s)) << g.last("clean");
  EXPECT_EQ(run("nft delete table inet tavro_loss"), 0);
  RecordProperty("lossy_nacks", after ? (*after)["nacks"].dump() : "-");
  RecordProperty("lossy_plis", after ? (*after)["plis"].dump() : "-");
  RecordProperty("isolated", isolated ? "yes" : "no");
}

// The X server of a captured display stops answering. The capture library
// re-sends the last picture of a still or frozen screen every 250 ms, so
// the stream never goes quiet: the guest keeps receiving throughout, and
// gets live pictures again once the server is back.
TEST_F(HostE2eNet, FrozenDisplayKeepsTheGuestReceiving) {
  Xvfb x;
  Live live = start_live({"--source", "display", "--size", "640x480", "--fps", "30", "--kbps", "2000"},
                         {"DISPLAY=" + x.display()});
  ASSERT_TRUE(live.host && !live.link.empty());
  ASSERT_TRUE(live.host->wait_line("published", 20s)) << live.host->tail();
  auto h = tests::chromium::ChromiumHarness::start(kGuests);
  ASSERT_TRUE(h) << h.error().chain();
  Guests g(std::move(*h));
  g.open("a", live.link);
  // A still screen is sent at a lower rate: any steady picture will do.
  auto start = g.wait("a", [](const json& s) { return s.value("frames", 0) > 20; }, 30s);
  ASSERT_TRUE(start) << g.last("a") << "\n" << live.host->tail();

  const std::size_t mark = live.host->line_count();
  x.stop();
  const int frozen_at = (*start)["frames"].get<int>();
  auto during = g.wait("a", [&](const json& s) { return s.value("frames", 0) > frozen_at + 15; }, 8s);
  x.resume();
  EXPECT_TRUE(during) << "nothing arrived while the display was frozen: " << g.last("a");
  const int resumed_at = during ? (*during)["frames"].get<int>() : frozen_at;
  EXPECT_TRUE(g.wait("a", [&](const json& s) { return s.value("frames", 0) > resumed_at + 15; }, 15s)) << g.last("a");
  EXPECT_FALSE(live.host->wait_line("error ", 0ms, mark)) << live.host->tail();
}

INSTANTIATE_TEST_SUITE_P(Codecs, HostE2e, ::testing::Values("h264"));

}  // namespace
}  // namespace tavro
