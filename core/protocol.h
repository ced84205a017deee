// The signalling messages: ClientMsg (participant -> server) and ServerMsg
// (server -> participant), JSON objects tagged by the key "t".
//
// Building a message in a coroutine: name it first, then hand it over
// (g++ 12 mishandles aggregate temporaries inside co_await):
//   ClientMsg bye = ClientMsg::Bye{};
//   co_await conn.outgoing.push(std::move(bye));
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ice.h"
#include "core/id.h"
#include "core/json.h"

namespace tavro::core::protocol {

using JsonError = json::Error;

enum class Role : std::uint8_t { Host, Guest };

std::string_view role_json(Role r);   // "host" / "guest"
std::string_view role_debug(Role r);  // "Host" / "Guest"

struct PeerInfo {
  id::PeerId id;
  std::string name;
  Role role = Role::Guest;
  std::optional<std::string> client;
  bool operator==(const PeerInfo&) const = default;
};

struct LiveInfo {
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::uint8_t> layers;
  bool operator==(const LiveInfo&) const = default;
};

struct ObsRow {
  std::string event;
  std::optional<std::string> fingerprint;
  std::optional<std::string> msg;
  bool operator==(const ObsRow&) const = default;
};

class ClientMsg {
 public:
  struct Hello {
    std::string name;
    Role role = Role::Guest;
    std::uint32_t v = 1;
    std::optional<std::string> pass;
    std::optional<std::uint32_t> fps;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint8_t> layers;
    std::optional<std::string> session;
    std::optional<std::string> release;
    std::optional<std::string> os;
    std::optional<std::string> client;
    std::optional<std::string> resume;
    bool operator==(const Hello&) const = default;
  };
  struct Live {
    std::uint32_t fps = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::uint8_t> layers;
    bool operator==(const Live&) const = default;
  };
  struct Obs {
    std::string session;
    std::string event;
    std::optional<std::string> fingerprint;
    std::optional<std::string> msg;
    std::optional<std::string> release;
    std::optional<std::string> os;
    bool operator==(const Obs&) const = default;
  };
  struct ObsBatch {
    std::string session;
    std::vector<ObsRow> rows;
    std::optional<std::string> release;
    std::optional<std::string> os;
    bool operator==(const ObsBatch&) const = default;
  };
  struct Offer {
    id::PeerId to;
    std::string sdp;
    bool operator==(const Offer&) const = default;
  };
  struct Answer {
    id::PeerId to;
    std::string sdp;
    bool operator==(const Answer&) const = default;
  };
  struct Ice {
    id::PeerId to;
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    bool operator==(const Ice&) const = default;
  };
  struct IceNeed {
    id::PeerId to;
    std::optional<std::string> why;
    bool operator==(const IceNeed&) const = default;
  };
  struct View {
    id::PeerId to;
    std::string fps;
    bool operator==(const View&) const = default;
  };
  struct Bye {
    bool operator==(const Bye&) const = default;
  };
  struct Kick {
    id::PeerId peer_id;
    bool operator==(const Kick&) const = default;
  };

  using Variant = std::variant<Hello, Live, Obs, ObsBatch, Offer, Answer, Ice, IceNeed, View, Bye, Kick>;

  template <class V>
    requires std::constructible_from<Variant, V&&> && (!std::same_as<std::remove_cvref_t<V>, ClientMsg>)
  ClientMsg(V&& v) : value(std::forward<V>(v)) {}

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  V* get_if() {
    return std::get_if<V>(&value);
  }

  std::string_view tag() const;

  // One compact JSON object: "t" first, then the fields in declaration order,
  // absent optional fields left out. Fails only for text that is not UTF-8.
  std::expected<std::string, JsonError> to_json() const;

  bool operator==(const ClientMsg&) const = default;

