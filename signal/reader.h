// What the signalling reader makes of one received frame.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/protocol.h"

namespace tavro::signal {

// None for the keep-alive texts "ping" and "pong"; the message for a valid
// server text; otherwise an `error` message "bad signaling json: {}" (and a
// warning with the frame, redacted and cut short).
std::optional<core::protocol::ServerMsg> read_frame(std::string_view text);

// A frame as it may appear in a log line: the values of secret-bearing keys
// (resume, credential, pass, password, token, authorization) replaced,
// control characters escaped, cut to 256 characters.
std::string redact_frame(std::string_view text);

}  // namespace tavro::signal
