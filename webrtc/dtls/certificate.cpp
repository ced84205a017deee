/*
 * Creates the self-signed DTLS certificate and produces or parses the fingerprints that identify
 * it. Parsed and computed fingerprints are brought to one form, lower-case name and upper-case hex
 * pairs, so they can be compared as plain strings. generate() builds key and certificate, signs,
 * and then hashes the DER encoding; the order matters because the hash covers the signature.
 * Failures come back as error results, with OpenSSL's objects held by owners that free them on
 * early returns.
 */
#include "webrtc/dtls/certificate.h"

#include <cctype>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "base/text.h"
#include "webrtc/dtls/openssl_util.h"

namespace tavro::webrtc::dtls {
namespace {

// Takes the name in lower case.
const EVP_MD* digest_for(std::string_view a) {
  // Matches exact spellings only, and callers treat the null result as an unsupported hash.
  if (a == "sha-1") return EVP_sha1();
  if (a == "sha-224") return EVP_sha224();
  if (a == "sha-256") return EVP_sha256();
  if (a == "sha-384") return EVP_sha384();
  if (a == "sha-512") return EVP_sha512();
  return nullptr;
}

// Writes the high nibble first with ':' between bytes: {0xAB, 0x05} gives "AB:05", and an empty
// span gives an empty string.
std::string hex_pairs(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ':';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace

// Splits at the first space and normalises both halves: " SHA-256 ab:cd " becomes "sha-256" and
// "AB:CD". The hash name and digest length are not checked here, so an unknown hash still parses
// and is refused only when of_der() is asked for it.
base::Result<Fingerprint> Fingerprint::parse(std::string_view v) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  v = trim(v);
  auto sp = v.find(' ');
  if (sp == std::string_view::npos) {
    return std::unexpected(base::Error::msg("fingerprint \"{}\": expected \"<hash> <hex pairs>\"", v));
  }
  std::string alg = base::ascii_lower(v.substr(0, sp));
  std::string_view hex = trim(v.substr(sp + 1));
  // Pairs of hex digits separated by ':'.
  if (hex.empty() || (hex.size() + 1) % 3 != 0) {
    return std::unexpected(base::Error::msg("fingerprint \"{}\": malformed digest", v));
  }
  std::string value;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    char c = hex[i];
    // The length check above leaves only whole pairs, n pairs taking 3n - 1 characters, so indexes
    // 2, 5, 8 and so on must be separators and the last character is a digit.
    if (i % 3 == 2) {
      if (c != ':') return std::unexpected(base::Error::msg("fingerprint \"{}\": malformed digest", v));
      value += ':';
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        return std::unexpected(base::Error::msg("fingerprint \"{}\": malformed digest", v));
      }
      value += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return Fingerprint{std::move(alg), std::move(value)};
}

// Hashes the bytes as given, without checking that they form a certificate. The error quotes the
// caller's spelling of the name, the result carries the lower-case one.
base::Result<Fingerprint> Fingerprint::of_der(std::string_view algorithm, std::span<const std::uint8_t> der) {
  std::string alg = base::ascii_lower(algorithm);
  const EVP_MD* md = digest_for(alg);
  if (!md) return std::unexpected(base::Error::msg("unsupported fingerprint hash \"{}\"", algorithm));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), out, &n, md, nullptr) != 1) {
    return std::unexpected(openssl_error("digest"));
  }
  return Fingerprint{std::move(alg), hex_pairs({out, n})};
}

base::Result<Certificate> Certificate::generate(std::chrono::hours lifetime) {
  EVP_PKEY* raw_key = EVP_EC_gen("P-256");
  if (!raw_key) return std::unexpected(openssl_error("generate P-256 key"));
  // Takes ownership at once, so the returns below free the key.
  std::shared_ptr<EVP_PKEY> key(raw_key, EVP_PKEY_free);

  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (!cert) return std::unexpected(openssl_error("new certificate"));
  // The field counts from zero: 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);

  // A random positive 63-bit serial; nothing checks it, but peers see it.
  std::uint8_t serial_bytes[8];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return std::unexpected(openssl_error("random serial"));
  // Clears the top bit of the big-endian number, leaving 63 bits.
  serial_bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  // Freed before the result is tested, so both outcomes release it; BN_free accepts null.
  BN_free(bn);
  if (!serial_ok) return std::unexpected(openssl_error("certificate serial"));

  // Backdated a day so that a peer whose clock lags still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  // Counted in seconds from now, not from the backdated start: 720 hours give 2592000.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(lifetime.count()) * 3600);

  // Points into the certificate, so the entry added next changes the subject in place.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1,
                             0);
  // Issuer equal to subject is what marks the certificate as self-issued.
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return std::unexpected(openssl_error("certificate key"));
  // Must follow every field change, since the signature covers them. On success the call returns
  // the signature's length, hence the test for <= 0.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return std::unexpected(openssl_error("sign certificate"));

  Certificate c;
  c.cert_ = std::move(cert);
  c.key_ = std::move(key);
  // c.der() reads cert_, so the certificate has to be moved into c first.
  auto fp = Fingerprint::of_der("sha-256", c.der());
  if (!fp) return std::unexpected(std::move(fp.error()));
  c.fingerprint_ = std::move(*fp);
  return c;
}

// Computes the digest anew on each call, unlike the overload without arguments, which returns the
// SHA-256 value stored by generate().
base::Result<Fingerprint> Certificate::fingerprint(std::string_view algorithm) const {
  return Fingerprint::of_der(algorithm, der());
}

std::vector<std::uint8_t> Certificate::der() const { return der_of(cert_.get()); }

}  // namespace tavro::webrtc::dtls
