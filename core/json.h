// The JSON of the signalling protocol.
//
// Reading: parse() reads exactly one JSON value into a tree that keeps every
// object member in document order, duplicates included, so that the message
// readers can refuse a key given twice (a DOM parse would silently keep the
// last one). Nesting is limited, and only white space may follow the value.
// Error texts never quote the input: a frame can carry a bearer token or a
// TURN credential, and these texts end up in logs.
//
// Writing: ObjectWriter builds one compact object with the protocol's string
// escapes, keys in the order they are written.
#pragma once

#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

namespace tavro::core::json {

// The JSON reader's and writer's error: its text only.
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

struct Member;

struct Value {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t i = 0;   // Int: negative integers
  std::uint64_t u = 0;  // UInt: non-negative integers
  double f = 0;         // Float
  std::string s;        // String; for Float the number as written
  std::vector<Value> items;
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Value value;
};

inline constexpr std::size_t kMaxDepth = 128;

std::expected<Value, Error> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// "string", "integer `5`", "map" ...: what a value is, for type errors.
std::string describe(const Value& v);

// --- decoding helpers shared by the message readers ---

// The members of an object that a record defines, each found at most once.
// Members with other keys are skipped whatever their value.
class Fields {
 public:
  // Fails with "duplicate field `{}`" for a defined key given twice.
  static std::expected<Fields, Error> of(const Value& object, std::span<const std::string_view> names);

  // The value, or nullptr when the member is missing.
  const Value* find(std::string_view name) const;
  // Missing: "missing field `{}`"; null is a type error.
  std::expected<const Value*, Error> required(std::string_view name) const;
  // Missing or null: nullptr.
  const Value* optional(std::string_view name) const;

 private:
  std::vector<std::pair<std::string_view, const Value*>> found_;
};

Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error invalid_type(const Value& got, std::string_view expected);

// `expected` names what was wanted in type errors ("a string").
std::expected<std::string, Error> as_string(const Value& v);
// Unsigned integer of at most `bits` bits (8, 16, 32, 64).
std::expected<std::uint64_t, Error> as_uint(const Value& v, int bits);
std::expected<const std::vector<Value>*, Error> as_array(const Value& v);
std::expected<const Value*, Error> as_object(const Value& v, std::string_view what);

// Typed members of a record: a required one fails when missing, an optional
// one is none when missing or null; both fail for a value of another type.
Result<std::string> req_str(const Fields& f, std::string_view name);
Result<std::optional<std::string>> opt_str(const Fields& f, std::string_view name);

template <class T>
Result<T> req_uint(const Fields& f, std::string_view name) {
  auto v = f.required(name);
  if (!v) return std::unexpected(v.error());
  auto n = as_uint(**v, sizeof(T) * 8);
  if (!n) return std::unexpected(n.error());
  return static_cast<T>(*n);
}

template <class T>
Result<std::optional<T>> opt_uint(const Fields& f, std::string_view name) {
  const Value* v = f.optional(name);
  if (!v) return std::optional<T>();
  auto n = as_uint(*v, sizeof(T) * 8);
  if (!n) return std::unexpected(n.error());
  return std::optional<T>(static_cast<T>(*n));
}

// Unwraps a result into `var` or returns its error from the enclosing
// function.
#define TAVRO_TRY_ASSIGN(var, expr)                                \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

// --- writing ---

// Appends `s` as a JSON string: quote and backslash escaped, \b \t \n \f \r,
// other controls below U+0020 as \u00xx, everything else raw UTF-8.
void append_string(std::string& out, std::string_view s);

// "[a,b]" from each item's JSON text. `item_json` returns std::string, or
// Result<std::string> when writing an item can fail; then so does the
// array, with the first item's error.
template <class Range, class F>
auto array(const Range& items, F&& item_json) -> decltype(item_json(*std::begin(items))) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    auto text = item_json(item);
    if constexpr (std::is_same_v<decltype(text), std::string>) {
      out += text;
    } else {
      if (!text) return text;
      out += *text;
    }
  }
  out += ']';
  return out;
}

class ObjectWriter {
 public:
  ObjectWriter() { out_ += '{'; }

  ObjectWriter& str(std::string_view key, std::string_view value);
  ObjectWriter& opt_str(std::string_view key, const std::optional<std::string>& value);
  ObjectWriter& uint(std::string_view key, std::uint64_t value);
  template <class T>
  ObjectWriter& opt_uint(std::string_view key, const std::optional<T>& value) {
    if (value) uint(key, static_cast<std::uint64_t>(*value));
    return *this;
  }
  // `json` must already be valid JSON text.
  ObjectWriter& raw(std::string_view key, std::string_view json);

  // The object, or an error naming the first field whose text is not valid
  // UTF-8 (it could not travel in a WebSocket text frame).
  std::expected<std::string, Error> finish() &&;

 private:
  void key(std::string_view k);
  std::string out_;
  bool first_ = true;
  std::optional<std::string> bad_field_;
};

}  // namespace tavro::core::json

template <>
struct fmt::formatter<tavro::core::json::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavro::core::json::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
