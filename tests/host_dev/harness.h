// What the end-to-end tests and the join benchmark share: tavro-host-dev as
// a child process, the local signalling server in the LAN namespace, and a
// harness page that opens guest pages of the watch link in frames and passes
// on what each guest posts.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/chromium/harness.h"
#include "tests/signal_dev/server.h"

namespace tavro::tests::host_dev {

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
    auto at = wait_line_at(prefix, limit, from);
    if (!at) return std::nullopt;
    std::lock_guard l(mu_);
    return lines_[*at];
  }
  // The same line's number.
  std::optional<std::size_t> wait_line_at(const std::string& prefix, std::chrono::milliseconds limit,
                                          std::size_t from = 0) {
    const auto end = Clock::now() + limit;
    do {
      {
        std::lock_guard l(mu_);
        for (std::size_t i = from; i < lines_.size(); ++i)
          if (lines_[i].rfind(prefix, 0) == 0) return i;
      }
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < end);
    return std::nullopt;
  }
  pid_t pid() const { return pid_; }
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
// told, types passwords into them, and passes on what each guest posts,
// tagged with its frame's name.
constexpr inline const char* kGuests = R"js(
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
  } else if (m.type === 'password') {
    const f = frames[m.guest];
    if (f) f.contentWindow.postMessage({type: 'tavro-password', pass: m.pass}, '*');
  }
}
)js";

class Guests {
 public:
  explicit Guests(std::unique_ptr<tests::chromium::ChromiumHarness> h) : h_(std::move(h)) {}
  void open(const std::string& guest, const std::string& url) { h_->send({{"type", "open"}, {"guest", guest}, {"url", url}}); }
  // Forgets the guest's last state, so that the next wait sees only newer ones.
  void forget(const std::string& guest) {
    drain();
    latest_.erase(guest);
  }
  void close(const std::string& guest) {
    h_->send({{"type", "close"}, {"guest", guest}});
    latest_.erase(guest);
  }
  // Types a password into the guest's page and submits it.
  void password(const std::string& guest, const std::string& pass) {
    h_->send({{"type", "password"}, {"guest", guest}, {"pass", pass}});
  }
  // Reads statuses until `done` holds for the latest one of `guest`; every
  // status already queued is taken first, so old ones never count.
  template <class Pred>
  std::optional<json> wait(const std::string& guest, Pred done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      drain();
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
  void drain() {
    while (auto m = h_->receive("status", 0ms)) latest_[(*m)["guest"].get<std::string>()] = *m;
  }

  std::unique_ptr<tests::chromium::ChromiumHarness> h_;
  std::map<std::string, json> latest_;
};

struct Live {
  std::unique_ptr<signal_dev::Server> server;
  std::unique_ptr<HostDev> host;
  std::string link;
};

inline Live start_live(std::vector<std::string> args, std::vector<std::string> env = {}) {
  Live l;
  signal_dev::ServerOptions opt;
  opt.listen = "10.77.0.1:0";
  auto s = signal_dev::Server::start(opt);
  EXPECT_TRUE(s) << s.error().chain();
  if (!s) return l;
  l.server = std::move(*s);
  args.insert(args.begin(), {"--signal", l.server->base_url()});
  // The caller's settings come last and win ("TAVRO_SCK_LIB=" leaves the
  // capture library out).
  env.insert(env.begin(), {"TAVRO_UPNP=0", "TAVRO_STUN=none", std::string("TAVRO_SCK_LIB=") + TAVRO_SCK_LIB_PATH,
                           std::string("TAVRO_SCK_AUDIO=") + TAVRO_SCK_AUDIO_PATH,
                           "TAVRO_LOG=info,tavro_rtc::engine::bitrate=debug"});
  l.host = std::make_unique<HostDev>(args, env);
  // The limits of the host's start (a process of its own, printing its
  // link as soon as it runs, then publishing) leave room for a busy
  // machine: a sanitizer build beside a full suite took more than 10 s to
  // reach its first line.
  auto watch = l.host->wait_line("watch ", 60s);
  EXPECT_TRUE(watch);
  if (watch) l.link = watch->substr(6);
  return l;
}

// A published live and a browser page (Chromium unless `browser` says
// otherwise) ready to open guests on it.
struct Watch {
  Live live;
  std::optional<Guests> guests;
  bool ok() const { return live.host && guests.has_value(); }
};

inline Watch start_watch(std::vector<std::string> args, std::vector<std::string> env = {},
                         chromium::Options browser = {}) {
  Watch w;
  w.live = start_live(std::move(args), std::move(env));
  if (!w.live.host || w.live.link.empty()) return w;
  if (!w.live.host->wait_line("published", 60s)) {
    ADD_FAILURE() << "the live was not published\n" << w.live.host->tail();
    return w;
  }
  auto h = chromium::ChromiumHarness::start(kGuests, std::move(browser));
  if (!h) {
    ADD_FAILURE() << h.error().chain();
    return w;
  }
  w.guests.emplace(std::move(*h));
  return w;
}

}  // namespace tavro::tests::host_dev
