/*
 * Decides which log messages pass and carries them to stderr, a file and in-memory captures.
 * Callers ask enabled() first, which reads the current filter without taking the state's mutex;
 * write() does no filtering of its own. It formats the whole line, then hands it to one spdlog
 * logger under that mutex. Each change to the sinks takes the same mutex and replaces the logger,
 * so a line goes to either the old set of sinks or the new one.
 */
#include "base/log.h"
#include "base/text.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace tavro::base::log {
namespace {

// Ignores case and leaves `out` untouched when it returns false. "trace" becomes Debug, the most
// detailed level there is.
bool parse_level(std::string_view w, Level& out) {
  std::string l = base::ascii_lower(w);
  if (l == "off") out = Level::Off;
  else if (l == "error") out = Level::Error;
  else if (l == "warn") out = Level::Warn;
  else if (l == "info") out = Level::Info;
  else if (l == "debug" || l == "trace") out = Level::Debug;
  else return false;
  return true;
}

// Matches whole path segments: "a::b" covers "a::b" and "a::b::c", but not "a::bc".
bool target_matches(std::string_view name, std::string_view target) {
  if (!target.starts_with(name)) return false;
  return target.size() == name.size() || target.substr(name.size()).starts_with("::");
}

// Lines are already formatted by us; spdlog only carries them to the sinks.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines_copy() {
    // base_sink holds this same mutex while it calls sink_it_, so lines can be copied while other
    // threads log.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is only a view into the caller's text, so it is copied to outlive the call.
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

struct State {
  std::mutex mu;  // guards the sink list
  // Replaced as a whole by atomic store and read by atomic load; the Filter it points to is never
  // modified, so readers need no lock.
  std::shared_ptr<const Filter> filter;
  std::atomic<int> max_level{0};
  std::shared_ptr<spdlog::sinks::sink> err_sink;
  std::shared_ptr<spdlog::sinks::sink> file_sink;
  std::vector<std::shared_ptr<CaptureSink>> captures;
  bool stderr_on = true;
  std::unique_ptr<spdlog::logger> logger;

  State() {
    err_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // "%v" prints the payload alone, since the line already has its own time, level and target.
    err_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    const char* env = std::getenv("TAVRO_LOG");
    install(std::make_shared<const Filter>(Filter::parse(env ? env : "")));
    rebuild();
  }

  void install(std::shared_ptr<const Filter> f) {
    std::atomic_store(&filter, f);
    max_level.store(static_cast<int>(f->max_level()), std::memory_order_relaxed);
  }

  // Makes a fresh logger from the current sinks. Callers hold `mu`, except the constructor, where
  // no other thread can reach the state yet.
  void rebuild() {
    std::vector<spdlog::sink_ptr> sinks;
    if (stderr_on) sinks.push_back(err_sink);
    if (file_sink) sinks.push_back(file_sink);
    for (auto& c : captures) sinks.push_back(c);
    logger = std::make_unique<spdlog::logger>("tavro", sinks.begin(), sinks.end());
    // Filtering is done before write(), so the logger must let everything through; it also flushes
    // after each line.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
  }
};

State& state() {
  static State* s = new State();  // outlives static destructors that still log
  return *s;
}

}  // namespace

struct Capture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Off: break;
  }
  return "OFF";
}

Filter Filter::parse(std::string_view spec) {
  Filter f;
  bool any = false;
  for (std::string_view piece : base::split(spec, ',')) {
    std::string_view d = base::trim_blanks(piece);
    if (d.empty()) continue;
    Level lvl;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(d, lvl)) {
        f.default_ = lvl;
      } else {
        // A bare word that is no level names a target and turns on Debug for it.
        f.directives_.push_back({std::string(d), Level::Debug});
      }
      any = true;
      continue;
    }
    std::string_view target = base::trim_blanks(d.substr(0, eq));
    if (target.empty() || !parse_level(base::trim_blanks(d.substr(eq + 1)), lvl)) continue;
    f.directives_.push_back({std::string(target), lvl});
    any = true;
  }
  if (!any) f.default_ = Level::Info;
  // Longest first lets level_for() stop at the first match. The sort is stable, so of two
  // directives for one target the earlier wins: "x=warn,x=debug" gives Warn.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // The highest level that could pass for some target: "info,a=debug" gives Debug.
  f.max_ = f.default_;
  for (auto& d : f.directives_) f.max_ = std::max(f.max_, d.level);
  return f;
}

Level Filter::level_for(std::string_view target) const {
  for (auto& d : directives_)
    if (target_matches(d.target, target)) return d.level;
  return default_;
}

void set_filter(Filter f) { state().install(std::make_shared<const Filter>(std::move(f))); }

bool enabled(Level level, std::string_view target) {
  State& s = state();
  // Rejects most detailed messages with one atomic read, before the filter is loaded and its
  // targets are compared.
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
  auto f = std::atomic_load(&s.filter);
  return static_cast<int>(level) <= static_cast<int>(f->level_for(target));
}

std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message) {
  using namespace std::chrono;
  auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, so the milliseconds stay in 0 to 999: -1 ms gives
  // second -1 and 999 ms.
  auto secs = static_cast<std::time_t>(ms_total >= 0 ? ms_total / 1000 : (ms_total - 999) / 1000);
  int ms = static_cast<int>(ms_total - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {:<5} {}] ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                                level_name(level), target);
  out.reserve(out.size() + message.size());
  for (char c : message) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view message) {
  std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
  State& s = state();
  // Formatting is already done, so the lock covers only the output and keeps rebuild() from
  // replacing the logger during the call.
  std::lock_guard lock(s.mu);
  // The level here is fixed because the real one is already part of the text.
  s.logger->log(spdlog::level::info, std::string_view(line));
}

void set_stderr(bool on) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.stderr_on = on;
  s.rebuild();
}

bool set_file(const std::filesystem::path& path) {
  State& s = state();
  std::shared_ptr<spdlog::sinks::sink> sink;
  try {
    // Opened before the lock is taken; on failure the previous file sink stays in use. The `false`
    // means append, not truncate.
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
  } catch (const std::exception&) {
    return false;
  }
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  std::lock_guard lock(s.mu);
  s.file_sink = std::move(sink);
  s.rebuild();
  return true;
}

void close_file() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.file_sink.reset();
  s.rebuild();
}

Capture::Capture() : impl_(std::make_shared<Impl>()) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.captures.push_back(impl_->sink);
  s.rebuild();
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Compares pointers, so only this capture's own sink is removed.
  std::erase(s.captures, impl_->sink);
  s.rebuild();
}

std::vector<std::string> Capture::lines() const { return impl_->sink->lines_copy(); }

std::size_t Capture::count(std::string_view needle) const {
  std::size_t n = 0;
  // Counts lines, not occurrences: a line holding the needle twice adds one.
  for (auto& l : lines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace tavro::base::log
