// tavro-host-dev: the host engine without a window, for end-to-end tests,
// benchmarks and a quick live from a terminal. Prints the watch link, then
// every engine event on a line of its own; SIGINT or SIGTERM stops the live
// and ends the program.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "core/id.h"
#include "core/urls.h"
#include "media/targets.h"
#include "rtc/engine/engine.h"

using namespace tavro;
using rtc::engine::EngineCommand;
using rtc::engine::EngineEvent;

namespace {

constexpr std::string_view kHelp = R"(usage: tavro-host-dev [options]
  --signal URL      signalling base (default: TAVRO_SIGNAL_URL, else the built-in one)
  --room CODE       room to host (default: a new room)
  --source SRC      test | display[:INDEX] | window:NUMBER (default: test)
  --size WxH        stream size (default: 1280x720)
  --fps N           frame rate (default: 30)
  --kbps N          bit-rate ceiling (default: 8000)
  --codec NAME      h264 | av1 | hevc (default: h264)
  --cpu             force the software encoder
  --name TEXT       the host's display name (default: tavro-host-dev)
  --password TEXT   make it a password room
  --no-audio        leave system audio out
  --help            this text
Lines on standard input: "kick ID" removes a viewer, "stop" ends the live.
)";

// Set by the signal handler and by the standard input thread, and polled by the main loop. The
// handler does nothing but store the flag, because very little else is allowed inside a signal
// handler.
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

