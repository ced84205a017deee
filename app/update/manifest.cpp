/*
 * Fetches the update manifest, verifies its Ed25519 signature and reads it into a Manifest.
 * verify_body parses once, then derives both the signed bytes and the fields from that same value,
 * so what is read is what was verified. canonical() sorts and filters, write_compact() turns the
 * result into bytes, and each accepted key is tried in turn until one fits. Changing how a number
 * or string is written changes the signed bytes and breaks signatures over documents that hold
 * one. Environment variables can replace the address and the keys.
 */
#include "app/update/manifest.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "app/hex.h"
#include "app/http.h"
#include "base/log.h"
#include "base/settings.h"
#include "core/urls.h"
#include "base/utf8.h"

namespace tavro::update::manifest {

namespace {

constexpr const char* kLog = "tavro::update::manifest";
// 1 << 20 is 1048576 bytes, handed to the HTTP request as its body limit.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

using ojson = nlohmann::ordered_json;

// Unset, blank and non-UTF-8 values all count as not set, so callers use their built-in value.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::utf8::valid(v)) return std::nullopt;
  auto t = base::utf8::trim(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Shortest round-trip digits, laid out as the update server's manifest
// signer writes doubles (the signature covers those bytes): plain decimal
// with ".0" between 1e-5 and 1e16, an exponent ("1e16", "1.5e-7") outside.
void write_double(std::string& out, double v) {
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the buffer cannot run out.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  auto exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but no plus, and to_chars writes "e+03" for positive
  // exponents.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  int length = static_cast<int>(digits.size());
  // The digits are treated as one whole number. 1234.5 arrives as 1.2345e+03: digits "12345",
  // length 5, so k = 3 - 4 = -1 and kk = 4.
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // where the decimal point goes
  if (k >= 0 && kk <= 16) {
    // Whole numbers: 1500 has digits "15", k = 2 and kk = 4, giving "1500.0". Zero has k = 0 and
    // kk = 1, giving "0.0".
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: with kk = 4, "12345" becomes "1234.5".
    out += digits.substr(0, kk) + "." + digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    // Small fractions: 0.00015 has digits "15" and kk = -3, so three zeros go in front. The lowest
    // kk here is -4, which is 1e-5 written as "0.00001".
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    // A single digit takes no point: 1e16 has kk = 17 and gives "1e16".
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
}

void write_string(std::string& out, const std::string& s) {
  out += '"';
  // As unsigned char, the bytes of multi-byte UTF-8 characters stay above 0x20 and pass through
  // unchanged. With a signed char they would be negative and fall into the escape branch.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0a: out += "\\n"; break;
      case 0x0c: out += "\\f"; break;
      case 0x0d: out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Calls itself for each level of nesting, so a document from outside must pass too_deep first.
// Members come out in the order the json type keeps them, which is sorted by key.
void write_value(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_value(out, member);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
    // The integer kinds are written apart so that the whole range of each survives:
    // 18446744073709551615 fits only the unsigned one.
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isfinite(d)) write_double(out, d);
      else out += "null";
      break;
    }
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    default: out += "null";
  }
}

// How the reader names a value of the wrong type.
std::string describe(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case ojson::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case ojson::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case ojson::value_t::number_float: {
      std::string s;
      write_double(s, v.get<double>());
      return fmt::format("floating point `{}`", s);
    }
    // dump() adds the quotes and escapes, so the text shows as it would in JSON.
    case ojson::value_t::string: return fmt::format("string {}", v.dump());
    case ojson::value_t::array: return "sequence";
    case ojson::value_t::object: return "map";
    default: return "null";
  }
}

std::string invalid_type(const ojson& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::expected<std::string, std::string> read_string(const ojson& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// An explicit null means no asset and is no error. An object needs both fields as strings, though
// they may be empty; other members are ignored.
std::expected<std::optional<Asset>, std::string> read_asset(const ojson& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct Asset"));
  std::optional<std::string> url, sha;
  for (const auto& [key, member] : v.items()) {
    if (key != "url" && key != "sha256") continue;
    auto s = read_string(member);
    if (!s) return std::unexpected(s.error());
    (key == "url" ? url : sha) = *s;
  }
  if (!url) return std::unexpected("missing field `url`");
  if (!sha) return std::unexpected("missing field `sha256`");
  return Asset{*url, *sha};
}

std::expected<Manifest, std::string> read_manifest(const ojson& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct Manifest"));
  Manifest m;
  // The strings start out empty, so flags are needed to tell a missing member from one that is
  // present but empty.
  bool have_version = false, have_signature = false;
  // Members are read in document order, so the first one of the wrong type decides the error,
  // ahead of a missing field. Unknown members are skipped here, yet the signature still covers
  // them.
  for (const auto& [key, member] : v.items()) {
    if (key == "version" || key == "signature") {
      auto s = read_string(member);
      if (!s) return std::unexpected(s.error());
      (key == "version" ? m.version : m.signature) = *s;
      (key == "version" ? have_version : have_signature) = true;
    } else if (key == "windows_zip" || key == "macos" || key == "macos_app") {
      auto a = read_asset(member);
      if (!a) return std::unexpected(a.error());
      (key == "windows_zip" ? m.windows_zip : key == "macos" ? m.macos : m.macos_app) = *a;
    } else if (key == "pubkey_hint") {
      // A null hint is the same as none.
      if (member.is_null()) continue;
      auto s = read_string(member);
      if (!s) return std::unexpected(s.error());
      m.pubkey_hint = *s;
    }
  }
  if (!have_version) return std::unexpected("missing field `version`");
  if (!have_signature) return std::unexpected("missing field `signature`");
  return m;
}

// "{message} at line {l} column {c}" from the parser's own report.
std::string parse_error_text(const nlohmann::json::parse_error& e, std::string_view body) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < std::min(e.byte, body.size()); ++i) {
    if (body[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  std::string_view what = e.what();
  // The library puts its own tag and position before the first ": ", so only the part after it is
  // kept.
  auto colon = what.find(": ");
  std::string_view message = colon == std::string_view::npos ? what : what.substr(colon + 2);
  return fmt::format("{} at line {} column {}", message, line, column);
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
// The deleter frees the number on each return path of the caller.
BnPtr bn() { return BnPtr(BN_new(), BN_free); }

}  // namespace

bool verify_ed25519(const Key& key, const std::vector<uint8_t>& signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument must be null and the message is passed in
  // one call rather than in pieces.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for an error; comparing with
  // 1 treats both as not verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

namespace {

// Signature refusals after the missing-signature check go through here, so the log and the caller
// get the same reason.
std::expected<Manifest, std::string> refuse_signature(std::string text) {
  TLOG_ERROR(kLog, "update manifest signature invalid: {}; refusing", text);
  return std::unexpected(std::move(text));
}

}  // namespace

std::vector<Key> split_keys(std::string_view text) {
  std::vector<Key> keys;
  std::string piece;
  auto flush = [&] {
    // Drops a piece that is not 64 hexadecimal digits, including the empty piece between the comma
    // and the space of "a, b".
    if (auto bytes = hex::decode(piece); bytes && bytes->size() == 32) {
      Key k;
      std::copy(bytes->begin(), bytes->end(), k.begin());
      keys.push_back(k);
    }
    piece.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    // next() moves pos past what it read, and start keeps the beginning so the original bytes can
    // be copied. A sequence that gives no character joins the piece instead of ending it.
    auto c = base::utf8::next(text, pos);
    if (c && (*c == ',' || base::utf8::is_white_space(*c))) flush();
    else piece.append(text.substr(start, pos - start));
  }
  // The last key has no separator after it, so it is still waiting in piece.
  flush();
  return keys;
}

std::vector<Key> accepted_keys() {
  // A set variable replaces the built-in key entirely. If it holds no usable key the list is
  // empty, and verify_body refuses the manifest instead of falling back.
  if (auto env = env_text("TAVRO_UPDATE_PUBKEY")) return split_keys(*env);
  return split_keys(base::settings::kUpdatePublicKey);
}

bool is_curve_point(const Key& key) {
  // y is the little-endian number without the top bit, which holds the sign
  // of x. The point exists when (y² - 1) / (d·y² + 1) has a square root
  // modulo p = 2^255 - 19 (RFC 8032, 5.1.3).
  std::array<uint8_t, 32> be;
  // BN_bin2bn reads the most significant byte first while the key is stored the other way round.
  // After the reversal the sign bit of x is the top bit of be[0], and it must be cleared before
  // the rest is read as y.
  std::reverse_copy(key.begin(), key.end(), be.begin());
  bool sign = be[0] & 0x80;
  be[0] &= 0x7f;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  auto p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), x2 = bn(), e = bn(), one = bn();
  BN_one(one.get());
  // A new BIGNUM is 0, so setting bit 255 makes it 2^255, and taking away 19 gives p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be.data(), 32, y.get());
  // A y of p or more would be a second encoding of a smaller number, which the RFC does not allow.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  // Division modulo p is multiplication by the inverse.
  BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  // Subtracting from p gives the negative of d modulo p.
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());                 // y²
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());      // y² - 1
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());      // d·y² + 1, never 0: d is not a square
  BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  // Here x is 0, which has no negative, so the encoding is valid only with a clear sign bit. This
  // also keeps 0 away from the test below, where it would give neither 1 nor p - 1.
  if (BN_is_zero(x2.get())) return !sign;
  // e becomes (p - 1) / 2. Raising x² to it gives 1 when a root exists and p - 1 when none does.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());       // Euler's criterion
  return BN_is_one(t.get());
}

// Far deeper than any manifest, and far from what the stack takes.
constexpr std::size_t kMaxDepth = 64;

// The outermost value is level 1 and a scalar counts as a level too: a number inside 63 arrays is
// at level 64 and passes, inside 64 arrays it is refused.
bool too_deep(const ojson& value) {
  // With a stack of its own: the parser takes any depth a 1 MiB body holds.
  std::vector<std::pair<const ojson*, std::size_t>> todo{{&value, 1}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (depth > kMaxDepth) return true;
    if (v->is_structured())
      for (const auto& e : *v) todo.emplace_back(&e, depth + 1);
  }
  return false;
}

nlohmann::json canonical(const ojson& value, bool top) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();  // std::map: keys in bytewise order
    for (const auto& [key, member] : value.items()) {
      // Only the outermost call has top set, so a member named "signature" deeper down stays part
      // of the signed bytes.
      if (top && key == "signature") continue;
      out[key] = canonical(member, false);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    // Arrays keep their order, since in an array the order carries meaning.
    for (const auto& e : value) out.push_back(canonical(e, false));
    return out;
  }
  // Each number keeps its kind, so 1 is later written as "1" and 1.0 as "1.0".
  switch (value.type()) {
    case ojson::value_t::string: return value.get<std::string>();
    case ojson::value_t::number_unsigned: return value.get<uint64_t>();
    case ojson::value_t::number_integer: return value.get<int64_t>();
    case ojson::value_t::number_float: return value.get<double>();
    case ojson::value_t::boolean: return value.get<bool>();
    default: return nullptr;
  }
}

