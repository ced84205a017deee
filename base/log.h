// Logging facade. Targets are module paths ("tavro_rtc::engine",
// "tavro::ui"); levels error, warn, info, debug. The filter defaults to
// "info" and is replaced by a specification read from TAVRO_LOG, such as
// "info,tavro_rtc::peer=debug": comma-separated directives, each a level (the
// default for every target) or target=level (that target and its
// sub-modules; the longest matching target wins). A specification without a
// bare level logs only the targets it names.
//
// A line reads "[2026-12-17T10:00:00.123Z INFO  tavro_rtc::engine] text";
// continuation lines of a multi-line text are indented by 4.
//
//   TLOG_INFO("tavro_rtc::engine", "viewer {} joined", id);
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>

namespace tavro::base::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4 };

std::string_view level_name(Level l);  // "ERROR", "WARN", "INFO", "DEBUG"

class Filter {
 public:
  struct Directive {
    std::string target;  // empty: the default
    Level level;
  };

  // Unknown words and malformed directives are skipped. An empty
  // specification, or one with no usable directive, gives "info".
  static Filter parse(std::string_view spec);

  Level level_for(std::string_view target) const;
  Level max_level() const { return max_; }
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // sorted, longest target first
  Level default_ = Level::Off;
  Level max_ = Level::Off;
};

// Replaces the filter (the initial one comes from TAVRO_LOG).
void set_filter(Filter f);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The exact line, without the final newline.
std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message);

// Sinks. stderr is on from the start.
void set_stderr(bool on);
// Appends to `path` from now on; false when it cannot be opened.
bool set_file(const std::filesystem::path& path);
void close_file();

// Collects the lines written while it lives (for tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  // Lines whose text contains `needle`.
  std::size_t count(std::string_view needle) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Lets a text through when it differs from the last one let through: a
// failure retried every few seconds is logged when it begins and when its
// reason changes, not at every attempt. reset() once the thing succeeded.
class RepeatFilter {
 public:
  bool fresh(std::string_view text) {
    if (last_ && *last_ == text) return false;
    last_ = std::string(text);
    return true;
  }
  void reset() { last_.reset(); }

 private:
  std::optional<std::string> last_;
};

}  // namespace tavro::base::log

#define TLOG(level, target, ...)                                                   \
  do {                                                                             \
    if (::tavro::base::log::enabled(level, target))                                \
      ::tavro::base::log::write(level, target, ::fmt::format(__VA_ARGS__));        \
  } while (0)

#define TLOG_ERROR(target, ...) TLOG(::tavro::base::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG(::tavro::base::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG(::tavro::base::log::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG(::tavro::base::log::Level::Debug, target, __VA_ARGS__)
