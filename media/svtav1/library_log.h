// The encoder library's own log lines, brought into ours. The library writes
// a banner of some twenty lines for every encoder instance it makes, and an
// encoder that switches instances for its key frames would fill the user's
// terminal with them. Pointed at a terminal of ours, each line arrives as it
// is written and is logged: banner lines at debug, each distinct warning once
// at warn level (then at debug), errors at error level.
#pragma once

#include <string_view>

namespace tavro::media::svtav1 {

// Called once before the library makes its first instance. Leaves a log
// file named by the user (SVT_LOG_FILE) alone.
void route_library_log();

// While a hold lives, a thread of ours reads the library's terminal. An
// encoder holds one from before its first instance until its last one is
// released, so that the library writes only while somebody reads, and no
// thread is left once the encoders are gone.
class LibraryLogHold {
 public:
  LibraryLogHold();
  ~LibraryLogHold();
  LibraryLogHold(LibraryLogHold&& o) noexcept : held_(o.held_) { o.held_ = false; }
  LibraryLogHold& operator=(LibraryLogHold&& o) noexcept;

 private:
  bool held_ = false;
};

// One line of the library's log, e.g. "Svt[warn]: ..." (exposed for tests).
void log_library_line(std::string_view line);

}  // namespace tavro::media::svtav1
