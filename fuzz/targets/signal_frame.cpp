// One WebSocket text frame through the signalling reader: every frame but
// the keep-alives gives a message (an error message for a bad one), and the
// form a log line shows is valid UTF-8 without control characters.
#include "base/utf8.h"
#include "fuzz/fuzz.h"
#include "signal/reader.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Input::text(std::span(data, size));
  auto m = signal::read_frame(text);
  FUZZ_CHECK(m.has_value() == (text != "ping" && text != "pong"));
  std::string shown = signal::redact_frame(text);
  FUZZ_CHECK(base::utf8::valid(shown));
  for (char c : shown) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  return 0;
}
