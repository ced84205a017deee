// The executor peer connections run on when their API names none: one
// background thread ("tavro-webrtc") started on first use and stopped at
// process exit. OpenSSL 3.0 does not free all of a thread's state when the
// thread ends during exit, which LeakSanitizer reports: tests that run under
// it give their connections an executor of their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace tavro::webrtc::pc {

boost::asio::any_io_executor default_executor();

}  // namespace tavro::webrtc::pc
