// The browser guest page served at a room's watch link (GET /{ROOM}): it
// joins the room as a guest, answers the host's offer, trickles ICE and
// plays the video with its audio, so that someone on this machine can watch
// a live in a browser. The browser lets a page play sound only after a
// gesture: without one the video starts muted (which needs none) and a
// "sound on" button brings the sound. A password room makes it ask for the
// password and join again with it; its state line follows the peer
// connection and the video ("watching" only once connected and while the
// picture plays). Embedded in a frame, it also posts its state to the
// parent page every half second (the end-to-end tests read it there) and
// takes a password posted to it ({type: "tavro-password", pass}).
#pragma once

#include <string_view>

namespace tavro::signal_dev {

std::string_view guest_page_html();

}  // namespace tavro::signal_dev
