/*
 * Reads JSON into a Value tree, decodes records from it and writes objects as compact text.
 * parse() runs nlohmann's SAX parser over a Builder, which nests values on a stack and returns
 * false to stop the parser. To decode a record, as_object() checks the kind, Fields::of() picks
 * out the known members, and the typed helpers convert them, passing the first error up through
 * std::expected. Fields points into the tree, so the tree must outlive it. ObjectWriter appends
 * fields in call order, and finish() closes the object.
 */
#include "core/json.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace tavro::core::json {

namespace {

// Builds the tree from the parser's events. A container under construction
// keeps its pending member key in its `s` field until the member's value
// arrives.
class Builder {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  // Keeps the rule that Int holds only negative numbers, which lets as_uint() accept by kind: -0
  // arrives here as 0 and becomes UInt.
  bool number_integer(std::int64_t i) {
    Value v;
    if (i >= 0) {
      v.kind = Value::Kind::UInt;
      v.u = static_cast<std::uint64_t>(i);
    } else {
      v.kind = Value::Kind::Int;
      v.i = i;
    }
    return add(std::move(v));
  }
  bool number_unsigned(std::uint64_t u) {
    Value v;
    v.kind = Value::Kind::UInt;
    v.u = u;
    return add(std::move(v));
  }
  bool number_float(double f, const std::string& text) {
    Value v;
    v.kind = Value::Kind::Float;
    v.f = f;
    // The written form is kept because as_uint() needs it to tell an overlong integer from a real
    // fraction.
    v.s = text;
    return add(std::move(v));
  }
  bool string(std::string& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.s = std::move(s);
    return add(std::move(v));
  }
  bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool key(std::string& k) {
    // The stack cannot be empty: a key event comes only after open() has pushed its object.
    stack_.back().s = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& /*last_token: may hold a secret*/,
                   const nlohmann::detail::exception&) {
    error_pos_ = position;
    syntax_error_ = true;
    return false;
  }

  bool done() const { return done_; }
  Value take() { return std::move(root_); }
  const std::optional<std::string>& failure() const { return failure_; }
  bool syntax_error() const { return syntax_error_; }
  std::size_t error_pos() const { return error_pos_; }

 private:
  bool open(Value::Kind k) {
    // Depth counts open containers, not scalars: with a limit of 1, [1] parses and [[]] is
    // refused. Stopping here also bounds the recursion needed to destroy the tree.
    if (stack_.size() >= max_depth_) return fail("recursion limit exceeded");
    Value v;
    v.kind = k;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    // The container leaves the stack before add() runs, so add() sees its parent, or an empty
    // stack when it is the root.
    Value v = std::move(stack_.back());
    stack_.pop_back();
    v.s.clear();
    return add(std::move(v));
  }
  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      // Set once the root value is complete; parse() uses it to recognise an error in what follows
      // the value.
      done_ = true;
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.push_back(Member{std::move(top.s), std::move(v)});
      // A moved-from string has unspecified content, so it is emptied before the next key.
      top.s.clear();
    }
    return true;
  }
  bool fail(std::string text) {
    failure_ = std::move(text);
    return false;
  }

  std::size_t max_depth_;
  std::vector<Value> stack_;
  Value root_;
  bool done_ = false;
  std::optional<std::string> failure_;
  bool syntax_error_ = false;
  std::size_t error_pos_ = 0;
};

std::string position(std::string_view text, std::size_t byte) {
  byte = std::min(byte, text.size());
  std::size_t line = 1, col = 0;
  for (std::size_t k = 0; k < byte; ++k) {
    if (text[k] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return fmt::format("at line {} column {}", line, std::max<std::size_t>(col, 1));
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text, std::size_t max_depth) {
  Builder b(max_depth);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (ok) return b.take();
  // The builder's own refusals are checked first, because they stop the parser without a
  // parse_error() call and leave no position.
  if (b.failure()) return std::unexpected(Error{*b.failure()});
  if (b.done()) return std::unexpected(Error{"trailing characters " + position(text, b.error_pos())});
  // nlohmann counts the position one past the offending character; at the
  // end of the input it points past the last byte.
  if (b.error_pos() > text.size())
    return std::unexpected(Error{"EOF while parsing a value " + position(text, text.size())});
  return std::unexpected(Error{"syntax error " + position(text, b.error_pos())});
}

// Strings, arrays and objects show only their kind, so their content stays out of error texts;
// booleans and numbers show their value.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Int: return fmt::format("integer `{}`", v.i);
    case Value::Kind::UInt: return fmt::format("integer `{}`", v.u);
    case Value::Kind::Float: return fmt::format("floating point `{}`", v.s);
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

Error missing_field(std::string_view name) { return Error{fmt::format("missing field `{}`", name)}; }
Error duplicate_field(std::string_view name) { return Error{fmt::format("duplicate field `{}`", name)}; }
Error invalid_type(const Value& got, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(got), expected)};
}

