// A test's async runtime: an io_context on a thread of its own, and a way
// to run a coroutine on it and wait for its result.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/runtime.h"
#include "tests/support/scoped_env.h"

namespace tavro::testing::nat {

struct TestIo : tavro::base::testing::Runtime {
  boost::asio::any_io_executor ex() { return io.get_executor(); }

  // Runs the coroutine on the runtime and waits for it.
  template <class F>
  auto run(F&& make) {
    return boost::asio::co_spawn(io, std::forward<F>(make), boost::asio::use_future).get();
  }
};

using ScopedEnv = tavro::testing::ScopedEnv;

}  // namespace tavro::testing::nat
