// The DTLS endpoint fed datagrams from a peer that does not follow the
// protocol: before the handshake (as server, or as client once its hello is
// out) and after a real handshake completed, on the simulated clock.
#include <optional>

#include "fuzz/fuzz.h"
#include "webrtc/dtls/endpoint.h"

using namespace tavro;
using namespace tavro::webrtc;

namespace {

struct Certs {
  dtls::Certificate client = *dtls::Certificate::generate();
  dtls::Certificate server = *dtls::Certificate::generate();
};
const Certs& certs() {
  static const Certs c;
  return c;
}

void drain(dtls::Endpoint& e) {
  while (e.poll_transmit()) {
  }
  while (e.poll_event()) {
  }
}

// Moves datagrams both ways until nothing is left to move.
void pump(dtls::Endpoint& a, dtls::Endpoint& b, Instant now) {
  for (bool moved = true; moved;) {
    moved = false;
    while (auto d = a.poll_transmit()) moved = true, (void)b.handle_datagram(now, *d);
    while (auto d = b.poll_transmit()) moved = true, (void)a.handle_datagram(now, *d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto& c = certs();
  auto client = *dtls::Endpoint::create(dtls::Role::Client, c.client, {c.server.fingerprint()});
  auto server = *dtls::Endpoint::create(dtls::Role::Server, c.server, {c.client.fingerprint()});
  Instant now{};
  std::uint8_t mode = in.byte() % 4;
  dtls::Endpoint* target = nullptr;
  switch (mode) {
    case 0:  // a server that has not heard from anyone
      server->start(now);
      target = server.get();
      break;
    case 1:  // a client whose hello went out
      client->start(now);
      drain(*client);
      target = client.get();
      break;
    default:  // either side of a finished handshake
      client->start(now);
      server->start(now);
      pump(*client, *server, now);
      FUZZ_CHECK(client->state() == dtls::State::Connected && server->state() == dtls::State::Connected);
      target = mode == 2 ? client.get() : server.get();
      drain(*client);
      drain(*server);
      break;
  }
  while (!in.empty()) {
    std::uint8_t step = in.byte();
    if (step & 0x80) now += std::chrono::milliseconds(step & 0x7F) * 100;
    auto d = in.piece(2048);
    (void)dtls::check_record_framing(d);
    (void)target->handle_datagram(now, d);
    if (step & 0x40) target->handle_timeout(now);
    if (step == 0x3F) target->close(now);
    drain(*target);
  }
  return 0;
}
