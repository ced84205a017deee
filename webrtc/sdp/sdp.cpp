/*
 * Turns session description text into a SessionDescription and back. The parser walks the text
 * once and dispatches on each line's type letter; a pointer to the current media section, null
 * until the first "m=" line, decides whether a line type valid at both levels lands in the session
 * or in the section. A bad line ends the parse with an error, and no partial result comes back.
 * The writer emits the stored fields in one fixed order, so lines that arrived in another order
 * are rearranged. Attribute values are kept as plain text here, and lookups hand out views into
 * the stored strings.
 */
#include "webrtc/sdp/sdp.h"

#include <cctype>

#include <fmt/format.h>

#include "base/text.h"

namespace tavro::webrtc::sdp {
namespace {

using base::parse_decimal;

// Shortens a line for an error message and keeps control bytes out of it.
std::string quote(std::string_view line) {
  std::string out;
  for (char c : line.substr(0, 80)) {
    unsigned char u = static_cast<unsigned char>(c);
    // With a signed char, a byte such as 0xE9 would compare below 0x20 and become '?'; going
    // through unsigned char, only 0x00 to 0x1F and 0x7F are replaced.
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  if (line.size() > 80) out += "...";
  return out;
}

std::optional<ConnectionData> parse_connection(std::string_view v) {
  auto f = base::split_blanks(v);
  if (f.size() != 3) return std::nullopt;
  return ConnectionData{std::string(f[0]), std::string(f[1]), std::string(f[2])};
}

}  // namespace

// The returned view points into the stored attribute, so it must not be used after the list is
// changed or destroyed.
std::optional<std::string_view> AttributeList::attribute(std::string_view key) const {
  for (const auto& a : attributes) {
    if (a.key == key) return a.value ? std::string_view(*a.value) : std::string_view();
  }
  return std::nullopt;
}

// A flag counts as present, because its lookup yields an engaged optional that holds an empty
// view.
bool AttributeList::has_attribute(std::string_view key) const { return attribute(key).has_value(); }

// A flag adds an empty view, so the result has one entry per matching attribute. The views live no
// longer than those from attribute().
std::vector<std::string_view> AttributeList::attribute_values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& a : attributes) {
    if (a.key == key) out.push_back(a.value ? std::string_view(*a.value) : std::string_view());
  }
  return out;
}

// Drops all attributes with this key, not just the first, and keeps the rest in order. Views
// obtained earlier may dangle afterwards.
void AttributeList::remove(std::string_view key) {
  std::erase_if(attributes, [&](const Attribute& a) { return a.key == key; });
}

