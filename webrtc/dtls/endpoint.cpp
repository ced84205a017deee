#include "webrtc/dtls/endpoint.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/log.h"
#include "webrtc/dtls/openssl_util.h"
#include "webrtc/wire.h"

// The retransmission clock below relies on OpenSSL handing the datagram BIO a
// pointer to its own struct timeval deadline, which is how the 3.0 series
// works. 3.2 moved to a different time type.
static_assert(OPENSSL_VERSION_NUMBER >= 0x30000000L && OPENSSL_VERSION_NUMBER < 0x30200000L,
              "the DTLS retransmission clock is written for OpenSSL 3.0 and 3.1");

namespace tavro::webrtc::dtls {
namespace {

constexpr std::string_view kLog = "tavro::webrtc::dtls";
constexpr std::size_t kMaxEarlyDatagrams = 16;
constexpr std::size_t kMaxInbox = 64;
// OpenSSL's own timer is set so far out that it never fires by itself; our
// clock decides when a flight is retransmitted (see Impl::force_timeout).
constexpr unsigned int kOpenSslTimerUs = 3600u * 1000u * 1000u;
constexpr std::string_view kSrtpExporterLabel = "EXTRACTOR-dtls_srtp";

// AES-GCM only: every encrypted record then carries an 8-byte explicit nonce
// and a 16-byte tag, which lets check_record_framing drop records too short
// to be genuine before OpenSSL sees them (OpenSSL 3.0 wedges the association
// on such a record instead of discarding it).
constexpr const char* kCipherList = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";
constexpr std::size_t kMinEncryptedBody = 8 + 16;

}  // namespace

struct Endpoint::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  // Datagram BIO state.
  std::deque<std::vector<std::uint8_t>> inbox;
  std::vector<std::uint8_t> pending;  // records of the datagram being built
  std::deque<std::vector<std::uint8_t>> outbox;
  std::size_t mtu = 1200;

  // Retransmission clock.
  struct timeval* openssl_deadline = nullptr;  // OpenSSL's own, see above
  std::optional<Instant> timer_deadline;
  std::chrono::milliseconds rto{0};
  std::chrono::milliseconds initial_rto{0};
  std::chrono::milliseconds max_rto{0};
  bool forcing = false;
  Instant now{};

  std::vector<Fingerprint> expected;
  std::optional<Fingerprint> remote_fingerprint;
  std::optional<base::Error> verify_error;

  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees the BIO too
    if (ctx) SSL_CTX_free(ctx);
  }

  // OpenSSL started, restarted or stopped its retransmission timer.
  void on_openssl_timer(struct timeval* tv) {
    openssl_deadline = tv;
    if (tv->tv_sec == 0 && tv->tv_usec == 0) {
      timer_deadline.reset();
      rto = initial_rto;
      return;
    }
    if (forcing) rto = std::min(rto * 2, max_rto);
    timer_deadline = now + rto;
  }

  // Makes OpenSSL see its timer as expired and retransmit the last flight.
  // Returns false when OpenSSL gave up (too many retransmissions).
  bool force_timeout() {
    if (!openssl_deadline || (openssl_deadline->tv_sec == 0 && openssl_deadline->tv_usec == 0)) {
      timer_deadline.reset();
      return true;
    }
    openssl_deadline->tv_sec = 1;  // long past, but not the "no timer" value
    openssl_deadline->tv_usec = 0;
    forcing = true;
    int r = DTLSv1_handle_timeout(ssl);
    forcing = false;
    return r >= 0;
  }

  void flush_pending() {
    if (!pending.empty()) {
      outbox.push_back(std::move(pending));
      pending.clear();
    }
  }

  bool matches_expected(X509* cert) {
    auto der = der_of(cert);
    for (const auto& fp : expected) {
      auto got = Fingerprint::of_der(fp.algorithm, der);
      if (!got) continue;  // a hash we do not know; another line may match
      if (got->value == fp.value) {
        remote_fingerprint = *got;
        return true;
      }
    }
    auto got = Fingerprint::of_der("sha-256", der);
    std::string want;
    for (const auto& fp : expected) {
      if (!want.empty()) want += ", ";
      want += fp.to_string();
    }
    if (want.empty()) want = "none";
    verify_error = base::Error::msg("dtls: remote certificate fingerprint mismatch: expected {}, got {}", want,
                                    got ? got->to_string() : std::string("an unreadable certificate"));
    return false;
  }
};