// Turns the --source text into a capture target; nullopt means the text is malformed or names a
// display that is not listed. A window number is checked for its form only, while a display must
// be found among the current sources.
std::optional<media::targets::CaptureTarget> parse_source(std::string_view s) {
  using media::targets::CaptureTarget;
  if (s == "test") return CaptureTarget::test_src();
  // Accepts digits only, without sign or spaces. Empty text is refused, so "window:" is an error
  // and not window 0.
  auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  if (s.starts_with("window:")) {
    auto n = number(s.substr(7));
    if (!n) return std::nullopt;
    return CaptureTarget::window(*n);
  }
  if (s == "display" || s.starts_with("display:")) {
    std::uint64_t index = 0;
    // "display" has 7 characters, so anything longer has the colon and its number starts at 8.
    // "display:1" gives index 1, plain "display" keeps index 0, and "display:" is refused for its
    // empty number.
    if (s.size() > 7) {
      auto n = number(s.substr(8));
      if (!n) return std::nullopt;
      index = *n;
    }
    for (const auto& src : media::targets::list_capture_sources()) {
      if (src.target.is_display() && src.target.index == index) return src.target;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// One line per event: every text that a peer or the server chose (names,
// client texts, ids, status texts) is escaped, so that none of them can
// break the line or forge another one for whoever reads this output.
std::string describe(const EngineEvent& e) {
  using E = EngineEvent;
  using base::escape_controls;
  // std::visit needs an overload for every kind of event, so a new kind does not compile until it
  // gets its line here. The first word of a line names the event, and programs that read this
  // output search for it.
  struct V {
    std::string operator()(const E::Started& x) const { return fmt::format("started generation={} room={}", x.generation, x.room.str()); }
    std::string operator()(const E::Published& x) const {
      return fmt::format("published peer={} encoder=\"{}\" capture={} generation={} room={} hw={} reachable={}",
                         escape_controls(x.peer_id), escape_controls(x.encoder), escape_controls(x.capture),
                         x.generation, x.room.str(), x.hw, x.reachable);
    }
    std::string operator()(const E::PeerJoined& x) const {
      return fmt::format("peer_joined {} name=\"{}\" client={}", escape_controls(x.id), escape_controls(x.name),
                         escape_controls(x.client.value_or("-")));
    }
    std::string operator()(const E::PeerLeft& x) const { return fmt::format("peer_left {}", escape_controls(x.id)); }
    std::string operator()(const E::Viewers& x) const { return fmt::format("viewers {}", x.count); }
    std::string operator()(const E::Audio& x) const { return fmt::format("audio {}", x.on ? "on" : "off"); }
    std::string operator()(const E::Connection& x) const {
      return fmt::format("connection {} {}", escape_controls(x.id), x.state);
    }
    std::string operator()(const E::Stats& x) const { return fmt::format("stats total={} last={}", x.total, x.last); }
    std::string operator()(const E::Bitrate& x) const { return fmt::format("bitrate {} cap={}", x.kbps, x.cap); }
    std::string operator()(const E::PeerIsolated& x) const {
      return fmt::format("isolated {} {}", escape_controls(x.id), x.level);
    }
    std::string operator()(const E::Nat& x) const { return fmt::format("nat reachable={}", x.reachable); }
    std::string operator()(const E::ViewerUnreachable& x) const {
      return fmt::format("unreachable {}", escape_controls(x.id));
    }
    std::string operator()(const E::Log& x) const { return fmt::format("log {}", escape_controls(x.text)); }
    std::string operator()(const E::Error& x) const { return fmt::format("error {}", escape_controls(x.text)); }
    std::string operator()(const E::Stopped& x) const { return fmt::format("stopped generation={}", x.generation); }
  };
  return std::visit(V{}, e.value);
}

// Returns the exit status, so that main can leave with one statement. The help text is printed
// with an explicit length because a string_view does not promise a closing zero.
int usage_error(const std::string& what) {
  std::fprintf(stderr, "tavro-host-dev: %s\n%.*s", what.c_str(), static_cast<int>(kHelp.size()), kHelp.data());
  return 2;
}

}  // namespace

// Options are laid over the defaults set first, then the link is printed, the engine started and
// its events printed until a stop. The exit status is 2 for a usage error and 0 for --help or a
// stop, including a stop that the engine did not confirm in time.
int main(int argc, char** argv) {
  EngineCommand::Start start;
  start.name = "tavro-host-dev";
  start.signal_base = core::urls::signal_url();
  start.target = media::targets::CaptureTarget::test_src();
  start.testsrc = true;
  start.width = 1280;
  start.height = 720;
  start.fps = 30;
  start.kbps = 8000;
  std::optional<core::id::RoomCode> room;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the next argument by moving i forward, so the main loop does not see it again.
    // Whatever follows is taken as the value: "--name --cpu" names the host "--cpu".
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto number = [&](std::uint32_t& out) {
      auto v = value();
      if (!v) return false;
      char* end = nullptr;
      const unsigned long n = std::strtoul(v->c_str(), &end, 10);
      // The whole text must be a number: "30fps" stops at the f and is refused. The range check
      // comes before the cast, which would turn 4294967296 into 0 where unsigned long has 64 bits.
      // On failure out keeps its old value.
      if (v->empty() || *end != '\0' || n > 0xFFFFFFFFul) return false;
      out = static_cast<std::uint32_t>(n);
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      return 0;
    } else if (a == "--signal") {
      auto v = value();
      if (!v) return usage_error("--signal needs a URL");
      start.signal_base = *v;
    } else if (a == "--room") {
      auto v = value();
      // A missing value is turned into an error result too, so that one check and one message
      // cover both cases.
      auto r = v ? core::id::RoomCode::parse(*v) : std::unexpected(core::error::Error{});
      if (!v || !r) return usage_error("--room needs a room code");
      room = *r;
    } else if (a == "--source") {
      auto v = value();
      auto t = v ? parse_source(*v) : std::nullopt;
      if (!t) return usage_error(fmt::format("unknown source {}", v.value_or("")));
      start.target = *t;
      // testsrc starts out true, so it has to follow the target here; a display or window clears
      // it.
      start.testsrc = *v == "test";
    } else if (a == "--size") {
      auto v = value();
      unsigned w = 0, h = 0;
      char tail = 0;
      // The extra %c catches trailing text. "1280x720" converts two fields and passes, "1280x720p"
      // converts three and "1280" only one, and both are refused.
      if (!v || std::sscanf(v->c_str(), "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0) {
        return usage_error("--size needs WxH");
      }
      start.width = w;
      start.height = h;
    } else if (a == "--fps") {
      if (!number(start.fps) || start.fps == 0) return usage_error("--fps needs a number");
    } else if (a == "--kbps") {
      if (!number(start.kbps) || start.kbps == 0) return usage_error("--kbps needs a number");
    } else if (a == "--codec") {
      auto v = value();
      // Comparing an empty optional with a text is false, so a missing value falls through to the
      // error below.
      if (v == "h264") {
        start.codec = media::probe::VideoCodec::H264;
      } else if (v == "av1") {
        start.codec = media::probe::VideoCodec::Av1;
      } else if (v == "hevc") {
        start.codec = media::probe::VideoCodec::Hevc;
      } else {
        return usage_error("--codec is h264, av1 or hevc");
      }
    } else if (a == "--cpu") {
      start.cpu = true;
    } else if (a == "--name") {
      auto v = value();
      if (!v) return usage_error("--name needs a text");
      start.name = *v;
    } else if (a == "--password") {
      auto v = value();
      if (!v) return usage_error("--password needs a text");
      start.password = *v;
    } else if (a == "--no-audio") {
      ::setenv("TAVRO_NO_AUDIO", "1", 1);
    } else {
      return usage_error(fmt::format("unknown option {}", a));
    }
  }
  start.room = room ? *room : core::id::RoomCode::generate();

  // The handlers are in place before the link is printed, so whoever reacts to the link with a
  // signal gets an orderly stop.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Must come before start is moved into the engine below, as the link is built from its fields.
  // The flush is needed because stdout is normally fully buffered when it is a pipe, and a waiting
  // reader would not see the link.
  std::printf("watch %s\n", core::urls::watch_url(start.signal_base, start.room).c_str());
  std::fflush(stdout);
  auto engine = rtc::engine::Engine::start();
  engine.send(std::move(start));
  // Commands from standard input go through the engine's own command queue,
  // which any thread may feed.
  std::thread([tx = engine.commands()]() mutable {
    char line[256];
    // fgets can block for as long as the program runs, so the thread is detached and not joined.
    // End of input ends only this thread; the live goes on. A line longer than 255 characters
    // arrives in pieces, each treated as a line of its own.
    while (std::fgets(line, sizeof line, stdin)) {
      std::string_view l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      if (l.starts_with("kick ")) {
        // The rest of the line after the five characters of "kick " is passed on as the viewer's
        // id, unchecked: "kick abc" removes "abc".
        tx.push_blocking(EngineCommand::Kick{std::string(l.substr(5))});
      } else if (l == "stop") {
        g_stop = true;
      }
    }
  }).detach();
  bool stopping = false;
  // The largest time point cannot be passed, so the time-out has no effect until a stop is
  // requested.
  auto stop_deadline = std::chrono::steady_clock::time_point::max();
  for (;;) {
    while (auto e = engine.try_event()) {
      std::printf("%s\n", describe(*e).c_str());
      // Stopped ends the program only after a requested stop. One that comes unasked is printed
      // like other events, and the loop goes on.
      if (stopping && e->is<EngineEvent::Stopped>()) {
        std::fflush(stdout);
        return 0;
      }
    }
    // One flush per pass, after the waiting events are printed, gets them to a reader on a pipe
    // without a flush for each line.
    std::fflush(stdout);
    // g_stop is never cleared, so stopping makes sure that Stop is sent once and the 5 s are
    // counted from the first request.
    if (g_stop && !stopping) {
      stopping = true;
      engine.send(EngineCommand::Stop{});
      stop_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    }
    // Without this limit, an engine that never reports Stopped would keep the process alive.
    if (std::chrono::steady_clock::now() > stop_deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