base::Result<SessionDescription> SessionDescription::parse(std::string_view text) {
  auto fail = [](std::size_t line_no, std::string msg) {
    return std::unexpected(base::Error::msg("sdp: line {}: {}", line_no, msg));
  };
  // Tested before any scanning, which bounds the work below; a text of exactly kMaxSdpBytes still
  // passes.
  if (text.size() > kMaxSdpBytes) {
    return std::unexpected(base::Error::msg("sdp: description of {} bytes is larger than {}", text.size(), kMaxSdpBytes));
  }
  SessionDescription sd;
  // A new description already holds one default Timing. Without this, parsed "t=" lines would
  // follow it and the writer would emit an extra "t=0 0".
  sd.timing.clear();
  bool seen_version = false, seen_origin = false, seen_name = false;
  MediaDescription* m = nullptr;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // When the last line has no newline, end equals text.size(), so pos lands one past it and the
    // loop stops.
    pos = end + 1;
    // Counted before blank lines are skipped, so the number in an error matches the input text.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines (a trailing newline, a stray one) carry nothing.
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    // The size test has to come first because line[1] is read next. The cast is needed since
    // islower is undefined for negative values.
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0]))) {
      return fail(line_no, fmt::format("expected \"<letter>=<value>\", got \"{}\"", quote(line)));
    }
    char type = line[0];
    std::string_view v = line.substr(2);
    if (!seen_version && type != 'v') return fail(line_no, "the description must start with \"v=0\"");

    switch (type) {
      case 'v':
        if (seen_version) return fail(line_no, "second \"v=\" line");
        if (v != "0") return fail(line_no, fmt::format("unsupported version \"{}\"", quote(v)));
        seen_version = true;
        break;
      case 'o': {
        if (m || seen_origin) return fail(line_no, "misplaced \"o=\" line");
        auto f = base::split_blanks(v);
        if (f.size() != 6 || !parse_decimal(f[2], sd.origin.session_version)) {
          return fail(line_no, fmt::format("malformed origin \"{}\"", quote(v)));
        }
        sd.origin.username = f[0];
        sd.origin.session_id = f[1];
        sd.origin.net_type = f[3];
        sd.origin.addr_type = f[4];
        sd.origin.address = f[5];
        seen_origin = true;
        break;
      }
      case 's':
        // Only a repeated or late "s=" is an error; when there is none, session_name keeps its
        // default "-".
        if (m || seen_name) return fail(line_no, "misplaced \"s=\" line");
        sd.session_name = v;
        seen_name = true;
        break;
      case 'i':
        if (m) {
          m->title = std::string(v);
        } else {
          sd.information = std::string(v);
        }
        break;
      case 'u':
        if (m) return fail(line_no, "\"u=\" inside a media section");
        sd.uri = std::string(v);
        break;
      case 'e':
      case 'p':
        if (m) return fail(line_no, fmt::format("\"{}=\" inside a media section", type));
        (type == 'e' ? sd.emails : sd.phones).emplace_back(v);
        break;
      case 'c': {
        auto c = parse_connection(v);
        if (!c) return fail(line_no, fmt::format("malformed connection \"{}\"", quote(v)));
        if (m) {
          m->connection = std::move(*c);
        } else {
          sd.connection = std::move(*c);
        }
        break;
      }
      case 'b':
        (m ? m->bandwidths : sd.bandwidths).emplace_back(v);
        break;
      case 't': {
        if (m) return fail(line_no, "\"t=\" inside a media section");
        auto f = base::split_blanks(v);
        Timing t;
        if (f.size() != 2 || !parse_decimal(f[0], t.start) || !parse_decimal(f[1], t.stop)) {
          return fail(line_no, fmt::format("malformed timing \"{}\"", quote(v)));
        }
        sd.timing.push_back(t);
        break;
      }
      case 'r':
      case 'z':
      case 'k':
        // The whole line is stored, type letter included, because three types share this list and
        // the writer copies its entries out unchanged.
        if (!m) sd.repeats.push_back(std::string(line));
        break;
      case 'a': {
        if (v.empty()) return fail(line_no, "empty attribute");
        Attribute a;
        // Only the first colon splits: "rtpmap:96 VP8/90000" gives the key "rtpmap" and the value
        // "96 VP8/90000". "key:" gets an empty value while "key" gets none, so the writer can
        // restore the colon.
        auto colon = v.find(':');
        if (colon == std::string_view::npos) {
          a.key = v;
        } else {
          a.key = v.substr(0, colon);
          a.value = std::string(v.substr(colon + 1));
        }
        if (a.key.empty()) return fail(line_no, fmt::format("attribute without a name \"{}\"", quote(v)));
        (m ? m->attributes : sd.attributes).push_back(std::move(a));
        // Tested after the append, so 4096 attributes pass and the 4097th fails.
        if (m && m->attributes.size() > 4096) return fail(line_no, "too many attributes in one media section");
        if (!m && sd.attributes.size() > 4096) return fail(line_no, "too many session attributes");
        break;
      }
      case 'm': {
        if (!seen_origin) return fail(line_no, "media section before the \"o=\" line");
        if (sd.media.size() >= kMaxMediaSections) {
          return fail(line_no, fmt::format("more than {} media sections", kMaxMediaSections));
        }
        auto f = base::split_blanks(v);
        if (f.size() < 3) return fail(line_no, fmt::format("malformed media line \"{}\"", quote(v)));
        MediaDescription md;
        md.media = f[0];
        std::string_view port = f[1];
        // "9/2" gives port_count 2 and then port 9; without a slash port_count stays unset, so the
        // writer adds none.
        if (auto slash = port.find('/'); slash != std::string_view::npos) {
          std::uint16_t count = 0;
          if (!parse_decimal(port.substr(slash + 1), count)) {
            return fail(line_no, fmt::format("malformed port \"{}\"", quote(port)));
          }
          md.port_count = count;
          port = port.substr(0, slash);
        }
        if (!parse_decimal(port, md.port)) return fail(line_no, fmt::format("malformed port \"{}\"", quote(port)));
        md.proto = f[2];
        for (std::size_t i = 3; i < f.size(); ++i) md.formats.emplace_back(f[i]);
        sd.media.push_back(std::move(md));
        // push_back may move the sections to new storage, so the pointer has to be taken again
        // after each one.
        m = &sd.media.back();
        break;
      }
      default:
        return fail(line_no, fmt::format("unknown line type \"{}=\"", type));
    }
  }
  // Reached only when the text is empty or all blank, since any other first line must be "v=0" or
  // has already failed.
  if (!seen_version) return std::unexpected(base::Error("sdp: empty description"));
  if (!seen_origin) return std::unexpected(base::Error("sdp: no \"o=\" line"));
  if (sd.timing.empty()) sd.timing.push_back(Timing{});
  return sd;
}

// Works on hand-built descriptions as well as parsed ones and checks nothing: strings go out as
// stored, so a line break inside a field would split its line.
std::string SessionDescription::to_string() const {
  std::string out;
  auto line = [&out](char type, std::string_view v) {
    out += type;
    out += '=';
    out += v;
    out += "\r\n";
  };
  auto attrs = [&](const std::vector<Attribute>& list) {
    for (const auto& a : list) line('a', a.value ? a.key + ":" + *a.value : a.key);
  };
  auto conn = [](const ConnectionData& c) { return fmt::format("{} {} {}", c.net_type, c.addr_type, c.address); };
  line('v', std::to_string(version));
  line('o', fmt::format("{} {} {} {} {} {}", origin.username, origin.session_id, origin.session_version,
                        origin.net_type, origin.addr_type, origin.address));
  line('s', session_name);
  if (information) line('i', *information);
  if (uri) line('u', *uri);
  for (const auto& e : emails) line('e', e);
  for (const auto& p : phones) line('p', p);
  if (connection) line('c', conn(*connection));
  for (const auto& b : bandwidths) line('b', b);
  for (const auto& t : timing) line('t', fmt::format("{} {}", t.start, t.stop));
  for (const auto& r : repeats) {
    out += r;
    out += "\r\n";
  }
  attrs(attributes);
  for (const auto& m : media) {
    std::string ml = m.media + " " + std::to_string(m.port);
    if (m.port_count) ml += "/" + std::to_string(*m.port_count);
    ml += " " + m.proto;
    for (const auto& f : m.formats) ml += " " + f;
    line('m', ml);
    if (m.title) line('i', *m.title);
    if (m.connection) line('c', conn(*m.connection));
    for (const auto& b : m.bandwidths) line('b', b);
    attrs(m.attributes);
  }
  return out;
}

}  // namespace tavro::webrtc::sdp
