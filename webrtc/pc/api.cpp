#include "webrtc/pc/api.h"

#include <charconv>

namespace tavro::webrtc::pc {

std::optional<std::pair<std::string, std::uint16_t>> parse_stun_url(std::string_view url) {
  if (url.size() < 5) return std::nullopt;
  std::string scheme(url.substr(0, 5));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "stun:") return std::nullopt;
  std::string_view rest = url.substr(5);
  rest = rest.substr(0, rest.find('?'));
  std::string host;
  std::string_view port_text;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    auto colon = rest.rfind(':');
    if (colon != std::string_view::npos && rest.find(':') != colon) return std::nullopt;  // bare IPv6
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  std::uint16_t port = 3478;
  if (!port_text.empty()) {
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0) return std::nullopt;
  }
  return std::make_pair(std::move(host), port);
}

void SettingEngine::set_network_types(std::vector<NetworkType> types) {
  filter_.udp4 = std::find(types.begin(), types.end(), NetworkType::Udp4) != types.end();
  filter_.udp6 = std::find(types.begin(), types.end(), NetworkType::Udp6) != types.end();
}

base::Result<void> SettingEngine::set_ephemeral_udp_port_range(std::uint16_t min, std::uint16_t max) {
  if ((min == 0) != (max == 0) || min > max) {
    return std::unexpected(base::Error::msg("invalid UDP port range {}-{}", min, max));
  }
  port_min_ = min;
  port_max_ = max;
  return {};
}

std::shared_ptr<Api> ApiBuilder::build() {
  auto api = std::shared_ptr<Api>(new Api());
  api->settings_ = std::move(settings_);
  api->caps_ = std::move(caps_);
  api->interceptors_ = std::move(interceptors_);
  api->media_factory_ = std::move(media_factory_);
  return api;
}

}  // namespace tavro::webrtc::pc
