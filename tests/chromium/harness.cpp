/*
 * Runs a test script in a headless Chromium or Firefox and trades JSON messages with it over a
 * small HTTP server. start() listens on a free port, serves the page from a thread of its own,
 * spawns the browser and returns once the page has first polled for messages. After that, send()
 * queues for the page's next poll and receive() waits for a matching post. The test and the server
 * thread meet in queues under one mutex. Destruction ends the browser first, then the server
 * thread, and removes the temporary folder last.
 */
#include "tests/chromium/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace tavro::tests::chromium {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using json = nlohmann::json;

// The page's half of the channel. It fetches /to-page, pausing 50 ms between polls, and gives each
// message to the first waiting recv() whose type fits, or queues it for a later one. A failed poll
// is ignored and tried again. The inline script comes before /test.js, so `tavro` and the handlers
// that report uncaught errors exist when the test's code starts.
constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>tavro test</title></head><body>
<script>
const tavro = (() => {
  const queue = [];
  const waiters = [];
  function deliver(m) {
    for (let i = 0; i < waiters.length; i++) {
      if (!waiters[i].type || waiters[i].type === m.type) {
        const w = waiters.splice(i, 1)[0];
        w.resolve(m);
        return;
      }
    }
    queue.push(m);
  }
  async function poll() {
    for (;;) {
      try {
        const r = await fetch('/to-page', {cache: 'no-store'});
        for (const m of await r.json()) deliver(m);
      } catch (e) {}
      await new Promise(r => setTimeout(r, 50));
    }
  }
  poll();
  return {
    send(m) {
      return fetch('/to-test', {method: 'POST', body: JSON.stringify(m)});
    },
    log(text) { return this.send({type: 'log', message: String(text)}); },
    recv(type) {
      const i = queue.findIndex(m => !type || m.type === type);
      if (i >= 0) return Promise.resolve(queue.splice(i, 1)[0]);
      return new Promise(resolve => waiters.push({type, resolve}));
    },
  };
})();
window.addEventListener('error', e => tavro.send({type: 'error', message: String(e.message)}));
window.addEventListener('unhandledrejection', e => tavro.send({type: 'error', message: String(e.reason)}));
</script>
<script src="/test.js"></script>
</body></html>
)html";

// The response announces that the connection closes, which matches serve_one reading one request
// per socket. The no-store header keeps the browser from answering a poll out of its cache.
std::string http_response(int status, std::string_view reason, std::string_view type, std::string_view body) {
  std::ostringstream o;
  o << "HTTP/1.1 " << status << ' ' << reason << "\r\n"
    << "Content-Type: " << type << "\r\n"
    << "Content-Length: " << body.size() << "\r\n"
    << "Cache-Control: no-store\r\n"
    << "Connection: close\r\n\r\n"
    << body;
  return o.str();
}

