// A self-signed certificate for local TLS tests.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavro::signal_dev {

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

// An ECDSA P-256 certificate valid for a day, its subject alternative names
// being `names` (host names, or IP addresses written as such).
base::Result<CertPair> make_self_signed(const std::vector<std::string>& names);

}  // namespace tavro::signal_dev
