// Errors.
//
// Error: a message with a chain of causes. message() is the outermost text;
// chain() writes every text, outermost first, joined by ": ". With fmt,
// "{}" prints the outermost text and "{:#}" the whole chain.
//
//   return std::unexpected(Error::from_errno(errno).context("bind :: 50000"));
//
// CodedError<Kind>: the fixed-text error enums of the room protocol, the
// signalling client and the media subsystem. Each kind has one English
// template (with at most one "{}"), given by an ADL function
// `std::string_view error_template(Kind)`.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>

namespace tavro::base {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <class... Args>
  static Error msg(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }
  // "<strerror text> (os error N)".
  static Error from_errno(int err);
  static Error from_code(const std::error_code& ec);

  // Wraps this error under an outer message.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error e = *this;
    return std::move(e).context(std::move(outer));
  }

  const std::string& message() const { return chain_.front(); }
  std::string chain() const;
  const std::vector<std::string>& causes() const { return chain_; }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;  // outermost first
};

template <class T>
using Result = std::expected<T, Error>;

// Adds context to the error of a result, leaving a value alone.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::move(outer)));
  return r;
}

template <class Kind>
struct CodedError {
  Kind kind;
  std::string detail;  // fills the "{}" of the kind's template, if it has one

  std::string message() const {
    std::string_view t = error_template(kind);
    auto pos = t.find("{}");
    if (pos == std::string_view::npos) return std::string(t);
    std::string out(t.substr(0, pos));
    out += detail;
    out += t.substr(pos + 2);
    return out;
  }
  Error to_error() const { return Error(message()); }
  bool operator==(const CodedError&) const = default;
};

}  // namespace tavro::base

template <>
struct fmt::formatter<tavro::base::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const tavro::base::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : e.message());
  }
};

template <class Kind>
struct fmt::formatter<tavro::base::CodedError<Kind>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavro::base::CodedError<Kind>& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
