// Server messages as the signalling client reads them: a message read from
// JSON, written by the test server's writer, reads back the same; its debug
// form (what logs show) never holds a resume token or an ICE credential.
#include "core/protocol.h"
#include "fuzz/fuzz.h"
#include "tests/signal_dev/codec.h"

using namespace tavro;
using core::protocol::ServerMsg;

namespace {

// Secrets shorter than this could appear in a debug text by chance.
constexpr std::size_t kMinSecret = 6;

void expect_hidden(const std::string& debug, const std::optional<std::string>& secret) {
  if (secret && secret->size() >= kMinSecret) FUZZ_CHECK(debug.find(*secret) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = ServerMsg::from_json(fuzz::Input::text(std::span(data, size)));
  if (!m) return 0;
  std::string debug = core::protocol::debug(*m);
  if (auto* w = m->get_if<ServerMsg::Welcome>()) {
    expect_hidden(debug, w->resume);
    for (const auto& s : w->ice.ice_servers) expect_hidden(debug, s.credential);
  }
  std::string json = signal_dev::server_json(*m);
  auto again = ServerMsg::from_json(json);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *m);
  return 0;
}
