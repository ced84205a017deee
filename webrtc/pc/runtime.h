// The executor peer connections run on when their API names none: one
// background thread ("tavro-webrtc") started on first use and stopped at
// process exit.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace tavro::webrtc::pc {

boost::asio::any_io_executor default_executor();

}  // namespace tavro::webrtc::pc
