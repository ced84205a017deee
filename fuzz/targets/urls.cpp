// Room codes as users type them and the URLs built from the signalling
// address: a code reads back as itself, and no link or WebSocket URL keeps
// the user information of the address it came from.
#include "core/id.h"
#include "core/urls.h"
#include "fuzz/fuzz.h"
#include "signal/signal.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  auto typed = in.text_piece(64);
  std::string_view url = in.rest_text();

  auto room = core::id::RoomCode::parse(typed);
  if (room) {
    FUZZ_CHECK(room->str().size() == 6);
    for (char c : room->str()) FUZZ_CHECK(core::id::kRoomAlphabet.find(c) != std::string_view::npos);
    auto again = core::id::RoomCode::parse(room->str());
    FUZZ_CHECK(again && *again == *room);
  }
  core::id::RoomCode code = room.value_or(core::id::RoomCode());

  std::string stripped = core::urls::strip_userinfo(url);
  FUZZ_CHECK(core::urls::strip_userinfo(stripped) == stripped);
  std::string origin = core::urls::watch_origin(url);
  FUZZ_CHECK(core::urls::strip_userinfo(origin) == origin);
  std::string link = core::urls::watch_url(url, code);
  FUZZ_CHECK(link.ends_with("/" + code.to_string()));
  FUZZ_CHECK(core::urls::strip_userinfo(link) == link);

  if (auto ws = signal::room_ws_url(url, code)) {
    FUZZ_CHECK(!ws->has_userinfo());
    FUZZ_CHECK(ws->scheme() == "ws" || ws->scheme() == "wss");
    FUZZ_CHECK(ws->encoded_path().ends_with("/ws"));
  }
  return 0;
}
