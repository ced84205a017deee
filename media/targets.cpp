/*
 * Builds the source picker's entries from the platform's display and window lists, and answers
 * whether a shared window is gone. Display entries come first; then each window record goes
 * through a filter that also chooses and shortens its name. Nothing is cached, so each call reads
 * the lists afresh, and the display backend is put in place before the first read.
 */
#include "media/targets.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/core.h>

#include "media/platform_backends.h"
#include "media/text.h"
#include "platform/displays.h"

namespace tavro::media::targets {

namespace displays = ::tavro::platform::displays;

namespace {

constexpr std::size_t kMaxNameChars = 28;

// A dictionary number read as a 32-bit signed value; nullopt when missing or
// not such a number.
std::optional<std::int32_t> read_i32(const displays::WindowInfo& w, const char* key) {
  auto it = w.find(key);
  if (it == w.end()) return std::nullopt;
  const auto* v = std::get_if<std::int64_t>(&it->second);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

std::optional<std::string> read_text(const displays::WindowInfo& w, const char* key) {
  auto it = w.find(key);
  if (it == w.end()) return std::nullopt;
  const auto* v = std::get_if<std::string>(&it->second);
  if (!v) return std::nullopt;
  return *v;
}

CaptureSource main_entry() { return {CaptureTarget::display(0, 0), "Principal"}; }

std::vector<CaptureSource> display_entries() {
  auto ids = displays::active_display_list(16);
  // A missing list and an empty one are treated alike, so the result has at least one entry.
  if (!ids || ids->empty()) return {main_entry()};
  const displays::DisplayId main = displays::main_display_id();
  std::vector<CaptureSource> out;
  // Raised before use, so numbering starts at 2: ids 11, 22, 33 with main 22 give Tela 2,
  // Principal, Tela 3.
  std::uint32_t other = 1;
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const auto id = (*ids)[i];
    out.push_back({CaptureTarget::display(static_cast<std::uint32_t>(i), id),
                   id == main ? std::string("Principal") : fmt::format("Tela {}", ++other)});
  }
  return out;
}

std::optional<CaptureSource> window_entry(const displays::WindowInfo& w) {
  if (w.count(displays::kWindowLayer)) {
    auto layer = read_i32(w, displays::kWindowLayer);
    // Only a layer that reads as a nonzero number rejects the window; a missing or unreadable one
    // lets it through.
    if (layer && *layer != 0) return std::nullopt;
  }
  auto pid = read_i32(w, displays::kWindowOwnerPID);
  if (!pid || *pid == 0 || *pid == static_cast<std::int32_t>(getpid())) return std::nullopt;
  if (!w.count(displays::kWindowNumber)) return std::nullopt;
  // An unreadable number becomes 0 and fails the next test, which also keeps negatives out of the
  // unsigned cast below.
  const std::int32_t number = read_i32(w, displays::kWindowNumber).value_or(0);
  if (number < 1) return std::nullopt;

  const std::string title = text::cfstring_to_string(read_text(w, displays::kWindowName));
  const std::string owner = text::cfstring_to_string(read_text(w, displays::kWindowOwnerName));
  // The name is a view into title or owner, so both must outlive it. A title of white space alone
  // counts as none.
  std::string_view name = text::trim_unicode(title);
  if (name.empty()) name = text::trim_unicode(owner);
  if (name.empty()) return std::nullopt;

  // The limit counts characters, not bytes, so a cut cannot split a multi-byte one; 29 characters
  // become 28 and the ellipsis.
  std::string shown(name);
  if (text::char_count(name) > kMaxNameChars) shown = fmt::format("{}…", text::first_chars(name, kMaxNameChars));
  return CaptureSource{CaptureTarget::window(static_cast<std::uint64_t>(number)), std::move(shown)};
}

}  // namespace

std::vector<CaptureSource> list_capture_sources() {
  ensure_display_backend();
  auto out = display_entries();
  auto windows = displays::window_list_info(displays::kOptionOnScreenOnly | displays::kOptionExcludeDesktopElements, 0);
  if (windows) {
    for (const auto& w : *windows) {
      if (auto e = window_entry(w)) out.push_back(std::move(*e));
    }
  }
  return out;
}

CaptureSource primary_capture() {
  for (auto& s : list_capture_sources()) {
    if (s.target.is_display()) return s;
  }
  return main_entry();
}

bool window_closed(std::uint64_t number) {
  // Tested before the 32-bit cast below, which would turn 4294967301 into 5 and ask about another
  // window.
  if (number == 0 || number > std::numeric_limits<std::uint32_t>::max()) return true;
  ensure_display_backend();
  const auto listed = displays::window_list_info(displays::kOptionIncludingWindow, static_cast<std::uint32_t>(number));
  if (!listed) return false;
  return std::none_of(listed->begin(), listed->end(), [&](const displays::WindowInfo& w) {
    const auto n = read_i32(w, displays::kWindowNumber);
    return n && static_cast<std::int64_t>(*n) == static_cast<std::int64_t>(number);
  });
}

}  // namespace tavro::media::targets
