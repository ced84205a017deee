/*
 * Runs one blocking libcurl transfer per call and reduces its outcome to a Response or a Failure;
 * it also hashes streamed bytes with OpenSSL. perform keeps a Transfer on its stack that on_data
 * fills, while on_progress polls the request's stop token. The callbacks can only abort, so
 * on_data leaves flags that perform reads afterwards to pick the failure text. Sha256 stands
 * apart: update as often as needed, then hex once.
 */
#include "app/http.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "app/hex.h"

namespace tavro::http {

namespace {

struct Transfer {
  const Request* request;
  std::string body;
  std::size_t received = 0;
  bool too_large = false;
  bool sink_refused = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->received += n;
  // The total is checked before delivery, so neither sink nor body gets the chunk that crosses the
  // limit. With max_body 10, chunks of 6 and 4 bytes pass and one further byte is refused.
  if (t->received > t->request->max_body) {
    t->too_large = true;
    // Returning fewer bytes than were offered makes libcurl end the transfer with a write error.
    return 0;
  }
  if (t->request->sink) {
    if (!t->request->sink(std::string_view(data, n))) {
      t->sink_refused = true;
      return 0;
    }
  } else {
    t->body.append(data, n);
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, which perform reports as
  // "stopped".
  return static_cast<const Request*>(user)->stop.stop_requested() ? 1 : 0;
}

void init_once() {
  // Concurrent first requests wait here until the one global initialisation is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<Response, Failure> perform(const Request& request, std::string* sink_error) {
  init_once();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(Failure{"http client unavailable"});
  Transfer transfer{&request};
  // libcurl keeps a pointer to this buffer, so it must outlive the handle; it stays empty when
  // libcurl has no detail to add.
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_protocols.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "tavro");
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  if (request.stop.stop_possible()) {
    // libcurl calls this at least once a second, also while it resolves
    // and connects.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request);
  }
  if (request.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    // libcurl does not copy these bytes, so request.body must stay unchanged until the transfer
    // ends. This option alone would select POST, hence the custom verb above; the explicit size
    // lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  long redirects = 0;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective URL belongs to the handle, so it is copied before cleanup frees it.
  std::string final_url = effective ? effective : request.url;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(Failure{"stopped"});
  // Both flags come before the general rc test, because either abort otherwise shows up only as a
  // generic write error.
  if (transfer.too_large) return std::unexpected(Failure{"response body too large"});
  if (transfer.sink_refused)
    return std::unexpected(Failure{sink_error && !sink_error->empty() ? *sink_error : "download aborted"});
  if (rc != CURLE_OK) return std::unexpected(Failure{error[0] ? std::string(error) : curl_easy_strerror(rc)});
  // Reached only after a complete transfer: an error page larger than max_body is reported by its
  // size, not its status.
  if (status >= 400) {
    std::string text = fmt::format("{}: status code {}", final_url, status);
    if (redirects > 0) text += fmt::format(" (redirected from {})", request.url);
    return std::unexpected(Failure{std::move(text), status});
  }
  return Response{status, std::move(transfer.body), std::move(final_url)};
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char digest[32];
  unsigned len = 0;
  // Finalising ends the digest, so neither update nor hex may follow on this object.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  return hex::encode(std::span(digest, len));
}

}  // namespace tavro::http
