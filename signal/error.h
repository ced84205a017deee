// The error of the signalling client: fixed English texts, each filled with
// the text of the underlying failure.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tavro::signal {

enum class ErrorKind { Url, WebSocket, Io, Protocol };

constexpr std::string_view error_template(ErrorKind k) {
  switch (k) {
    case ErrorKind::Url: return "invalid signaling url: {}";
    case ErrorKind::WebSocket: return "websocket: {}";
    case ErrorKind::Io: return "io: {}";
    case ErrorKind::Protocol: return "protocol: {}";
  }
  return "{}";
}

// `kind` and `detail`; message() gives the display text. A server `error`
// that ends a join is a Protocol error whose detail is the server's text.
using Error = base::CodedError<ErrorKind>;

// Coroutines build errors through this function: g++ 12 destroys aggregate
// temporaries inside co_return twice.
inline Error make_error(ErrorKind kind, std::string detail) { return Error{kind, std::move(detail)}; }

}  // namespace tavro::signal