std::string write_compact(const nlohmann::json& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value);
  return out;
}

std::string manifest_url() {
  if (auto env = env_text("TAVRO_UPDATE_URL")) return *env;
  return core::urls::watch_origin(base::settings::kDefaultSignalUrl) + "/updates/latest.json";
}

// The order of checks matters: the signature must be present, the nesting bounded before the
// recursive functions run, and a key must match before the fields are read.
std::expected<Manifest, std::string> verify_body(std::string_view body) {
  ojson value;
  try {
    value = ojson::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(parse_error_text(e, body));
  } catch (const nlohmann::json::exception& e) {
    // A number beyond a double ("1e400") is no syntax error: the parser
    // reports it apart, without a position.
    std::string_view what = e.what();
    // Cuts off the library's bracketed tag and keeps the message after it.
    auto end = what.find("] ");
    return std::unexpected(std::string(end == std::string_view::npos ? what : what.substr(end + 2)));
  }
  const ojson* sig = nullptr;
  // A document that is no object, or whose signature is not a string, leaves sig null and is
  // reported as missing its signature.
  if (value.is_object())
    if (auto it = value.find("signature"); it != value.end() && it->is_string()) sig = &*it;
  // The view points into value, which must therefore stay alive and unchanged until the signature
  // is decoded.
  auto sig_text = sig ? base::utf8::trim(sig->get_ref<const std::string&>()) : std::string_view();
  if (sig_text.empty()) {
    TLOG_ERROR(kLog, "update manifest missing signature; refusing");
    return std::unexpected("manifest missing signature");
  }
  if (too_deep(value)) return refuse_signature("manifest nested too deeply");
  std::string signed_bytes = write_compact(canonical(value, true));
  auto signature = hex::decode(sig_text);
  if (!signature) return refuse_signature("bad manifest signature encoding");
  // 64 bytes are 128 hexadecimal digits.
  if (signature->size() != 64) return refuse_signature("bad manifest signature length");
  auto keys = accepted_keys();
  // Without keys the loop below would end as a mismatch; this names the real cause.
  if (keys.empty()) return refuse_signature("no update pubkey configured (TAVRO_UPDATE_PUBKEY)");
  bool verified = false;
  // One matching key is enough. A malformed key refuses the manifest when its turn comes, even if
  // a later key would match, but not once an earlier key has matched.
  for (const auto& key : keys) {
    // OpenSSL takes any 32 bytes as a key and only fails the verification,
    // which would hide a broken key behind a plain mismatch.
    if (!is_curve_point(key)) return refuse_signature("signature error: Cannot decompress Edwards point");
    if (verify_ed25519(key, *signature, signed_bytes)) {
      verified = true;
      break;
    }
  }
  if (!verified) return refuse_signature("manifest signature mismatch");
  // Reached only with a verified signature, so errors about fields concern signed content.
  return read_manifest(value);
}

std::expected<Manifest, std::string> fetch_verified(std::stop_token stop) {
  http::Request request;
  request.url = manifest_url();
  // The stop token travels with the request, so a caller on another thread can cut the wait short.
  request.stop = std::move(stop);
  request.timeout = std::chrono::seconds(8);
  request.max_body = kMaxManifestBytes;
  request.redirect_protocols = "http,https";
  auto response = http::perform(request);
  if (!response) return std::unexpected(response.error().text);
  return verify_body(response->body);
}

}  // namespace tavro::update::manifest
