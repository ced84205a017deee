/*
 * Generates a fresh P-256 key, builds a certificate around it, signs the certificate with that
 * same key and returns both as PEM text. The OpenSSL objects sit in smart pointers, so an early
 * error return frees whatever was already made.
 */
#include "tests/signal_dev/cert.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/net.h"

namespace tavro::signal_dev {

namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the pointer stays the size of a
// raw one. Any result of the free function is dropped.
template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// The BIO keeps ownership of the bytes it points to, so they are copied out before it is freed.
std::string bio_text(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

base::Result<CertPair> make_self_signed(const std::vector<std::string>& names) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(base::Error("key generation failed"));
  X509Ptr x(X509_new());
  // The field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Starting an hour in the past lets a peer whose clock runs slightly behind accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  // Points into the certificate, which owns it. Using the same name as issuer below is what makes
  // the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(x.get());
  const std::string cn = names.empty() ? "localhost" : names.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);

  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (base::IpAddr::parse(n) ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str()));
    if (!ext) return std::unexpected(base::Error("bad subject alternative names"));
    // The certificate takes its own copy, so ext still frees the original.
    X509_add_ext(x.get(), ext.get(), -1);
  }
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return std::unexpected(base::Error("signing failed"));

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), x.get());
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return CertPair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace tavro::signal_dev
