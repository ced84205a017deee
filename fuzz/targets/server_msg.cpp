// Server messages as the signalling client reads them: a message read from
// JSON, written by the test server's writer, reads back the same; its debug
// form (what logs show) does not depend on its resume token or ICE
// credentials.
#include "core/protocol.h"
#include "fuzz/fuzz.h"
#include "tests/signal_dev/codec.h"

using namespace tavro;
using core::protocol::ServerMsg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = ServerMsg::from_json(fuzz::Input::text(std::span(data, size)));
  if (!m) return 0;
  // The debug form is the same whatever the secrets hold.
  if (m->get_if<ServerMsg::Welcome>()) {
    ServerMsg other = *m;
    auto* o = other.get_if<ServerMsg::Welcome>();
    if (o->resume) *o->resume += "-other";
    for (auto& s : o->ice.ice_servers)
      if (s.credential) *s.credential += "-other";
    FUZZ_CHECK(core::protocol::debug(other) == core::protocol::debug(*m));
  } else {
    (void)core::protocol::debug(*m);
  }
  std::string json = signal_dev::server_json(*m);
  auto again = ServerMsg::from_json(json);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *m);
  return 0;
}
