// The error of the room-protocol library. Each kind has a fixed English text;
// the kinds with a "{}" carry the text that fills it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavro::core::error {

enum class Kind { InvalidRoomCode, InvalidPeerId, Protocol, RoomFull, Json };

constexpr std::string_view error_template(Kind k) {
  switch (k) {
    case Kind::InvalidRoomCode: return "invalid room code";
    case Kind::InvalidPeerId: return "invalid peer id";
    case Kind::Protocol: return "protocol: {}";
    case Kind::RoomFull: return "room {} is full";
    case Kind::Json: return "{}";
  }
  return "{}";
}

using Error = base::CodedError<Kind>;

}  // namespace tavro::core::error