// Does not check the kind: a non-object has no members and would read as a record with all fields
// missing, so as_object() belongs before it. The stored names view the text behind `names`, which
// must stay alive as well.
std::expected<Fields, Error> Fields::of(const Value& object, std::span<const std::string_view> names) {
  Fields f;
  for (const Member& m : object.members) {
    auto it = std::find(names.begin(), names.end(), m.key);
    if (it == names.end()) continue;
    // find() also returns null values, so {"a":null,"a":1} counts as a duplicate.
    if (f.find(*it)) return std::unexpected(duplicate_field(*it));
    f.found_.emplace_back(*it, &m.value);
  }
  return f;
}

const Value* Fields::find(std::string_view name) const {
  for (const auto& [k, v] : found_)
    if (k == name) return v;
  return nullptr;
}

// A null member is returned like any other value; the typed helpers then refuse it by kind.
std::expected<const Value*, Error> Fields::required(std::string_view name) const {
  const Value* v = find(name);
  if (!v) return std::unexpected(missing_field(name));
  return v;
}

const Value* Fields::optional(std::string_view name) const {
  const Value* v = find(name);
  if (!v || v->kind == Value::Kind::Null) return nullptr;
  return v;
}

std::expected<std::string, Error> as_string(const Value& v) {
  // The kind decides, not whether s is filled, since a Float keeps its digits there.
  if (v.kind != Value::Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return v.s;
}

Result<std::string> req_str(const Fields& f, std::string_view name) {
  auto v = f.required(name);
  if (!v) return std::unexpected(v.error());
  return as_string(**v);
}

Result<std::optional<std::string>> opt_str(const Fields& f, std::string_view name) {
  const Value* v = f.optional(name);
  if (!v) return std::optional<std::string>();
  auto s = as_string(*v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::uint64_t, Error> as_uint(const Value& v, int bits) {
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 8 bits give 256 - 1 =
  // 255.
  const std::uint64_t max = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  if (v.kind == Value::Kind::UInt && v.u <= max) return v.u;
  const std::string expected = fmt::format("u{}", bits);
  switch (v.kind) {
    case Value::Kind::UInt:
      return std::unexpected(Error{fmt::format("invalid value: integer `{}`, expected {}", v.u, expected)});
    case Value::Kind::Int:
      return std::unexpected(Error{fmt::format("invalid value: integer `{}`, expected {}", v.i, expected)});
    case Value::Kind::Float:
      // An integer too long for 64 bits arrives as a float; it is a value
      // out of range rather than a number of the wrong kind.
      if (v.s.find_first_of(".eE") == std::string::npos)
        return std::unexpected(Error{fmt::format("invalid value: integer `{}`, expected {}", v.s, expected)});
      // Reached by 1.0 and 1e3: a number written with a point or exponent is a type error even
      // when it is whole.
      return std::unexpected(invalid_type(v, expected));
    default: return std::unexpected(invalid_type(v, expected));
  }
}

// The result points into `v` and is valid only as long as that value stays in place.
std::expected<const std::vector<Value>*, Error> as_array(const Value& v) {
  if (v.kind != Value::Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
  return &v.items;
}

std::expected<const Value*, Error> as_object(const Value& v, std::string_view what) {
  if (v.kind != Value::Kind::Object) return std::unexpected(invalid_type(v, what));
  return &v;
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the < 0x20 test and index
    // kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void ObjectWriter::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  append_string(out_, k);
  out_ += ':';
}

ObjectWriter& ObjectWriter::str(std::string_view k, std::string_view value) {
  // Only the first bad field is remembered. Writing goes on so that calls can be chained, and
  // finish() reports the error instead of the text.
  if (!bad_field_ && !base::utf8::valid(value)) bad_field_ = std::string(k);
  key(k);
  append_string(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::opt_str(std::string_view k, const std::optional<std::string>& value) {
  // An absent value leaves out the key instead of writing null; the reading opt_str() takes both
  // as none.
  if (value) str(k, *value);
  return *this;
}

ObjectWriter& ObjectWriter::uint(std::string_view k, std::uint64_t value) {
  key(k);
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json) {
  key(k);
  out_ += json;
  return *this;
}

// Callable only on an rvalue, because it moves the buffer out and the writer is spent afterwards.
std::expected<std::string, Error> ObjectWriter::finish() && {
  if (bad_field_) return std::unexpected(Error{fmt::format("invalid UTF-8 in field `{}`", *bad_field_)});
  out_ += '}';
  return std::move(out_);
}

}  // namespace tavro::core::json
