// A host for the viewer's end-to-end tests, made from our WebRTC stack and
// the signalling client: it joins a room as host, offers every guest that
// joins a connection with the engine's tracks (H.264 or AV1 video, Opus
// audio) on one shared mux socket, and streams test media to the connected
// guests: 640x360 H.264 pictures at 25 fps (a keyframe on every PLI) and a
// 440 Hz Opus tone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/id.h"

namespace tavro::tests::viewer {

struct StandInOptions {
  std::string base_url;
  core::id::RoomCode room;
  std::optional<std::string> pass;
  bool av1 = false;
  int width = 640;
  int height = 360;
  // Media flows this long after a guest's connection is connected.
  std::chrono::milliseconds media_delay{0};
};

class StandInHost {
 public:
  // Returns once the host's welcome arrived.
  static base::Result<std::unique_ptr<StandInHost>> start(StandInOptions options);
  ~StandInHost();

  // True once a guest's connection reached the connected state.
  bool wait_connected(std::chrono::milliseconds limit);
  // The guest of the last offer.
  std::string guest() const;
  int offers() const;
  // The I420 pictures (planes tightly packed) of the frames sent lately,
  // newest last.
  std::vector<std::vector<std::uint8_t>> recent_pictures() const;
  int width() const;
  int height() const;

  void kick(const std::string& peer_id);
  // Ends the live: the server closes the room.
  void bye();

  struct Impl;

 private:
  explicit StandInHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::tests::viewer
