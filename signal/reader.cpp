#include "signal/reader.h"

#include <array>

#include <fmt/format.h>

#include "base/log.h"
#include "core/debug.h"
#include "base/utf8.h"

namespace tavro::signal {

namespace {

constexpr std::size_t kMaxLoggedChars = 256;

constexpr std::array<std::string_view, 6> kSecretKeys = {"\"resume\"", "\"credential\"", "\"pass\"",
                                                          "\"password\"", "\"token\"", "\"authorization\""};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Replaces the string value after each secret key; an unterminated value is
// replaced up to the end of the text.
std::string redact_values(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t best = std::string_view::npos;
    std::size_t best_len = 0;
    for (std::string_view k : kSecretKeys) {
      auto at = text.find(k, pos);
      if (at < best) {
        best = at;
        best_len = k.size();
      }
    }
    if (best == std::string_view::npos) break;
    std::size_t p = best + best_len;
    while (p < text.size() && is_json_space(text[p])) ++p;
    if (p >= text.size() || text[p] != ':') {
      out.append(text.substr(pos, p - pos));
      pos = p;
      continue;
    }
    ++p;
    while (p < text.size() && is_json_space(text[p])) ++p;
    if (p >= text.size() || text[p] != '"') {
      out.append(text.substr(pos, p - pos));
      pos = p;
      continue;
    }
    out.append(text.substr(pos, p + 1 - pos));
    out.append(core::debug::kRedacted);
    ++p;
    while (p < text.size() && text[p] != '"') p += text[p] == '\\' ? 2 : 1;
    pos = std::min(p, text.size());
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string redact_frame(std::string_view text) {
  const std::string valid = base::utf8::lossy(text);
  const std::string redacted = redact_values(valid);
  std::string_view shown = base::utf8::prefix_chars(redacted, kMaxLoggedChars);
  std::string out;
  for (char c : shown) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  if (shown.size() < redacted.size()) out += fmt::format("...({} bytes)", text.size());
  return out;
}

std::optional<core::protocol::ServerMsg> read_frame(std::string_view text) {
  if (text == "ping" || text == "pong") return std::nullopt;
  auto msg = core::protocol::ServerMsg::from_json(text);
  if (msg) return std::move(*msg);
  TLOG_WARN("tavro_signal", "signaling ignore frame: {} raw={}", msg.error().text, redact_frame(text));
  core::protocol::ServerMsg::Error err{fmt::format("bad signaling json: {}", msg.error().text), std::nullopt};
  return core::protocol::ServerMsg(std::move(err));
}

}  // namespace tavro::signal