namespace {

Endpoint::Impl* impl_of(BIO* b) { return static_cast<Endpoint::Impl*>(BIO_get_data(b)); }

int bio_write(BIO* b, const char* data, int len) {
  auto* im = impl_of(b);
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (!im->pending.empty() && im->pending.size() + static_cast<std::size_t>(len) > im->mtu) im->flush_pending();
  im->pending.insert(im->pending.end(), data, data + len);
  return len;
}

int bio_read(BIO* b, char* out, int len) {
  auto* im = impl_of(b);
  BIO_clear_retry_flags(b);
  if (im->inbox.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  auto d = std::move(im->inbox.front());
  im->inbox.pop_front();
  // A datagram larger than the reader's buffer is cut, as a socket would.
  std::size_t n = std::min(d.size(), static_cast<std::size_t>(std::max(len, 0)));
  std::memcpy(out, d.data(), n);
  return static_cast<int>(n);
}

int bio_puts(BIO* b, const char* s) { return bio_write(b, s, static_cast<int>(std::strlen(s))); }

long bio_ctrl(BIO* b, int cmd, long num, void* ptr) {
  auto* im = impl_of(b);
  (void)num;
  switch (cmd) {
    // OpenSSL flushes after every retransmitted message; the records one
    // call writes are packed into as few datagrams as fit instead, which
    // matters when a lossy path must carry a whole flight. Reporting nothing
    // pending keeps OpenSSL from cutting messages to fill a datagram's tail;
    // bio_write starts a new datagram when a record does not fit.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_PENDING:
      return im->inbox.empty() ? 0 : static_cast<long>(im->inbox.front().size());
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return static_cast<long>(im->mtu);
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;  // our MTU is already the datagram payload size
    case BIO_CTRL_DGRAM_MTU_EXCEEDED:
      return 0;
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
      im->on_openssl_timer(static_cast<struct timeval*>(ptr));
      return 1;
    case BIO_CTRL_DGRAM_GET_PEER:
    case BIO_CTRL_DGRAM_SET_PEER:
    case BIO_CTRL_DGRAM_SET_CONNECTED:
      return 0;
    case BIO_CTRL_RESET:
      return 1;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}
int bio_destroy(BIO*) { return 1; }

const BIO_METHOD* datagram_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavro dtls datagrams");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_puts(m, bio_puts);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

unsigned int openssl_timer_cb(SSL*, unsigned int) { return kOpenSslTimerUs; }

int verify_cb(X509_STORE_CTX* store, void* arg) {
  auto* im = static_cast<Endpoint::Impl*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!cert) {
    im->verify_error = base::Error("dtls: the peer sent no certificate");
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (!im->matches_expected(cert)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

}  // namespace

base::Result<std::size_t> check_record_framing(std::span<const std::uint8_t> d) {
  constexpr std::size_t kHeader = 13;
  std::size_t off = 0, records = 0;
  if (d.empty()) return std::unexpected(base::Error("dtls: empty datagram"));
  while (off < d.size()) {
    std::size_t left = d.size() - off;
    std::uint8_t type = d[off];
    if (type < 20 || type > 25) {
      return std::unexpected(
          base::Error::msg("dtls: not a DTLS record at offset {} (content type {})", off, type));
    }
    if (left < kHeader) {
      return std::unexpected(base::Error::msg(
          "dtls: truncated record at offset {}: {} bytes left, a record header needs {}", off, left, kHeader));
    }
    if (d[off + 1] != 0xfe) {
      return std::unexpected(base::Error::msg("dtls: record at offset {} has version {:02x}{:02x}, not DTLS", off,
                                              d[off + 1], d[off + 2]));
    }
    std::size_t body = wire::be16(&d[off + 11]);
    if (left - kHeader < body) {
      return std::unexpected(base::Error::msg(
          "dtls: truncated record at offset {}: header declares {} bytes, only {} follow", off, body,
          left - kHeader));
    }
    std::size_t epoch = wire::be16(&d[off + 3]);
    if (epoch > 0 && body < kMinEncryptedBody) {
      return std::unexpected(base::Error::msg(
          "dtls: encrypted record at offset {} is too short ({} bytes, at least {} needed)", off, body,
          kMinEncryptedBody));
    }
    off += kHeader + body;
    ++records;
  }
  return records;
}

Endpoint::Endpoint(Role role, Config config) : role_(role), config_(std::move(config)) {}

Endpoint::~Endpoint() = default;

base::Result<std::unique_ptr<Endpoint>> Endpoint::create(Role role, Certificate certificate,
                                                         std::vector<Fingerprint> remote_fingerprints,
                                                         Config config) {
  std::unique_ptr<Endpoint> ep(new Endpoint(role, std::move(config)));
  auto im = std::make_unique<Impl>();
  im->mtu = ep->config_.mtu;
  im->initial_rto = im->rto = ep->config_.initial_rto;
  im->max_rto = ep->config_.max_rto;
  im->expected = std::move(remote_fingerprints);

  clear_openssl_errors();
  im->ctx = SSL_CTX_new(DTLS_method());
  if (!im->ctx) return std::unexpected(openssl_error("dtls: new context"));
  SSL_CTX_set_min_proto_version(im->ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(im->ctx, DTLS1_2_VERSION);
  SSL_CTX_set_options(im->ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(im->ctx, 1);
  if (SSL_CTX_set_cipher_list(im->ctx, kCipherList) != 1) return std::unexpected(openssl_error("dtls: ciphers"));
  if (SSL_CTX_set1_groups_list(im->ctx, "X25519:P-256:P-384") != 1) {
    return std::unexpected(openssl_error("dtls: groups"));
  }
  if (SSL_CTX_use_certificate(im->ctx, certificate.x509()) != 1 ||
      SSL_CTX_use_PrivateKey(im->ctx, certificate.key()) != 1 || SSL_CTX_check_private_key(im->ctx) != 1) {
    return std::unexpected(openssl_error("dtls: certificate"));
  }
  std::string profiles;
  for (auto p : ep->config_.srtp_profiles) {
    if (!profiles.empty()) profiles += ':';
    profiles += srtp::profile_name(p);
  }
  if (profiles.empty()) return std::unexpected(base::Error("dtls: no SRTP protection profile configured"));
  // Unlike the rest of OpenSSL, this one returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(im->ctx, profiles.c_str()) != 0) {
    return std::unexpected(openssl_error("dtls: use_srtp"));
  }
  // Both sides must show a certificate; its fingerprint is the only check.
  SSL_CTX_set_verify(im->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(im->ctx, verify_cb, im.get());

  im->ssl = SSL_new(im->ctx);
  if (!im->ssl) return std::unexpected(openssl_error("dtls: new session"));
  BIO* bio = BIO_new(datagram_bio_method());
  if (!bio) return std::unexpected(openssl_error("dtls: new bio"));
  BIO_set_data(bio, im.get());
  SSL_set_bio(im->ssl, bio, bio);
  SSL_set_mtu(im->ssl, static_cast<long>(ep->config_.mtu));
  DTLS_set_timer_cb(im->ssl, openssl_timer_cb);
  if (role == Role::Client) {
    SSL_set_connect_state(im->ssl);
  } else {
    SSL_set_accept_state(im->ssl);
  }
  ep->impl_ = std::move(im);
  return ep;
}

void Endpoint::start(Instant now) {
  if (state_ != State::New) return;
  impl_->now = now;
  state_ = State::Connecting;
  handshake_deadline_ = now + config_.handshake_timeout;
  for (auto& d : early_) impl_->inbox.push_back(std::move(d));
  early_.clear();
  drive();
}

base::Result<void> Endpoint::handle_datagram(Instant now, std::span<const std::uint8_t> datagram) {
  impl_->now = now;
  if (auto framing = check_record_framing(datagram); !framing) {
    TLOG_DEBUG(kLog, "dropped datagram: {}", framing.error());
    return std::unexpected(std::move(framing.error()));
  }
  switch (state_) {
    case State::New:
      if (early_.size() < kMaxEarlyDatagrams) early_.emplace_back(datagram.begin(), datagram.end());
      return {};
    case State::Connecting:
    case State::Connected:
      if (impl_->inbox.size() >= kMaxInbox) impl_->inbox.pop_front();
      impl_->inbox.emplace_back(datagram.begin(), datagram.end());
      drive();
      return {};
    case State::Failed:
    case State::Closed:
      return {};
  }
  return {};
}

void Endpoint::handle_timeout(Instant now) {
  impl_->now = now;
  if (state_ != State::Connecting && state_ != State::Connected) return;
  if (state_ == State::Connecting && handshake_deadline_ && now >= *handshake_deadline_) {
    fail(base::Error::msg("dtls: handshake timed out after {} ms", config_.handshake_timeout.count()));
    return;
  }
  if (impl_->timer_deadline && now >= *impl_->timer_deadline) {
    clear_openssl_errors();
    if (!impl_->force_timeout()) {
      if (state_ == State::Connecting) {
        fail(base::Error("dtls: handshake timed out: no answer to the retransmitted flights"));
        return;
      }
      // Connected already: the peer simply stopped acknowledging a final
      // flight it had; nothing is lost.
      impl_->timer_deadline.reset();
    }
    flush_output();
  }
}

std::optional<Instant> Endpoint::poll_timeout() const {
  std::optional<Instant> t;
  if (state_ == State::Connecting || state_ == State::Connected) t = impl_->timer_deadline;
  if (state_ == State::Connecting && handshake_deadline_) t = t ? std::min(*t, *handshake_deadline_) : handshake_deadline_;
  return t;
}

std::optional<std::vector<std::uint8_t>> Endpoint::poll_transmit() {
  if (impl_->outbox.empty()) return std::nullopt;
  auto d = std::move(impl_->outbox.front());
  impl_->outbox.pop_front();
  return d;
}

std::optional<Event> Endpoint::poll_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void Endpoint::close(Instant now) {
  impl_->now = now;
  if (state_ == State::Connected) {
    clear_openssl_errors();
    SSL_shutdown(impl_->ssl);
    flush_output();
  }
  if (state_ != State::Failed) state_ = State::Closed;
  impl_->timer_deadline.reset();
  handshake_deadline_.reset();
  impl_->inbox.clear();
}

void Endpoint::flush_output() { impl_->flush_pending(); }

void Endpoint::fail(base::Error e) {
  TLOG_DEBUG(kLog, "failed: {:#}", e);
  state_ = State::Failed;
  impl_->timer_deadline.reset();
  handshake_deadline_.reset();
  impl_->inbox.clear();
  flush_output();  // the alert OpenSSL wrote, if any, tells the peer at once
  events_.push_back(Failed{std::move(e)});
}

void Endpoint::drive() {
  SSL* ssl = impl_->ssl;
  if (state_ == State::Connecting) {
    clear_openssl_errors();
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      on_handshake_done();
    } else {
      int err = SSL_get_error(ssl, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        if (impl_->verify_error) {
          fail(*impl_->verify_error);
        } else {
          fail(openssl_error("dtls: handshake failed"));
        }
        return;
      }
    }
  }
  if (state_ == State::Connected) {
    // Alerts, the peer's retransmitted final flight and stray application
    // data (we carry none) all come through SSL_read.
    std::uint8_t buf[2048];
    for (;;) {
      clear_openssl_errors();
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r > 0) continue;
      int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
      if (err == SSL_ERROR_ZERO_RETURN) {
        TLOG_DEBUG(kLog, "peer closed the association");
        state_ = State::Closed;
        impl_->timer_deadline.reset();
        impl_->inbox.clear();
        events_.push_back(Closed{});
        break;
      }
      fail(openssl_error("dtls: connection failed"));
      return;
    }
  }
  flush_output();
}

void Endpoint::on_handshake_done() {
  SSL* ssl = impl_->ssl;
  SRTP_PROTECTION_PROFILE* sp = SSL_get_selected_srtp_profile(ssl);
  if (!sp) {
    fail(base::Error("dtls: the peer did not agree on an SRTP protection profile (use_srtp)"));
    return;
  }
  auto info = srtp::profile_info(static_cast<std::uint16_t>(sp->id));
  if (!info) {
    fail(base::Error::msg("dtls: the peer chose SRTP profile {:#06x}, which we did not offer", sp->id));
    return;
  }
  if (!impl_->remote_fingerprint) {
    // The verify callback runs whenever a certificate arrives; no
    // certificate means SSL_VERIFY_FAIL_IF_NO_PEER_CERT was bypassed.
    fail(base::Error("dtls: the peer's certificate was not checked"));
    return;
  }
  std::size_t kl = info->key_len, sl = info->salt_len;
  std::vector<std::uint8_t> km(2 * (kl + sl));
  if (SSL_export_keying_material(ssl, km.data(), km.size(), kSrtpExporterLabel.data(), kSrtpExporterLabel.size(),
                                 nullptr, 0, 0) != 1) {
    fail(openssl_error("dtls: export SRTP keys"));
    return;
  }
  // client key | server key | client salt | server salt
  srtp::KeyingMaterial client{{km.begin(), km.begin() + kl}, {km.begin() + 2 * kl, km.begin() + 2 * kl + sl}};
  srtp::KeyingMaterial server{{km.begin() + kl, km.begin() + 2 * kl}, {km.begin() + 2 * kl + sl, km.end()}};
  std::fill(km.begin(), km.end(), 0);
  state_ = State::Connected;
  handshake_deadline_.reset();
  TLOG_DEBUG(kLog, "handshake done as {}, profile {}", role_ == Role::Client ? "client" : "server",
             info->openssl_name);
  Connected c{info->profile, role_ == Role::Client ? client : server, role_ == Role::Client ? server : client,
              *impl_->remote_fingerprint};
  events_.push_back(std::move(c));
}

}  // namespace tavro::webrtc::dtls