// A fresh Firefox profile's settings: nothing that Firefox would fetch or
// report on its own, so that the only traffic is the test's; the test's
// namespace has no route out anyway. Host candidates go out as addresses,
// not mDNS names, which the host skips.
constexpr std::string_view kFirefoxPrefs = R"js(
user_pref("app.update.disabledForTesting", true);
user_pref("app.update.auto", false);
user_pref("app.update.checkInstallTime", false);
user_pref("app.normandy.enabled", false);
user_pref("app.normandy.api_url", "");
user_pref("app.shield.optoutstudies.enabled", false);
user_pref("messaging-system.rsexperimentloader.enabled", false);
user_pref("services.settings.server", "http://127.0.0.1:9/v1");
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.archive.enabled", false);
user_pref("toolkit.telemetry.server", "");
user_pref("toolkit.telemetry.newProfilePing.enabled", false);
user_pref("toolkit.telemetry.shutdownPingSender.enabled", false);
user_pref("toolkit.telemetry.firstShutdownPing.enabled", false);
user_pref("toolkit.telemetry.bhrPing.enabled", false);
user_pref("toolkit.telemetry.updatePing.enabled", false);
user_pref("browser.ping-centre.telemetry", false);
user_pref("browser.crashReports.unsubmittedCheck.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("captivedetect.canonicalURL", "");
user_pref("network.connectivity-service.enabled", false);
user_pref("network.trr.mode", 5);
user_pref("network.sntp.pools", "");
user_pref("network.dns.disablePrefetch", true);
user_pref("network.prefetch-next", false);
user_pref("network.predictor.enabled", false);
user_pref("network.http.speculative-parallel-limit", 0);
user_pref("security.OCSP.enabled", 0);
user_pref("security.remote_settings.crlite_filters.enabled", false);
user_pref("security.remote_settings.intermediates.enabled", false);
user_pref("security.certerrors.mitm.priming.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.blockedURIs.enabled", false);
user_pref("browser.safebrowsing.passwords.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.downloads.remote.enabled", false);
user_pref("browser.safebrowsing.update.enabled", false);
user_pref("browser.safebrowsing.provider.google.updateURL", "");
user_pref("browser.safebrowsing.provider.google4.updateURL", "");
user_pref("browser.safebrowsing.provider.mozilla.updateURL", "");
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.systemAddon.update.enabled", false);
user_pref("extensions.systemAddon.update.url", "");
user_pref("extensions.blocklist.enabled", false);
user_pref("media.gmp-manager.updateEnabled", false);
user_pref("media.gmp-manager.url", "");
user_pref("media.gmp-gmpopenh264.autoupdate", false);
user_pref("media.gmp-widevinecdm.enabled", false);
user_pref("media.gmp-widevinecdm.autoupdate", false);
user_pref("browser.search.update", false);
user_pref("browser.region.update.enabled", false);
user_pref("browser.region.network.url", "");
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.newtabpage.activity-stream.feeds.telemetry", false);
user_pref("browser.newtabpage.activity-stream.telemetry", false);
user_pref("browser.newtabpage.activity-stream.feeds.system.topstories", false);
user_pref("browser.newtabpage.activity-stream.feeds.snippets", false);
user_pref("browser.startup.page", 0);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "about:blank");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("toolkit.startup.max_resumed_crashes", -1);
user_pref("browser.translations.enable", false);
user_pref("browser.uitour.enabled", false);
user_pref("identity.fxaccounts.enabled", false);
user_pref("dom.push.enabled", false);
user_pref("dom.push.serverURL", "");
user_pref("geo.enabled", false);
user_pref("geo.provider.network.url", "");
user_pref("browser.newtabpage.activity-stream.showSponsored", false);
user_pref("browser.newtabpage.activity-stream.showSponsoredTopSites", false);
user_pref("browser.topsites.contile.enabled", false);
user_pref("browser.urlbar.quicksuggest.enabled", false);
// Whatever these leave goes to a proxy that is not there, without so much
// as a name lookup: only the test's own address is reached directly.
user_pref("network.proxy.type", 1);
user_pref("network.proxy.http", "127.0.0.1");
user_pref("network.proxy.http_port", 9);
user_pref("network.proxy.ssl", "127.0.0.1");
user_pref("network.proxy.ssl_port", 9);
user_pref("network.proxy.socks_remote_dns", true);
user_pref("network.proxy.no_proxies_on", "@LISTEN@");
user_pref("media.peerconnection.ice.obfuscate_host_addresses", false);
)js";

// create_directory returns true only when it made the folder itself, so a name already in use
// draws another number and two runs cannot share a folder.
std::string temp_dir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / ("tavro-chromium-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) return p.string();
  }
}

}  // namespace

// `mu` guards the queues, the error and log lists and `page_runs`, which the server thread and the
// test's thread both touch. `script` is set before the server thread starts and stays unchanged,
// so it is read without the lock. The process id and the paths are used by the test's thread
// alone.
struct ChromiumHarness::Impl {
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::string script;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<json> from_page;
  std::vector<json> to_page;
  // Copies of the texts of error and log messages. The messages themselves also go into
  // `from_page`, where receive() can take them.
  std::vector<std::string> errors, logs;
  // Set by the page's first poll, which shows that its script is running; a request for the page
  // alone would not.
  bool page_runs = false;

  // -1 while there is no child to reap; the destructor signals a group only for a positive value.
  pid_t pid = -1;
  std::string profile_dir;
  std::string output_path;

