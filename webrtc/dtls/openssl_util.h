// Small helpers around OpenSSL's error queue and encodings.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct x509_st X509;

namespace tavro::webrtc::dtls {

// Drains OpenSSL's error queue of this thread into one error: "what: text".
base::Error openssl_error(std::string_view what);
// Empties this thread's error queue (stale entries confuse SSL_get_error).
void clear_openssl_errors();
std::vector<std::uint8_t> der_of(X509* cert);

}  // namespace tavro::webrtc::dtls
