// Room links as the desktop and the command line hand them over: a parsed
// link names a valid room and a resume token of 1 to 64 hex digits, and the
// canonical link written from it parses back to it.
#include "app/link.h"
#include "fuzz/fuzz.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::string> args;
  while (!in.empty() && args.size() < 8) args.emplace_back(in.text_piece(512));
  for (const auto& a : args) {
    auto link = parse_link(a);
    if (!link) continue;
    for (char c : link->room.str()) FUZZ_CHECK(core::id::kRoomAlphabet.find(c) != std::string_view::npos);
    if (link->resume) {
      FUZZ_CHECK(!link->resume->empty() && link->resume->size() <= 64);
      FUZZ_CHECK(link->resume->find_first_not_of("0123456789abcdefABCDEF") == std::string::npos);
    }
    std::string canonical = "tavro://" + link->room.to_string();
    if (link->resume) canonical += "?resume=" + *link->resume;
    FUZZ_CHECK(parse_link(canonical) == link);
  }
  (void)find_watch_link(args, "tavro.example");
  LinkPoller poller(300);
  for (int i = 0; i < 4; ++i) (void)poller.tick(args);
  return 0;
}
