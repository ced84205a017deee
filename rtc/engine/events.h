// The whole interface between the host window and the engine: the commands
// the window sends and the events the engine sends back, and `emit`, the one
// way the engine sends an event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/queue.h"
#include "core/id.h"
#include "core/protocol.h"
#include "media/probe.h"
#include "media/targets.h"
#include "rtc/peer.h"

namespace tavro::rtc::engine {

using media::VideoCodec;
using media::targets::CaptureTarget;

inline constexpr std::size_t kCommandCapacity = 512;
inline constexpr std::size_t kEventCapacity = 512;

struct EngineCommand {
  struct Start {
    std::string name;         // the host's display name
    std::string signal_base;  // signalling base URL
    std::optional<std::string> password;
    CaptureTarget target;
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t fps = 30;
    std::uint32_t kbps = 10000;
    core::id::RoomCode room;
    bool testsrc = false;          // the process was asked for the synthetic source
    bool cpu = false;              // force the software AV1 encoder
    bool exclude_discord = true;   // leave the Discord client's audio out
    VideoCodec codec = VideoCodec::H264;
  };
  struct Stop {};
  struct Kick {
    std::string id;
  };
  struct SwitchCapture {
    CaptureTarget target;
  };
  struct ApplySettings {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t fps = 30;
    std::uint32_t kbps = 10000;
    VideoCodec codec = VideoCodec::H264;
    bool cpu = false;
    bool exclude_discord = true;
  };
  // Sent only by the release of the Engine handle.
  struct Shutdown {};

  using Variant = std::variant<Start, Stop, Kick, SwitchCapture, ApplySettings, Shutdown>;

  template <class V>
    requires std::constructible_from<Variant, V&&> && (!std::same_as<std::remove_cvref_t<V>, EngineCommand>)
  EngineCommand(V&& v) : value(std::forward<V>(v)) {}

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }

  Variant value;
};

struct EngineEvent {
  struct Started {
    std::uint64_t generation = 0;
    core::id::RoomCode room;
  };
  struct Published {
    std::string peer_id;  // the id the server assigned
    std::string encoder;  // "VideoToolbox H.264"
    std::string capture;  // capture backend name
    std::string token;    // resume token of the welcome; empty when none
    std::uint64_t generation = 0;
    core::id::RoomCode room;
    std::uint8_t reserved = 0;  // always 0
    bool hw = false;
    bool reachable = false;
  };
  struct PeerJoined {
    std::string id;
    std::string name;
    std::optional<std::string> client;
    core::protocol::Role role = core::protocol::Role::Guest;
  };
  struct PeerLeft {
    std::string id;
  };
  struct Viewers {
    std::uint64_t count = 0;  // viewers whose peer connection is connected
  };
  struct Audio {
    bool on = false;
  };
  struct Connection {
    std::string id;
    peer::ConnState state = peer::ConnState::New;
  };
  struct Stats {
    std::uint64_t total = 0;  // frames of the running pipeline
    std::uint32_t last = 0;   // frames of the last window of about a second
  };
  struct Bitrate {
    std::uint32_t kbps = 0;
    std::uint32_t cap = 0;
  };
  struct PeerIsolated {
    std::string id;
    std::uint8_t level = 0;  // 1 keyframes only, 0 released
  };
  struct Nat {
    bool reachable = false;
  };
  struct ViewerUnreachable {
    std::string id;
  };
  struct Log {
    std::string text;
  };
  struct Error {
    std::string text;
  };
  struct Stopped {
    std::uint64_t generation = 0;
  };

  using Variant = std::variant<Started, Published, PeerJoined, PeerLeft, Viewers, Audio, Connection, Stats, Bitrate,
                               PeerIsolated, Nat, ViewerUnreachable, Log, Error, Stopped>;

  template <class V>
    requires std::constructible_from<Variant, V&&> && (!std::same_as<std::remove_cvref_t<V>, EngineEvent>)
  EngineEvent(V&& v) : value(std::forward<V>(v)) {}

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }

  // Started, Published, Error and Stopped are never dropped.
  bool blocking() const;
  // The name in the drop warning ("peer_joined", "viewers", ...); empty for
  // the blocking variants.
  std::string_view label() const;

  Variant value;
};

using EventSender = base::Sender<EngineEvent>;
using EventReceiver = base::Receiver<EngineEvent>;
using CommandSender = base::Sender<EngineCommand>;
using CommandReceiver = base::Receiver<EngineCommand>;

// Sends one event to the window. The blocking variants wait while the
// window's queue is full and are discarded only when the window is gone;
// the others are offered, and dropped and counted when they cannot go.
void emit(EventSender& tx, EngineEvent event);

// Events dropped so far in this process (full queue or window gone).
std::uint64_t dropped_events();

}  // namespace tavro::rtc::engine
