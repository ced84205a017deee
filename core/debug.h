// Debug forms of the protocol's values, as the engine writes them into its
// logs: records as "Name { field: value, .. }", optional values as None or
// Some(..), lists as [a, b], texts quoted with escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::core::debug {

// A quoted, escaped text: "a\"b\n".
std::string quote(std::string_view s);

inline constexpr std::string_view kRedacted = "<redacted>";

template <class T, class F>
std::string opt(const std::optional<T>& v, F&& show) {
  if (!v) return "None";
  return "Some(" + show(*v) + ")";
}

// "[a, b]" with each item shown by `show`.
template <class T, class F>
std::string list(const std::vector<T>& items, F&& show) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out += ", ";
    out += show(items[k]);
  }
  return out + "]";
}

inline std::string opt_str(const std::optional<std::string>& v) {
  return opt(v, [](const std::string& s) { return quote(s); });
}

// A present secret shows as the placeholder, never as its text.
inline std::string opt_secret(const std::optional<std::string>& v) {
  return v ? "Some(" + std::string(kRedacted) + ")" : "None";
}

template <class T>
std::string opt_num(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace tavro::core::debug
