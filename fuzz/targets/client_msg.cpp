// Client messages as the test signalling server reads them: a message read
// from JSON, written by the client's writer, reads back the same; its debug
// form never holds a room password or a resume token.
#include "core/protocol.h"
#include "fuzz/fuzz.h"
#include "tests/signal_dev/codec.h"

using namespace tavro;
using core::protocol::ClientMsg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = signal_dev::client_from_json(fuzz::Input::text(std::span(data, size)));
  if (!m) return 0;
  std::string debug = core::protocol::debug(*m);
  if (auto* h = m->get_if<ClientMsg::Hello>()) {
    for (const auto* secret : {&h->pass, &h->resume})
      if (*secret && (*secret)->size() >= 6) FUZZ_CHECK(debug.find(**secret) == std::string::npos);
  }
  auto json = m->to_json();
  FUZZ_CHECK(json);
  auto again = signal_dev::client_from_json(*json);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *m);
  return 0;
}