  // Also runs for a harness that failed halfway, so each step first checks that there is something
  // to undo. The browser must be gone before the folder is removed, as its profile and log are in
  // there, and the server thread must be joined before the members it uses are destroyed.
  ~Impl() {
    if (pid > 0) {
      // Chromium and its helpers share the process group we gave it.
      const pid_t group = pid;
      // A negative number addresses the whole group, whose id is the browser's pid. The browser
      // then has about a second, 50 rounds of 20 ms, to end before SIGKILL.
      kill(-group, SIGTERM);
      bool reaped = false;
      for (int i = 0; i < 50 && !reaped; ++i) {
        reaped = waitpid(pid, nullptr, WNOHANG) == pid;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      kill(-group, SIGKILL);  // what is left of the group, if anything
      // A child can be reaped once, so this waits only if the loop above did not succeed.
      if (!reaped) waitpid(pid, nullptr, 0);
      pid = -1;
    }
    // Without stop() the pending accept would keep run() going and the join would not return.
    io.stop();
    if (thread.joinable()) thread.join();
    if (!profile_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(profile_dir, ec);
    }
  }

  // Runs on the server thread. The message routes hold the lock only while they move data and
  // notify after releasing it, so a woken test need not wait for the mutex again.
  std::string handle(std::string_view method, std::string_view path, std::string body) {
    if (method == "GET" && path == "/") return http_response(200, "OK", "text/html; charset=utf-8", kPage);
    if (method == "GET" && path == "/test.js") {
      // As the body of an async function the script may use await. Whatever it throws is sent as
      // an 'error' message, with the stack if there is one. The newline before the closing brace
      // keeps a final // comment in the script from swallowing it.
      std::string js = "(async () => {\n" + script + "\n})().catch(e => tavro.send({type: 'error', message: String(e && e.stack || e)}));\n";
      return http_response(200, "OK", "text/javascript; charset=utf-8", js);
    }
    if (method == "GET" && path == "/to-page") {
      json out = json::array();
      {
        std::lock_guard lock(mu);
        // One poll takes everything pending, in the order sent; with nothing pending the page gets
        // an empty array.
        for (auto& m : to_page) out.push_back(std::move(m));
        to_page.clear();
        page_runs = true;
      }
      cv.notify_all();
      return http_response(200, "OK", "application/json", out.dump());
    }
    if (method == "POST" && path == "/to-test") {
      // The last argument turns exceptions off, so malformed JSON comes back as a discarded value.
      // Other non-objects are refused too, because value() below throws on them.
      auto m = json::parse(body, nullptr, false);
      if (m.is_discarded() || !m.is_object()) return http_response(400, "Bad Request", "text/plain", "bad json");
      {
        std::lock_guard lock(mu);
        auto type = m.value("type", "");
        if (type == "error") errors.push_back(m.value("message", ""));
        if (type == "log") logs.push_back(m.value("message", ""));
        from_page.push_back(std::move(m));
      }
      cv.notify_all();
      return http_response(204, "No Content", "text/plain", "");
    }
    return http_response(404, "Not Found", "text/plain", "not found");
  }
};

namespace {

// The socket is a parameter taken by value, so it lives in the coroutine's frame and closes with
// it. A peer that hangs up or a length that is no number ends in the catch and costs this
// connection only.
asio::awaitable<void> serve_one(ChromiumHarness::Impl* impl, tcp::socket socket) {
  try {
    asio::streambuf buf;
    std::size_t n = co_await asio::async_read_until(socket, buf, "\r\n\r\n", asio::use_awaitable);
    // The read may go past the blank line. `n` counts the bytes up to and including it, and what
    // is left in the buffer is the start of the body.
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    std::istringstream hs(head);
    std::string method, path, version;
    hs >> method >> path >> version;
    std::size_t length = 0;
    std::string line;
    while (std::getline(hs, line)) {
      // Header names ignore letter case. The prefix has 15 characters, and stoul skips the space
      // after it and stops at the trailing \r. Without this header the length stays 0.
      if (base::ascii_lower(line).rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
    }
    // A body over 1 MiB is dropped unanswered before memory is set aside for it; exactly 1048576
    // bytes still pass.
    if (length > (1u << 20)) co_return;
    std::string body(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    // Only the missing part is read: with a length of 100 and 30 bytes already buffered, `rest`
    // takes 70.
    if (body.size() < length) {
      std::string rest(length - body.size(), '\0');
      co_await asio::async_read(socket, asio::buffer(rest), asio::use_awaitable);
      body += rest;
    }
    std::string response = impl->handle(method, path, std::move(body));
    co_await asio::async_write(socket, asio::buffer(response), asio::use_awaitable);
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
  } catch (const std::exception&) {
  }
}

// Each connection gets its own coroutine, so a slow one does not hold up the next. They share the
// one server thread and take turns at each co_await. as_tuple delivers an accept error as a value,
// which ends the loop.
asio::awaitable<void> accept_loop(ChromiumHarness::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(impl->io, serve_one(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

std::optional<std::string> firefox_program() {
  for (const char* p : {"/usr/bin/firefox-esr", "/usr/bin/firefox"})
    if (access(p, X_OK) == 0) return std::string(p);
  return std::nullopt;
}

ChromiumHarness::ChromiumHarness(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
ChromiumHarness::~ChromiumHarness() = default;

// An early return destroys `impl`, which undoes what was set up so far. The server has to listen
// before the browser is spawned, since the port is part of the address on its command line.
base::Result<std::unique_ptr<ChromiumHarness>> ChromiumHarness::start(std::string script, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->script = std::move(script);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(options.listen_address, ec);
  if (ec) return std::unexpected(base::Error::msg("browser harness: bad address {}", options.listen_address));
  impl->acceptor.emplace(impl->io);
  impl->acceptor->open(addr.is_v4() ? tcp::v4() : tcp::v6(), ec);
  // Port 0 lets the system choose a free port, so harnesses can run side by side; the number is
  // read back below. Each step runs only if the one before succeeded, so `ec` keeps the first
  // error.
  if (!ec) impl->acceptor->bind(tcp::endpoint(addr, 0), ec);
  if (!ec) impl->acceptor->listen(64, ec);
  if (ec) {
    return std::unexpected(base::Error::msg("browser harness: listen on {}: {}", options.listen_address, ec.message()));
  }
  auto port = impl->acceptor->local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the io_context has no
  // work. The pending accept then keeps it running.
  asio::co_spawn(impl->io, accept_loop(impl.get()), asio::detached);
  impl->thread = std::thread([io = &impl->io] { io->run(); });

  const bool firefox = options.browser == Browser::Firefox;
  std::string program = options.chromium;
  if (firefox) program = !options.firefox.empty() ? options.firefox : firefox_program().value_or("firefox");
  if (access(program.c_str(), X_OK) != 0) {
    return std::unexpected(base::Error::msg("browser harness: {} is not installed", program));
  }
  impl->profile_dir = temp_dir();
  impl->output_path = impl->profile_dir + (firefox ? "/firefox.log" : "/chromium.log");
  std::string url = "http://" + options.listen_address + ":" + std::to_string(port) + "/";
  const std::string profile = impl->profile_dir + "/profile";
  std::vector<std::string> args;
  // The browser's environment: ours, with Firefox's home and caches in the
  // temporary folder too, and no crash reporter.
  std::vector<std::string> env;
  // The variables left out for Firefox are given new values below. Two entries with one name would
  // leave it open which of them counts. Chromium gets the environment unchanged.
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    if (!firefox || !(var.starts_with("HOME=") || var.starts_with("XDG_CACHE_HOME=") || var.starts_with("MOZ_")))
      env.emplace_back(var);
  }
  if (firefox) {
    std::error_code ec;
    std::filesystem::create_directories(profile, ec);
    std::string prefs(kFirefoxPrefs);
    // The placeholder has 8 characters and must stay in the prefs: without it find() gives npos
    // and replace() throws. Only its first occurrence is replaced.
    prefs.replace(prefs.find("@LISTEN@"), 8, options.listen_address);
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // Firefox starts.
    std::ofstream(profile + "/prefs.js") << prefs;
    env.push_back("HOME=" + impl->profile_dir);
    env.push_back("XDG_CACHE_HOME=" + impl->profile_dir + "/cache");
    env.push_back("MOZ_CRASHREPORTER_DISABLE=1");
    // A release build takes another remote-settings server only with this.
    env.push_back("MOZ_REMOTE_SETTINGS_DEVTOOLS=1");
    args = {program, "--headless", "--no-remote", "--new-instance", "--profile", profile};
  } else {
    // Chromium refuses to run as root with its sandbox on, hence --no-sandbox. Disabling the mDNS
    // feature makes host candidates carry addresses, like the last Firefox pref.
    args = {
        program,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-features=WebRtcHideLocalIpsWithMdns",
        "--mute-audio",
        "--user-data-dir=" + profile,
    };
  }
  for (auto& a : options.extra_args) args.push_back(a);
  args.push_back(url);
  // posix_spawn takes arrays of char* that end in a null pointer. They point into the strings of
  // `args` and `env`, so neither vector may change before the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child carries these actions out in the order added, so descriptor 1 must be opened on the
  // log before it is copied to 2. Both output streams then share one file and one write position.
  posix_spawn_file_actions_addopen(&fa, 1, impl->output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 puts the child into a new group named after its own pid. ~Impl can then signal the
  // browser and its helpers together without hitting the test process.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&impl->pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno. After a failure the pid's value
  // is unspecified, so it goes back to -1 and the destructor signals nobody.
  if (rc != 0) {
    impl->pid = -1;
    return std::unexpected(base::Error::from_errno(rc).context("browser harness: start " + program));
  }
  const auto limit = std::chrono::steady_clock::now() + options.page_limit;
  // Waiting in slices of 200 ms leaves room to look at the child in between, so a browser that
  // died early is noticed long before a generous page_limit runs out. A wake-up within a slice
  // just tests `page_runs` again.
  for (std::unique_lock lock(impl->mu); !impl->page_runs;) {
    if (impl->cv.wait_for(lock, std::chrono::milliseconds(200)) == std::cv_status::no_timeout) continue;
    int status = 0;
    const bool gone = waitpid(impl->pid, &status, WNOHANG) == impl->pid;
    // waitpid has reaped the child, and the system may give its number to another process, so the
    // destructor must not use it.
    if (gone) impl->pid = -1;
    if (gone || std::chrono::steady_clock::now() >= limit) {
      // The mutex is destroyed along with `failed`, so it must not be held by then. Moving `impl`
      // into a harness lets chromium_output_tail() read the log for the message before the
      // destructor removes the folder.
      lock.unlock();
      ChromiumHarness failed(std::move(impl));
      return std::unexpected(base::Error::msg("browser harness: {} before its page ran\n{}",
                                              gone ? "the browser ended" : "time ran out",
                                              failed.chromium_output_tail()));
    }
  }
  return std::unique_ptr<ChromiumHarness>(new ChromiumHarness(std::move(impl)));
}

// Returns without waiting for delivery. The script need not be in recv() yet, as the page keeps
// messages that nobody is waiting for.
void ChromiumHarness::send(json message) {
  std::lock_guard lock(impl_->mu);
  impl_->to_page.push_back(std::move(message));
}

// Takes the oldest message of the given type, or the oldest of all if the type is empty, and
// leaves the rest in order for later calls. The queue is searched before the first wait, so a zero
// timeout still finds what is already there. A script error does not cut short a wait for another
// type; errors() shows it.
std::optional<json> ChromiumHarness::receive(std::string_view type, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (bool timed_out = false;;) {
    for (auto it = impl_->from_page.begin(); it != impl_->from_page.end(); ++it) {
      if (type.empty() || it->value("type", "") == type) {
        json m = std::move(*it);
        impl_->from_page.erase(it);
        return m;
      }
    }
    // After the timeout, one last look at what arrived with it.
    if (timed_out) return std::nullopt;
    // The wait releases the mutex so that the server thread can add messages. The deadline is
    // fixed once, so messages of other types wake the loop without extending it.
    timed_out = impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout;
  }
}

// Returns a copy made under the lock, because the server thread may append at any time. Entries
// stay here even after receive() has taken the message.
std::vector<std::string> ChromiumHarness::errors() const {
  std::lock_guard lock(impl_->mu);
  return impl_->errors;
}

std::vector<std::string> ChromiumHarness::logs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->logs;
}

// Reads the log anew on each call, also while the browser is still writing. A file that cannot be
// opened gives an empty string. With `bytes` at 100, a log of 250 bytes yields its last 100, and
// the cut may fall inside a line or a character.
std::string ChromiumHarness::chromium_output_tail(std::size_t bytes) const {
  std::ifstream f(impl_->output_path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

}  // namespace tavro::tests::chromium
