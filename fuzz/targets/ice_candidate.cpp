// ICE candidate lines and STUN server URLs: a parsed candidate writes a
// line that parses to a candidate writing the same line.
#include "fuzz/fuzz.h"
#include "webrtc/ice/candidate.h"

using namespace tavro::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = tavro::fuzz::Input::text(std::span(data, size));
  (void)ice::parse_stun_url(text);
  auto c = ice::Candidate::parse(text);
  if (!c) return 0;
  (void)c->is_mdns();
  (void)c->ip();
  (void)c->socket_addr();
  (void)c->ufrag();
  // A related address without its port is dropped on writing, so compare
  // the second writing with the first.
  std::string line = c->to_string();
  auto again = ice::Candidate::parse(line);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->to_string() == line);
  return 0;
}
