// Built-in settings: the values the program carries that point at the
// product's own services, in one place. The product's domain is the
// reserved placeholder tavro.example until a real one is chosen.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::base::settings {

inline constexpr std::string_view kAppVersion = "0.8.0";

// The product's own web domain and the origins derived from it.
inline constexpr std::string_view kWebDomain = "tavro.example";
inline constexpr std::string_view kDefaultSignalUrl = "wss://tavro.example";
inline constexpr std::string_view kWatchOrigin = "https://watch.tavro.example";
// Web pages of the product (rules, privacy, router help) live here.
inline constexpr std::string_view kWebOrigin = "https://tavro.example";

// Public STUN servers, in the order the probe uses them: one on 3478, a
// second operator's primary and secondary on 19302, a third operator on 3478.
inline constexpr std::array<std::string_view, 4> kStunHosts = {
    "stun.tavro.example:3478",
    "stun1.relay.example:19302",
    "stun2.relay.example:19302",
    "stun.third.example:3478",
};

// Accepted Ed25519 public key of signed update manifests (hex); replaced at
// run time by TAVRO_UPDATE_PUBKEY.
inline constexpr std::string_view kUpdatePublicKey =
    "e52e3fe4d13c6c8bf9f50a5d9ebd32c5a82d46e40c9e897de106874b6cbe573e";

inline constexpr std::string_view kBundleId = "example.tavro.app";

// The STUN servers to use as "host:port" texts: TAVRO_STUN (comma-separated
// host:port entries; blanks around entries are ignored) when it names at
// least one, nothing for "none" (a closed network), else kStunHosts. Read on
// every call.
std::vector<std::string> stun_hosts();

// Parses a TAVRO_STUN value; entries without a host or a valid port are
// skipped.
std::vector<std::string> parse_stun_list(std::string_view value);

}  // namespace tavro::base::settings
