// SDP (RFC 8866) as WebRTC peers exchange it: a plain model that keeps
// every line it does not interpret, a strict parser with clear errors, and
// a writer. The typed views of the attributes WebRTC uses are in
// attributes.h; offer and answer building in jsep.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro::webrtc::sdp {

// "a=key" or "a=key:value".
struct Attribute {
  std::string key;
  std::optional<std::string> value;

  Attribute() = default;
  Attribute(std::string k) : key(std::move(k)) {}
  Attribute(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  bool operator==(const Attribute&) const = default;
};

struct Origin {
  std::string username = "-";
  std::string session_id = "0";
  std::uint64_t session_version = 0;
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "127.0.0.1";
  bool operator==(const Origin&) const = default;
};

struct ConnectionData {
  std::string net_type = "IN";
  std::string addr_type = "IP4";
  std::string address = "0.0.0.0";
  bool operator==(const ConnectionData&) const = default;
};

struct Timing {
  std::uint64_t start = 0;
  std::uint64_t stop = 0;
  bool operator==(const Timing&) const = default;
};

// Shared attribute lookups of session and media level.
struct AttributeList {
  std::vector<Attribute> attributes;

  // Value of the first attribute with this key ("" for a flag); nullopt
  // when absent.
  std::optional<std::string_view> attribute(std::string_view key) const;
  bool has_attribute(std::string_view key) const;
  // Values of every attribute with this key, in order.
  std::vector<std::string_view> attribute_values(std::string_view key) const;
  void add(std::string key) { attributes.emplace_back(std::move(key)); }
  void add(std::string key, std::string value) { attributes.emplace_back(std::move(key), std::move(value)); }
  void remove(std::string_view key);
  bool operator==(const AttributeList&) const = default;
};

struct MediaDescription : AttributeList {
  std::string media;  // "audio", "video", "application", ...
  std::uint16_t port = 9;
  std::optional<std::uint16_t> port_count;
  std::string proto;  // "UDP/TLS/RTP/SAVPF"
  std::vector<std::string> formats;
  std::optional<std::string> title;  // i=
  std::optional<ConnectionData> connection;
  std::vector<std::string> bandwidths;  // b= values, "AS:300"

  bool rejected() const { return port == 0; }
  bool operator==(const MediaDescription&) const = default;
};

struct SessionDescription : AttributeList {
  int version = 0;
  Origin origin;
  std::string session_name = "-";
  std::optional<std::string> information;  // i=
  std::optional<std::string> uri;          // u=
  std::vector<std::string> emails;         // e=
  std::vector<std::string> phones;         // p=
  std::optional<ConnectionData> connection;
  std::vector<std::string> bandwidths;
  std::vector<Timing> timing{Timing{}};
  std::vector<std::string> repeats;  // r=, z=, k= lines kept verbatim ("r=...")
  std::vector<MediaDescription> media;

  // Refuses text that is not SDP: a line without "<letter>=", a type letter
  // SDP does not define, a missing "v=0" or "o=", a malformed m=, o= or c=
  // line, or an oversized description. Unknown attributes are kept.
  static base::Result<SessionDescription> parse(std::string_view text);
  // Lines end with CRLF.
  std::string to_string() const;

  bool operator==(const SessionDescription&) const = default;
};

// Limits on what a remote peer may hand us.
inline constexpr std::size_t kMaxSdpBytes = 256 * 1024;
inline constexpr std::size_t kMaxMediaSections = 64;

}  // namespace tavro::webrtc::sdp
