// Internals of the C interface that tests reach.
#pragma once

#include <chrono>

namespace tavro::media::sck {

// How long a start function waits for its capture to start; the capture
// start itself has no limit of its own.
inline constexpr std::chrono::milliseconds kDefaultCaptureStartLimit{10'000};
void set_capture_start_limit(std::chrono::milliseconds limit);

// Installs the machine's platform back ends unless some are installed
// already. Defined once per binary: the library installs the Linux ones.
void ensure_platform();

}  // namespace tavro::media::sck
