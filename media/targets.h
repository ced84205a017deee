// What can be shared: the displays and windows of the source picker, and the
// default source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::media::targets {

// A display (its position in the display list when the list was made and its
// display id; id 0 stands for the main display), a window (by its window
// number) or the synthetic test source. The kind's number is also the
// capture library's `kind` argument.
struct CaptureTarget {
  enum class Kind : std::uint32_t { Display = 0, Window = 1, TestSrc = 2 };

  Kind kind = Kind::TestSrc;
  std::uint32_t index = 0;   // Display
  std::uint32_t id = 0;      // Display
  std::uint64_t number = 0;  // Window

  static CaptureTarget display(std::uint32_t index, std::uint32_t id) { return {Kind::Display, index, id, 0}; }
  static CaptureTarget window(std::uint64_t number) { return {Kind::Window, 0, 0, number}; }
  static CaptureTarget test_src() { return {}; }

  bool is_display() const { return kind == Kind::Display; }
  bool is_window() const { return kind == Kind::Window; }
  bool is_test_src() const { return kind == Kind::TestSrc; }

  // The capture library's `kind` and 64-bit `target` arguments.
  std::uint32_t tag() const { return static_cast<std::uint32_t>(kind); }
  std::uint64_t library_target() const {
    switch (kind) {
      case Kind::Display: return id;
      case Kind::Window: return number;
      case Kind::TestSrc: return 0;
    }
    return 0;
  }

  // Same kind and, for a display, both numbers; for a window, the number.
  friend bool operator==(const CaptureTarget& a, const CaptureTarget& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Kind::Display: return a.index == b.index && a.id == b.id;
      case Kind::Window: return a.number == b.number;
      case Kind::TestSrc: return true;
    }
    return false;
  }
};

// One entry of the source picker.
struct CaptureSource {
  CaptureTarget target;
  std::string name;
  bool operator==(const CaptureSource&) const = default;
};

// The displays first ("Principal" for the main one, "Tela 2", "Tela 3" … for
// the others), then the shareable windows. Always at least one display entry.
std::vector<CaptureSource> list_capture_sources();

// The first display entry of list_capture_sources.
CaptureSource primary_capture();

// Whether the window with that number has closed: the window list, read for
// that window whether on the screen or not, holds no such window. A
// minimised window has not closed; a list that cannot be read says nothing.
bool window_closed(std::uint64_t number);

}  // namespace tavro::media::targets
