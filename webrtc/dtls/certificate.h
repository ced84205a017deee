// The self-signed certificate a peer connection presents in its DTLS
// handshake, and certificate fingerprints as SDP carries them (RFC 8122).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tavro::webrtc::dtls {

// One "a=fingerprint" value: a hash algorithm name in lower case
// ("sha-256") and the digest as upper-case hex pairs joined by ':'.
struct Fingerprint {
  std::string algorithm;
  std::string value;

  // "sha-256 AB:CD:..." (algorithm case-insensitive, hex of either case).
  static base::Result<Fingerprint> parse(std::string_view attribute_value);
  // Digest of a DER certificate; algorithms: sha-1, sha-224, sha-256,
  // sha-384, sha-512.
  static base::Result<Fingerprint> of_der(std::string_view algorithm, std::span<const std::uint8_t> der);

  std::string to_string() const { return algorithm + " " + value; }
  bool operator==(const Fingerprint&) const = default;
};

class Certificate {
 public:
  // ECDSA P-256 key, self-signed with SHA-256, valid from a day ago for
  // `lifetime`.
  static base::Result<Certificate> generate(std::chrono::hours lifetime = std::chrono::hours(24 * 30));

  // SHA-256 fingerprint of the certificate, the form SDP carries.
  const Fingerprint& fingerprint() const { return fingerprint_; }
  base::Result<Fingerprint> fingerprint(std::string_view algorithm) const;
  std::vector<std::uint8_t> der() const;

  X509* x509() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

 private:
  Certificate() = default;
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
  Fingerprint fingerprint_;
};

}  // namespace tavro::webrtc::dtls
