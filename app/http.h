// Blocking HTTP requests for the desktop services (update manifest and
// archive, preview upload), over libcurl.
//
// A response of 400 or more is a failure with the text
// "{url}: status code {status}", followed by " (redirected from {first url})"
// when redirects were followed. Certificates are checked against the
// system's store, or the file named by SSL_CERT_FILE when it is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "name: value"
  std::string body;                  // sent for PUT
  std::chrono::milliseconds timeout{8000};  // for the whole request
  // Schemes allowed for the URL itself and for redirects ("https" or
  // "http,https"). Redirects are not followed when follow_redirects is false.
  std::string protocols = "http,https";
  bool follow_redirects = true;
  std::string redirect_protocols = "https";
  // The body is refused with "response body too large" past this size.
  std::size_t max_body = 1 << 20;
  // When set, the body goes here chunk by chunk instead of into the response;
  // returning false aborts the transfer with `sink_error`.
  std::function<bool(std::string_view chunk)> sink;
  // A stop request ends the transfer within about a second with the
  // failure "stopped".
  std::stop_token stop;
};

struct Response {
  long status = 0;
  std::string body;
  std::string url;  // after redirects
};

struct Failure {
  std::string text;
  long status = 0;  // the HTTP status when the failure is one
};

std::expected<Response, Failure> perform(const Request& request, std::string* sink_error = nullptr);

// Lower-case hexadecimal SHA-256, for callers that hash as they stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();

 private:
  void* ctx_;
};

}  // namespace tavro::http
