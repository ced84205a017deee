// The server's side of the signalling JSON: ServerMsg out, ClientMsg in.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/protocol.h"

namespace tavro::signal_dev {

// Keys in declaration order, absent optional fields left out.
std::string server_json(const core::protocol::ServerMsg& msg);

// Reads one client message by the same strict rules as the client's reader
// of server messages (duplicate keys, missing fields, integer widths).
std::expected<core::protocol::ClientMsg, core::protocol::JsonError> client_from_json(std::string_view text);

}  // namespace tavro::signal_dev
