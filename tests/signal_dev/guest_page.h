// The browser guest page served at a room's watch link (GET /{ROOM}): it
// joins the room as a guest, answers the host's offer, trickles ICE and
// plays the video with its audio, so that someone on this machine can watch
// a live in a browser. Embedded in a frame, it also posts its state to the
// parent page every half second (the end-to-end tests read it there).
#pragma once

#include <string_view>

namespace tavro::signal_dev {

std::string_view guest_page_html();

}  // namespace tavro::signal_dev