  Variant value;
};

class ServerMsg {
 public:
  struct Welcome {
    id::PeerId peer_id;
    id::RoomCode room;
    Role role = Role::Guest;
    std::vector<PeerInfo> peers;
    ice::IceServers ice;
    std::optional<LiveInfo> live;
    std::optional<std::string> session;
    std::optional<std::uint64_t> started;
    std::optional<std::string> resume;
    std::optional<std::uint64_t> resume_exp;
    bool operator==(const Welcome&) const = default;
  };
  struct Live {
    std::uint32_t fps = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::uint8_t> layers;
    bool operator==(const Live&) const = default;
  };
  struct PeerJoined {
    PeerInfo peer;
    bool operator==(const PeerJoined&) const = default;
  };
  struct PeerLeft {
    id::PeerId peer_id;
    bool operator==(const PeerLeft&) const = default;
  };
  struct Offer {
    id::PeerId from;
    std::string sdp;
    bool operator==(const Offer&) const = default;
  };
  struct Answer {
    id::PeerId from;
    std::string sdp;
    bool operator==(const Answer&) const = default;
  };
  struct Ice {
    id::PeerId from;
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    bool operator==(const Ice&) const = default;
  };
  struct IceNeed {
    id::PeerId from;
    std::optional<std::string> why;
    bool operator==(const IceNeed&) const = default;
  };
  struct View {
    id::PeerId from;
    std::string fps;
    bool operator==(const View&) const = default;
  };
  struct Error {
    std::string message;
    std::optional<std::uint64_t> retry_after;
    bool operator==(const Error&) const = default;
  };

  using Variant = std::variant<Welcome, Live, PeerJoined, PeerLeft, Offer, Answer, Ice, IceNeed, View, Error>;

  template <class V>
    requires std::constructible_from<Variant, V&&> && (!std::same_as<std::remove_cvref_t<V>, ServerMsg>)
  ServerMsg(V&& v) : value(std::forward<V>(v)) {}

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  V* get_if() {
    return std::get_if<V>(&value);
  }

  std::string_view tag() const;

  // Reads exactly one JSON object (see the reading rules in protocol.cpp).
  static std::expected<ServerMsg, JsonError> from_json(std::string_view text);

  bool operator==(const ServerMsg&) const = default;

  Variant value;
};

// The ten tags of ServerMsg and the eleven of ClientMsg, in variant order.
inline constexpr std::string_view kServerTags[] = {"welcome", "live", "peer_joined", "peer_left", "offer",
                                                   "answer",  "ice",  "ice_need",    "view",      "error"};
inline constexpr std::string_view kClientTags[] = {"hello",  "live", "obs", "obs_batch", "offer", "answer",
                                                   "ice",    "ice_need", "view", "bye", "kick"};

// Debug forms (record form; a resume token or ICE credential shows as a
// placeholder, never its text).
std::string debug(const ObsRow& r);
std::string debug(const PeerInfo& p);
std::string debug(const LiveInfo& l);
std::string debug(const ServerMsg& m);
std::string debug(const ClientMsg& m);

// The room password to send: control characters dropped, at most 64
// characters kept, blanks trimmed; none when nothing is left.
std::optional<std::string> sanitize_pass(std::string_view text);

// Shared by the JSON of ClientMsg::ObsBatch and telemetry::obs_batch_json.
std::expected<std::string, JsonError> obs_rows_json(const std::vector<ObsRow>& rows);

// Readers of the records inside messages, shared with the test server.
json::Result<id::PeerId> req_peer(const json::Fields& f, std::string_view name);
std::expected<Role, JsonError> read_role(const json::Value& v);
std::expected<PeerInfo, JsonError> read_peer_info(const json::Value& v);
std::expected<LiveInfo, JsonError> read_live_info(const json::Value& v);
std::expected<ice::IceServers, JsonError> read_ice_servers(const json::Value& v);

// "unknown variant `{}`, expected one of `a`, `b`" (or "`a` or `b`").
JsonError unknown_variant(std::string_view got, std::span<const std::string_view> expected);

// One JSON object tagged by a single string member "t" naming one of `tags`.
// `what` names the message type in the error for a value that is not an
// object ("internally tagged enum ServerMsg").
struct Tagged {
  std::size_t index = 0;  // into `tags`
  json::Value object;
};
json::Result<Tagged> read_tagged(std::string_view text, std::string_view what, std::span<const std::string_view> tags);

}  // namespace tavro::core::protocol
