// The time every part of the stack is driven with: the state machines never
// read a clock themselves, their drivers pass the time in.
#pragma once

#include <chrono>

namespace tavro::webrtc {

using Instant = std::chrono::steady_clock::time_point;

}  // namespace tavro::webrtc
