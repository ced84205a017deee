/*
 * Recognises room links and decides what a starting process opens. parse_link does all the
 * parsing: find_watch_link applies it to arguments that pass a cheap filter, and LinkPoller::tick
 * to URLs handed over later. LinkQueue locks its list, so one thread can append while another
 * takes; LinkPoller has no lock and carries its elapsed time and decision from tick to tick.
 */
#include "app/link.h"

#include "base/text.h"
#include "base/utf8.h"

namespace tavro {
namespace {

bool is_hex_token(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::optional<WatchLink> parse_link(std::string_view text) {
  text = base::utf8::trim(text);
  static constexpr std::string_view kPrefixes[] = {"tavro://", "tavro:", "https://", "http://"};
  bool matched = false;
  for (auto prefix : kPrefixes) {
    if (text.starts_with(prefix)) {
      text.remove_prefix(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;

  std::string_view path = text, query;
  if (auto q = text.find('?'); q != std::string_view::npos) {
    path = text.substr(0, q);
    query = text.substr(q + 1);
  }

  std::optional<WatchLink> link;
  for (auto piece : base::split(path, '/')) {
    if (piece.empty()) continue;
    if (auto room = core::id::RoomCode::parse(piece)) {
      link = WatchLink{*room, std::nullopt};
      break;
    }
  }
  if (!link) return std::nullopt;

  if (!query.empty()) {
    for (auto piece : base::split(query, '&')) {
      auto eq = piece.find('=');
      // The "=" must sit right after the six letters: "resumex=ff" has it at 7 and is passed over.
      if (eq != 6 || piece.substr(0, 6) != "resume") continue;
      auto value = piece.substr(eq + 1);
      // A bad value does not spoil the link, and a later one may still count:
      // "resume=zz&resume=bb" gives "bb".
      if (!is_hex_token(value)) continue;
      link->resume = std::string(value);
      break;
    }
  }
  return link;
}

std::optional<WatchLink> find_watch_link(const std::vector<std::string>& args, std::string_view web_domain,
                                         std::string_view watch_origin) {
  const std::string domain_path = std::string(web_domain) + "/";
  // The slash closes the port, so an origin ending in ":8787" does not match ":87870/".
  const std::string origin_path = std::string(watch_origin) + "/";
  for (const auto& arg : args) {
    bool candidate = (arg.size() >= 6 && arg.starts_with("tavro:")) ||
                     (!web_domain.empty() && arg.find(domain_path) != std::string::npos) ||
                     (!watch_origin.empty() && arg.starts_with(origin_path));
    if (!candidate) continue;
    if (auto link = parse_link(arg)) return link;
  }
  return std::nullopt;
}

void LinkQueue::append(std::vector<std::string> urls) {
  std::lock_guard lock(mu_);
  for (auto& u : urls) urls_.push_back(std::move(u));
}

std::vector<std::string> LinkQueue::take() {
  std::lock_guard lock(mu_);
  return std::exchange(urls_, {});
}

LinkPoller::Tick LinkPoller::tick(const std::vector<std::string>& urls) {
  elapsed_ms_ += kTickMs;
  Tick out;
  for (const auto& u : urls)
    if (auto link = parse_link(u)) out.links.push_back(std::move(*link));
  if (!out.links.empty()) {
    decided_ = true;
  } else if (!decided_ && elapsed_ms_ >= limit_ms_) {
    decided_ = true;
    out.open_host = true;
  }
  return out;
}

}  // namespace tavro
