// tavro-signal-dev: a local signalling server for development and tests.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "tests/signal_dev/server.h"
#include "tests/signal_dev/update_manifest.h"

namespace {

// Parses the command line into ServerOptions, starts the server, and prints its address on stdout,
// after the update key when one was made. The main thread then waits in sigwait while the server
// works on a thread of its own; SIGINT or SIGTERM ends the wait, stops the server and gives exit
// code 0. Bad options, unreadable files and a failed start go through fail, which writes to stderr
// and gives exit code 2.
constexpr const char* kUsage = R"(usage: tavro-signal-dev [options]

A local signalling server: rooms on /rooms/{ROOM}/ws (JSON text frames),
preview upload PUT /rooms/{ROOM}/preview (bearer token = the host's resume
token, image/jpeg) and the picture GET /p/{ROOM}.jpg, all on one port.

options:
  --listen IP:PORT      address to listen on (default 127.0.0.1:8787; port 0
                        picks a free one; "localhost" means 127.0.0.1)
  --tls-cert FILE       PEM certificate chain: serve wss/https instead of ws/http
  --tls-key FILE        PEM private key of that certificate
  --max-guests N        guests per room before "room {} is full" (default 16)
  --host-grace-ms N     how long a host that dropped without bye keeps its
                        place for a resumed rejoin (default 10000; 0: none)
  --ice-url URL         an ICE server URL handed out in welcome (repeatable;
                        none by default)
  --update-version V    serve GET /updates/latest.json: a manifest offering
                        version V (digits and dots), signed with a key made
                        for this run; its public half is printed first as
                        "update key HEX" (for TAVRO_UPDATE_PUBKEY)
  -h, --help            this text

It prints "listening on URL" once ready and stops cleanly on SIGINT or SIGTERM.
)";

// Gives nullopt when the file cannot be opened; an empty file is a success with an empty string.
// Binary mode keeps the bytes as they are.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int fail(const std::string& msg) {
  fmt::print(stderr, "tavro-signal-dev: {}\n", msg);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavro::signal_dev;
  ServerOptions opt;
  opt.listen = "127.0.0.1:8787";
  std::string cert_file, key_file, update_key;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    std::string v;
    if (a == "--listen" || a == "--tls-cert" || a == "--tls-key" || a == "--max-guests" ||
        a == "--host-grace-ms" || a == "--ice-url" || a == "--update-version") {
      // An option that stands last has no value: "--max-guests" alone ends here.
      if (i + 1 >= argc) return fail(fmt::format("{} needs a value", a));
      v = argv[++i];
    } else {
      return fail(fmt::format("unknown option {} (see --help)", a));
    }
    try {
      if (a == "--listen") opt.listen = v;
      if (a == "--tls-cert") cert_file = v;
      if (a == "--tls-key") key_file = v;
      // std::stoul throws on "abc" (no digits) and on a number too large for unsigned long; both
      // end in the catch below.
      if (a == "--max-guests") opt.hub.max_guests = std::stoul(v);
      if (a == "--host-grace-ms") opt.hub.host_grace = std::chrono::milliseconds(std::stoul(v));
    } catch (const std::exception&) {
      return fail(fmt::format("{}: not a number: {}", a, v));
    }
    if (a == "--update-version") {
      // The manifest is made while parsing, so a version it refuses ends the program before any
      // port is opened.
      auto manifest = make_update_manifest(v);
      if (!manifest) return fail(fmt::format("{:#}", manifest.error()));
      opt.update_manifest = std::move(manifest->body);
      update_key = std::move(manifest->public_key);
    }
    if (a == "--ice-url") {
      // All URLs share one server entry: two --ice-url options give one entry with two urls, not
      // two entries.
      if (opt.hub.ice.ice_servers.empty()) opt.hub.ice.ice_servers.emplace_back();
      opt.hub.ice.ice_servers.front().urls.push_back(v);
    }
  }
  // True when exactly one of the two is given; both or neither is fine.
  if (cert_file.empty() != key_file.empty()) return fail("--tls-cert and --tls-key go together");
  if (!cert_file.empty()) {
    auto cert = read_file(cert_file);
    if (!cert) return fail("cannot read " + cert_file);
    auto key = read_file(key_file);
    if (!key) return fail("cannot read " + key_file);
    opt.tls = CertPair{std::move(*cert), std::move(*key)};
  }

  // Block the stop signals before the server's thread exists, so that only
  // sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto server = Server::start(std::move(opt));
  if (!server) return fail(fmt::format("{:#}", server.error()));
  if (!update_key.empty()) fmt::print("update key {}\n", update_key);
  fmt::print("listening on {}\n", (*server)->base_url());
  // Stdout is fully buffered when it is a pipe, so without the flush a script waiting for the
  // address would see nothing until exit.
  std::fflush(stdout);

  int sig = 0;
  // A signal that came before this call is not lost: being blocked, it stays pending and sigwait
  // takes it at once.
  sigwait(&stop_signals, &sig);
  (*server)->stop();
  fmt::print("stopped ({})\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}
