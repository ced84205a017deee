// Client messages as the test signalling server reads them: a message read
// from JSON, written by the client's writer, reads back the same; its debug
// form does not depend on its room password or resume token.
#include "core/protocol.h"
#include "fuzz/fuzz.h"
#include "tests/signal_dev/codec.h"

using namespace tavro;
using core::protocol::ClientMsg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = signal_dev::client_from_json(fuzz::Input::text(std::span(data, size)));
  if (!m) return 0;
  // The debug form is the same whatever the secrets hold.
  if (m->get_if<ClientMsg::Hello>()) {
    ClientMsg other = *m;
    auto* h = other.get_if<ClientMsg::Hello>();
    for (auto* secret : {&h->pass, &h->resume})
      if (*secret) **secret += "-other";
    FUZZ_CHECK(core::protocol::debug(other) == core::protocol::debug(*m));
  } else {
    (void)core::protocol::debug(*m);
  }
  auto json = m->to_json();
  FUZZ_CHECK(json);
  auto again = signal_dev::client_from_json(*json);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *m);
  return 0;
}
