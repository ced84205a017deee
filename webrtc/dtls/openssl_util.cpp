/*
 * Turns this thread's OpenSSL error queue into base::Error values and encodes certificates as DER.
 */
#include "webrtc/dtls/openssl_util.h"

#include <string>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace tavro::webrtc::dtls {

base::Error openssl_error(std::string_view what) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  if (text.empty()) text = "unknown OpenSSL failure";
  return base::Error(std::move(text)).context(std::string(what));
}

void clear_openssl_errors() { ERR_clear_error(); }

std::vector<std::uint8_t> der_of(X509* cert) {
  std::vector<std::uint8_t> out;
  // The first call only measures. The second writes through `p`, a separate pointer because
  // i2d_X509 advances it. On failure the result is empty.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

}  // namespace tavro::webrtc::dtls
