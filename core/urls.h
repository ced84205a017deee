// Which signalling server to use, its web origin, and the shareable link of
// a room. User information in a URL ("wss://user:pw@host") never survives
// these builders: it would end up in logs, in links that are shared and in
// preview addresses.
#pragma once

#include <string>
#include <string_view>

#include "core/id.h"

namespace tavro::core::urls {

// TAVRO_SIGNAL_URL, trimmed, when it is set and not blank; else the built-in
// signalling endpoint. Read on every call.
std::string signal_url();

// wss:// -> https://, ws:// -> http://, http(s):// unchanged; blanks and
// trailing slashes removed; a path stays.
std::string watch_origin(std::string_view signal_url);

// The product's web viewer for the product's own hosts, else the server's
// web origin; then "/" and the room code.
std::string watch_url(std::string_view signal_url, const id::RoomCode& room);

// Removes "user:password@" from the authority of a "scheme://" text; any
// other text comes back unchanged.
std::string strip_userinfo(std::string_view url);

}  // namespace tavro::core::urls
