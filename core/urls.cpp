#include "core/urls.h"

#include <cstdlib>

#include "base/settings.h"
#include "base/utf8.h"

namespace tavro::core::urls {

namespace {

bool is_scheme(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (char c : s)
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

std::string strip_userinfo(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || !is_scheme(url.substr(0, sep))) return std::string(url);
  const std::size_t auth = sep + 3;
  const auto auth_end = url.find_first_of("/?#", auth);
  const std::string_view authority = url.substr(auth, auth_end == std::string_view::npos ? url.npos : auth_end - auth);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth));
  out += url.substr(auth + at + 1);
  return out;
}

std::string signal_url() {
  if (const char* v = std::getenv("TAVRO_SIGNAL_URL")) {
    std::string_view t = base::utf8::trim(v);
    if (!t.empty() && base::utf8::valid(t)) return strip_userinfo(t);
  }
  return std::string(base::settings::kDefaultSignalUrl);
}

std::string watch_origin(std::string_view s) {
  std::string_view t = base::utf8::trim(s);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return {};
  std::string out;
  if (t.starts_with("wss://")) {
    out = "https://" + std::string(t.substr(6));
  } else if (t.starts_with("ws://")) {
    out = "http://" + std::string(t.substr(5));
  } else {
    out = std::string(t);
  }
  return strip_userinfo(out);
}

std::string watch_url(std::string_view signal_url, const id::RoomCode& room) {
  const std::string origin = watch_origin(signal_url);
  std::string_view rest;
  bool has_host = false;
  if (origin.starts_with("https://")) {
    rest = std::string_view(origin).substr(8);
    has_host = true;
  } else if (origin.starts_with("http://")) {
    rest = std::string_view(origin).substr(7);
    has_host = true;
  }
  if (has_host) {
    std::string_view host = rest.substr(0, rest.find('/'));
    host = host.substr(0, host.find(':'));
    const std::string_view domain = base::settings::kWebDomain;
    bool ours = host == domain;
    for (std::string_view label : {"www.", "live.", "watch."})
      if (host.size() == label.size() + domain.size() && host.starts_with(label) && host.ends_with(domain))
        ours = true;
    if (ours) return std::string(base::settings::kWatchOrigin) + "/" + room.to_string();
  }
  return origin + "/" + room.to_string();
}

}  // namespace tavro::core::urls
