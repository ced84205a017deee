// Drives Debian's headless Chromium (or, when asked, Firefox) from a C++
// test: a small HTTP server serves a page that runs the test's JavaScript,
// and carries JSON messages both ways (the page posts to the test, the test
// queues messages that the page polls for). The browser runs with a fresh
// profile and is killed with its process group when the harness goes.
//
// Meant to run inside the LAN namespace that run_in_lan.sh makes (see
// README.md): the server listens on 10.77.0.1, where Chromium gathers its
// ICE host candidate.
//
//   auto h = ChromiumHarness::start(R"js(
//     const offer = await tavro.recv('offer');
//     ...
//     tavro.send({type: 'answer', sdp: pc.localDescription.sdp});
//   )js");
//   h->send({{"type", "offer"}, {"sdp", text}});
//   auto answer = h->receive("answer", 10s);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/testing/runtime.h"

namespace tavro::tests::chromium {

enum class Browser { Chromium, Firefox };

struct Options {
  Browser browser = Browser::Chromium;
  std::string chromium = "/usr/bin/chromium";
  // Firefox's program; firefox_program() when empty. Its fresh profile
  // turns off everything that would reach out on its own (updates,
  // telemetry, captive-portal detection, safe browsing, remote settings,
  // studies, plugin downloads).
  std::string firefox;
  // The address the page is served from (and Chromium's way in).
  std::string listen_address = "10.77.0.1";
  // Extra command-line switches for the browser.
  std::vector<std::string> extra_args;
  // How long start() waits for the page to run. Chromium's own start takes
  // a second or two on a quiet machine and many times that on a busy one;
  // the tests' limits then count from a running page.
  std::chrono::milliseconds page_limit{std::chrono::seconds(120)};
};

// Firefox's program, firefox-esr before firefox; none when neither is
// installed (it is not part of the machine's setup).
std::optional<std::string> firefox_program();

class ChromiumHarness {
 public:
  // `script` is the body of an async function with `tavro` in scope:
  // tavro.send(obj), await tavro.recv(type) (type optional), tavro.log(text).
  // Uncaught errors of the page arrive as {"type": "error", "message": ...}.
  // Returns once the page runs (it asked for its first messages).
  static base::Result<std::unique_ptr<ChromiumHarness>> start(std::string script, Options options = {});
  ~ChromiumHarness();
  ChromiumHarness(const ChromiumHarness&) = delete;
  ChromiumHarness& operator=(const ChromiumHarness&) = delete;

  // Queues a message for the page.
  void send(nlohmann::json message);
  // The first message of this type from the page (any type when empty),
  // waiting at most `timeout`. Messages of type "error" are also kept in
  // errors(), and logs in logs().
  std::optional<nlohmann::json> receive(std::string_view type, std::chrono::milliseconds timeout);
  std::vector<std::string> errors() const;
  std::vector<std::string> logs() const;
  // The end of the browser's own output, for failure messages.
  std::string chromium_output_tail(std::size_t bytes = 4000) const;

  struct Impl;

 private:
  explicit ChromiumHarness(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The connections' executor for a test: a thread that ends with the test.
// Connections left on the stack's default thread, which ends during process
// exit, show OpenSSL's per-thread state to LeakSanitizer (see pc/runtime.h).
using TestRuntime = tavro::base::testing::Runtime;

}  // namespace tavro::tests::chromium
