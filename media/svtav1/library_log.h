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

// One line of the library's log, e.g. "Svt[warn]: ..." (exposed for tests).
void log_library_line(std::string_view line);

}  // namespace tavro::media::svtav1
