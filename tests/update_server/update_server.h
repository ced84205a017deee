// A small HTTP(S) server standing in for the product's web server in the
// updater's tests: it serves fixed answers by path (the manifest, archives,
// redirects, errors) on 127.0.0.1 and records what was asked.
//
//   auto server = UpdateServer::start(make_self_signed({"127.0.0.1"}).value());
//   server->set("/updates/latest.json", {200, manifest_text});
//   ::setenv("TAVRO_UPDATE_URL", (server->base_url() + "/updates/latest.json").c_str(), 1);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/signal_dev/cert.h"

namespace tavro::update_server {

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A 302 to `location`.
Answer redirect(std::string location);

class UpdateServer {
 public:
  // https when a certificate is given (clients trust it through SSL_CERT_FILE).
  static std::unique_ptr<UpdateServer> start(std::optional<signal_dev::CertPair> tls = std::nullopt);
  ~UpdateServer();

  // "http(s)://127.0.0.1:PORT"
  std::string base_url() const;
  // Answers requests for `path` (query ignored); unknown paths get 404.
  void set(const std::string& path, Answer answer);
  // "METHOD /path" of every request so far.
  std::vector<std::string> requests() const;

  struct Impl;

 private:
  explicit UpdateServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::update_server
