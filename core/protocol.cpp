/*
 * Turns ClientMsg values into JSON text and JSON text into ServerMsg values, and renders both as
 * debug records. Writing visits the variant and looks its tag up by the variant's index. Reading
 * runs the other way: read_tagged parses the text and finds the index of the tag, and read_variant
 * picks the field reader by that index, so tag tables, variant alternatives and case numbers must
 * keep the same order. Readers return std::expected and leave at the first error, so a half-filled
 * message never reaches the caller. Nothing here keeps state between calls.
 */
#include "core/protocol.h"

#include <fmt/format.h>

#include "core/debug.h"
#include "base/utf8.h"

namespace tavro::core::protocol {

namespace {

using json::Fields;
using json::opt_str;
using json::opt_uint;
using json::req_str;
using json::req_uint;
using json::Result;
using json::Value;

// Readers of nested records start here, because a nested value may be of another JSON kind; `what`
// then names the expected record in the error. Readers that get the root object from read_tagged
// can call Fields::of directly, since the object check has already been done there.
Result<Fields> fields_of(const Value& v, std::string_view what, std::span<const std::string_view> names) {
  auto o = json::as_object(v, what);
  if (!o) return std::unexpected(o.error());
  // Two dereferences: the first opens the expected, the second follows the pointer to the object
  // it holds.
  return Fields::of(**o, names);
}

}  // namespace

// `debug` is both this function and the scope of the helpers. Name lookup to the left of :: passes
// over functions, so debug::quote still finds the helper.
std::string debug(const ObsRow& r) {
  return "ObsRow { event: " + debug::quote(r.event) + ", fingerprint: " + debug::opt_str(r.fingerprint) +
         ", msg: " + debug::opt_str(r.msg) + " }";
}

// The wire form, in lower case. read_role accepts exactly these two words, so a change here must
// be made there as well.
std::string_view role_json(Role r) { return r == Role::Host ? "host" : "guest"; }
std::string_view role_debug(Role r) { return r == Role::Host ? "Host" : "Guest"; }

// Builds the error for a word outside a fixed set. Two choices read "`host` or `guest`"; any other
// number of choices gives a comma-separated list after "one of". The list follows the order of
// `expected`, so reordering a tag table also changes the error text.
JsonError unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
  std::string list;
  if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t k = 0; k < expected.size(); ++k) {
      if (k) list += ", ";
      list += fmt::format("`{}`", expected[k]);
    }
  }
  // The unknown word comes from the peer; it is cut short so that a stray
  // secret cannot travel whole into a log line.
  std::string shown(base::utf8::prefix_chars(got, 64));
  return JsonError{fmt::format("unknown variant `{}`, expected {}", shown, list)};
}

// ---------------------------------------------------------------------------
// ClientMsg

std::string_view ClientMsg::tag() const { return kClientTags[value.index()]; }

// Each row becomes its own object, with absent optional fields left out: a row with only an event
// "e" gives {"event":"e"}. The result is an expected, because writing a row can fail, and the
// caller has to check it before using the text.
std::expected<std::string, JsonError> obs_rows_json(const std::vector<ObsRow>& rows) {
  return json::array(rows, [](const ObsRow& row) {
    json::ObjectWriter w;
    w.str("event", row.event).opt_str("fingerprint", row.fingerprint).opt_str("msg", row.msg);
    return std::move(w).finish();
  });
}

// Writes the tag, lets the visitor add the fields of the active alternative, then closes the
// object. With fps 30, width 1280, height 720 and no layers, a Live gives
// {"t":"live","fps":30,"width":1280,"height":720}. The order of the writer calls is the order of
// the keys in the output.
std::expected<std::string, JsonError> ClientMsg::to_json() const {
  json::ObjectWriter w;
  w.str("t", tag());
  // The overloads return nothing, so a failure inside one is parked in err and picked up after the
  // visit. A new alternative in the variant does not compile until it gets an overload here.
  struct Visitor {
    json::ObjectWriter& w;
    std::optional<JsonError> err;
    void operator()(const Hello& m) {
      w.str("name", m.name).str("role", role_json(m.role)).uint("v", m.v);
      w.opt_str("pass", m.pass).opt_uint("fps", m.fps).opt_uint("width", m.width).opt_uint("height", m.height);
      w.opt_uint("layers", m.layers).opt_str("session", m.session).opt_str("release", m.release);
      w.opt_str("os", m.os).opt_str("client", m.client).opt_str("resume", m.resume);
    }
    void operator()(const Live& m) {
      w.uint("fps", m.fps).uint("width", m.width).uint("height", m.height).opt_uint("layers", m.layers);
    }
    void operator()(const Obs& m) {
      w.str("session", m.session).str("event", m.event).opt_str("fingerprint", m.fingerprint);
      w.opt_str("msg", m.msg).opt_str("release", m.release).opt_str("os", m.os);
    }
    // The one overload that can fail by itself, as the rows are rendered to text before they go
    // into the outer object. On failure it stops at once, and to_json drops the partly written
    // object.
    void operator()(const ObsBatch& m) {
      w.str("session", m.session);
      auto rows = obs_rows_json(m.rows);
      if (!rows) {
        err = rows.error();
        return;
      }
      // The rows are already JSON text, so they go in raw; writing them with str would turn the
      // array into a quoted string.
      w.raw("rows", *rows).opt_str("release", m.release).opt_str("os", m.os);
    }
    void operator()(const Offer& m) { w.str("to", m.to.str()).str("sdp", m.sdp); }
    void operator()(const Answer& m) { w.str("to", m.to.str()).str("sdp", m.sdp); }
    void operator()(const Ice& m) {
      w.str("to", m.to.str()).str("candidate", m.candidate).opt_str("sdp_mid", m.sdp_mid);
      w.opt_uint("sdp_mline_index", m.sdp_mline_index);
    }
    void operator()(const IceNeed& m) { w.str("to", m.to.str()).opt_str("why", m.why); }
    void operator()(const View& m) { w.str("to", m.to.str()).str("fps", m.fps); }
    // No fields of its own, so the whole message is {"t":"bye"}.
    void operator()(const Bye&) {}
    void operator()(const Kick& m) { w.str("peer_id", m.peer_id.str()); }
  };
  Visitor vis{w, std::nullopt};
  // vis is a named object and is passed as an lvalue, so the err set during the visit is the one
  // read on the next line.
  std::visit(vis, value);
  if (vis.err) return std::unexpected(*vis.err);
  return std::move(w).finish();
}

// Renders the active alternative under its type name, with fields in declaration order. Absent
// optionals stay visible here, unlike in the JSON, where they are left out.
std::string debug(const ClientMsg& msg) {
  using M = ClientMsg;
  struct Visitor {
    // pass and resume go through opt_secret, which keeps their text out of the record. Any new
    // field that carries a secret needs the same helper, not opt_str.
    std::string operator()(const M::Hello& m) const {
      return "Hello { name: " + debug::quote(m.name) + ", role: " + std::string(role_debug(m.role)) +
             ", v: " + std::to_string(m.v) + ", pass: " + debug::opt_secret(m.pass) +
             ", fps: " + debug::opt_num(m.fps) + ", width: " + debug::opt_num(m.width) +
             ", height: " + debug::opt_num(m.height) + ", layers: " + debug::opt_num(m.layers) +
             ", session: " + debug::opt_str(m.session) + ", release: " + debug::opt_str(m.release) +
             ", os: " + debug::opt_str(m.os) + ", client: " + debug::opt_str(m.client) +
             ", resume: " + debug::opt_secret(m.resume) + " }";
    }
    std::string operator()(const M::Live& m) const {
      // Doubled braces are fmt's escape for a literal brace; the single pairs are the
      // placeholders.
      return fmt::format("Live {{ fps: {}, width: {}, height: {}, layers: {} }}", m.fps, m.width, m.height,
                         debug::opt_num(m.layers));
    }
    std::string operator()(const M::Obs& m) const {
      return "Obs { session: " + debug::quote(m.session) + ", event: " + debug::quote(m.event) +
             ", fingerprint: " + debug::opt_str(m.fingerprint) + ", msg: " + debug::opt_str(m.msg) +
             ", release: " + debug::opt_str(m.release) + ", os: " + debug::opt_str(m.os) + " }";
    }
    std::string operator()(const M::ObsBatch& m) const {
      return "ObsBatch { session: " + debug::quote(m.session) +
             ", rows: " + debug::list(m.rows, [](const ObsRow& r) { return debug(r); }) +
             ", release: " + debug::opt_str(m.release) + ", os: " + debug::opt_str(m.os) + " }";
    }
    std::string operator()(const M::Offer& m) const {
      return "Offer { to: " + id::debug(m.to) + ", sdp: " + debug::quote(m.sdp) + " }";
    }
    std::string operator()(const M::Answer& m) const {
      return "Answer { to: " + id::debug(m.to) + ", sdp: " + debug::quote(m.sdp) + " }";
    }
    std::string operator()(const M::Ice& m) const {
      return "Ice { to: " + id::debug(m.to) + ", candidate: " + debug::quote(m.candidate) +
             ", sdp_mid: " + debug::opt_str(m.sdp_mid) + ", sdp_mline_index: " + debug::opt_num(m.sdp_mline_index) +
             " }";
    }
    std::string operator()(const M::IceNeed& m) const {
      return "IceNeed { to: " + id::debug(m.to) + ", why: " + debug::opt_str(m.why) + " }";
    }
    std::string operator()(const M::View& m) const {
      return "View { to: " + id::debug(m.to) + ", fps: " + debug::quote(m.fps) + " }";
    }
    std::string operator()(const M::Bye&) const { return "Bye"; }
    std::string operator()(const M::Kick& m) const { return "Kick { peer_id: " + id::debug(m.peer_id) + " }"; }
  };
  return std::visit(Visitor{}, msg.value);
}

// ---------------------------------------------------------------------------
// ServerMsg

std::string_view ServerMsg::tag() const { return kServerTags[value.index()]; }

// Fails when the field is missing or is not a string; null counts as the latter. The content of
// the id is not examined here.
Result<id::PeerId> req_peer(const Fields& f, std::string_view name) {
  TAVRO_TRY_ASSIGN(s, req_str(f, name));
  return id::PeerId(std::move(s));
}

// The match is exact and case-sensitive, so "Host" is refused. A string outside the set and a
// value that is not a string give different errors: "admin" leads to "unknown variant `admin`,
// expected `host` or `guest`".
std::expected<Role, JsonError> read_role(const Value& v) {
  if (v.kind != Value::Kind::String) return std::unexpected(json::invalid_type(v, "variant identifier"));
  if (v.s == "host") return Role::Host;
  if (v.s == "guest") return Role::Guest;
  static constexpr std::string_view kRoles[] = {"host", "guest"};
  return std::unexpected(unknown_variant(v.s, kRoles));
}

// Looks fields up by name, so their order in the JSON does not matter, and names outside kNames
// are ignored. A missing role is an error; the Guest default in PeerInfo never stands in for it.
// When several fields are bad, the read order below decides which one is reported.
std::expected<PeerInfo, JsonError> read_peer_info(const Value& v) {
  static constexpr std::string_view kNames[] = {"id", "name", "role", "client"};
  TAVRO_TRY_ASSIGN(f, fields_of(v, "struct PeerInfo", kNames));
  PeerInfo p;
  TAVRO_TRY_ASSIGN(id, req_peer(f, "id"));
  TAVRO_TRY_ASSIGN(name, req_str(f, "name"));
  TAVRO_TRY_ASSIGN(role_v, f.required("role"));
  TAVRO_TRY_ASSIGN(role, read_role(*role_v));
  TAVRO_TRY_ASSIGN(client, opt_str(f, "client"));
  p.id = std::move(id);
  p.name = std::move(name);
  p.role = role;
  p.client = std::move(client);
  return p;
}

// Serves both the `live` record inside a welcome and the body of a "live" message, where the extra
// key "t" is ignored as an unknown name. Numbers must be integers that fit the type: layers takes
// 255 but refuses 256, and fps refuses 30.0.
std::expected<LiveInfo, JsonError> read_live_info(const Value& v) {
  static constexpr std::string_view kNames[] = {"fps", "width", "height", "layers"};
  TAVRO_TRY_ASSIGN(f, fields_of(v, "struct LiveInfo", kNames));
  LiveInfo l;
  TAVRO_TRY_ASSIGN(fps, req_uint<std::uint32_t>(f, "fps"));
  TAVRO_TRY_ASSIGN(width, req_uint<std::uint32_t>(f, "width"));
  TAVRO_TRY_ASSIGN(height, req_uint<std::uint32_t>(f, "height"));
  TAVRO_TRY_ASSIGN(layers, opt_uint<std::uint8_t>(f, "layers"));
  l.fps = fps;
  l.width = width;
  l.height = height;
  l.layers = layers;
  return l;
}

namespace {

// urls must be an array even for a single address; a plain string is refused. An empty array
// passes, as the entries are not counted. The first entry that is not a string fails the whole
// server.
Result<ice::IceServer> read_ice_server(const Value& v) {
  static constexpr std::string_view kNames[] = {"urls", "username", "credential"};
  TAVRO_TRY_ASSIGN(f, fields_of(v, "struct IceServer", kNames));
  ice::IceServer s;
  TAVRO_TRY_ASSIGN(urls_v, f.required("urls"));
  TAVRO_TRY_ASSIGN(urls, json::as_array(*urls_v));
  for (const Value& u : *urls) {
    TAVRO_TRY_ASSIGN(text, json::as_string(u));
    s.urls.push_back(std::move(text));
  }
  TAVRO_TRY_ASSIGN(username, opt_str(f, "username"));
  TAVRO_TRY_ASSIGN(credential, opt_str(f, "credential"));
  s.username = std::move(username);
  s.credential = std::move(credential);
  return s;
}

}  // namespace

// Expects the wrapping object {"ice_servers":[...]}, not a bare array. An empty list is accepted,
// while one bad server entry fails the whole list.
std::expected<ice::IceServers, JsonError> read_ice_servers(const Value& v) {
  static constexpr std::string_view kNames[] = {"ice_servers"};
  TAVRO_TRY_ASSIGN(f, fields_of(v, "struct IceServers", kNames));
  TAVRO_TRY_ASSIGN(list_v, f.required("ice_servers"));
  TAVRO_TRY_ASSIGN(list, json::as_array(*list_v));
  ice::IceServers out;
  for (const Value& item : *list) {
    TAVRO_TRY_ASSIGN(s, read_ice_server(item));
    out.ice_servers.push_back(std::move(s));
  }
  return out;
}

namespace {

// Reads the largest message by handing nested records to the readers above. Everything is
// collected in locals first, and the Welcome is built at the end, once each field has been read.
Result<ServerMsg> read_welcome(const Value& obj) {
  static constexpr std::string_view kNames[] = {"peer_id", "room",    "role",   "peers",  "ice",
                                                "live",    "session", "started", "resume", "resume_exp"};
  TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
  TAVRO_TRY_ASSIGN(peer_id, req_peer(f, "peer_id"));
  TAVRO_TRY_ASSIGN(room_text, req_str(f, "room"));
  // The room arrives as text and is kept in parsed form, so "k7m-2qx" and "K7M2QX" give equal
  // codes. A parse failure has its own error type; its message is wrapped in a JsonError to fit
  // this function's result.
  auto room = id::RoomCode::parse(room_text);
  if (!room) return std::unexpected(JsonError{room.error().message()});
  TAVRO_TRY_ASSIGN(role_v, f.required("role"));
  TAVRO_TRY_ASSIGN(role, read_role(*role_v));
  TAVRO_TRY_ASSIGN(peers_v, f.required("peers"));
  TAVRO_TRY_ASSIGN(peers_list, json::as_array(*peers_v));
  std::vector<PeerInfo> peers;
  for (const Value& p : *peers_list) {
    TAVRO_TRY_ASSIGN(info, read_peer_info(p));
    peers.push_back(std::move(info));
  }
  TAVRO_TRY_ASSIGN(ice_v, f.required("ice"));
  TAVRO_TRY_ASSIGN(ice, read_ice_servers(*ice_v));
  std::optional<LiveInfo> live;
  // optional yields a null pointer both when `live` is absent and when it is JSON null. A record
  // that is present but incomplete still fails the whole welcome.
  if (const Value* lv = f.optional("live")) {
    TAVRO_TRY_ASSIGN(l, read_live_info(*lv));
    live = l;
  }
  TAVRO_TRY_ASSIGN(session, opt_str(f, "session"));
  TAVRO_TRY_ASSIGN(started, opt_uint<std::uint64_t>(f, "started"));
  TAVRO_TRY_ASSIGN(resume, opt_str(f, "resume"));
  TAVRO_TRY_ASSIGN(resume_exp, opt_uint<std::uint64_t>(f, "resume_exp"));
  // Aggregate initialisation goes by position, so these ten values must follow the declaration
  // order in Welcome. Neighbours of the same type, such as session and resume, would not be caught
  // by the compiler if swapped with care for nothing but type.
  ServerMsg::Welcome w{std::move(peer_id), *room,    role,  std::move(peers),  std::move(ice),
                       std::move(live),    std::move(session), started, std::move(resume), resume_exp};
  return ServerMsg(std::move(w));
}

// `index` is the position of the tag in kServerTags, so 0 is "welcome" and 8 is "view". Inserting
// a tag in the middle shifts the later case numbers. The object still contains "t", which the
// field readers skip because it is not in their name lists.
Result<ServerMsg> read_variant(std::size_t index, const Value& obj) {
  switch (index) {
    case 0: return read_welcome(obj);
    case 1: {
      // LiveInfo and ServerMsg::Live are separate types with the same fields, so the values are
      // copied across one by one.
      TAVRO_TRY_ASSIGN(l, read_live_info(obj));
      return ServerMsg(ServerMsg::Live{l.fps, l.width, l.height, l.layers});
    }
    case 2: {
      static constexpr std::string_view kNames[] = {"peer"};
      TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
      TAVRO_TRY_ASSIGN(pv, f.required("peer"));
      TAVRO_TRY_ASSIGN(peer, read_peer_info(*pv));
      return ServerMsg(ServerMsg::PeerJoined{std::move(peer)});
    }
    case 3: {
      static constexpr std::string_view kNames[] = {"peer_id"};
      TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
      TAVRO_TRY_ASSIGN(id, req_peer(f, "peer_id"));
      return ServerMsg(ServerMsg::PeerLeft{std::move(id)});
    }
    // Offer and answer have the same fields and share the reading; only the type built at the end
    // depends on the index.
    case 4:
    case 5: {
      static constexpr std::string_view kNames[] = {"from", "sdp"};
      TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
      TAVRO_TRY_ASSIGN(from, req_peer(f, "from"));
      TAVRO_TRY_ASSIGN(sdp, req_str(f, "sdp"));
      if (index == 4) return ServerMsg(ServerMsg::Offer{std::move(from), std::move(sdp)});
      return ServerMsg(ServerMsg::Answer{std::move(from), std::move(sdp)});
    }
    case 6: {
      static constexpr std::string_view kNames[] = {"from", "candidate", "sdp_mid", "sdp_mline_index"};
      TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
      TAVRO_TRY_ASSIGN(from, req_peer(f, "from"));
      TAVRO_TRY_ASSIGN(candidate, req_str(f, "candidate"));
      TAVRO_TRY_ASSIGN(mid, opt_str(f, "sdp_mid"));
      // Named index16 to keep it apart from the `index` parameter. The range is that of a 16-bit
      // unsigned number: 65535 is read, 65536 and -1 are errors.
      TAVRO_TRY_ASSIGN(index16, opt_uint<std::uint16_t>(f, "sdp_mline_index"));
      return ServerMsg(ServerMsg::Ice{std::move(from), std::move(candidate), std::move(mid), index16});
    }
    case 7: {
      static constexpr std::string_view kNames[] = {"from", "why"};
      TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
      TAVRO_TRY_ASSIGN(from, req_peer(f, "from"));
      TAVRO_TRY_ASSIGN(why, opt_str(f, "why"));
      return ServerMsg(ServerMsg::IceNeed{std::move(from), std::move(why)});
    }
    case 8: {
      static constexpr std::string_view kNames[] = {"from", "fps"};
      TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
      TAVRO_TRY_ASSIGN(from, req_peer(f, "from"));
      // Here fps is a string such as "half", unlike the numeric fps of a live message, and any
      // text is accepted.
      TAVRO_TRY_ASSIGN(fps, req_str(f, "fps"));
      return ServerMsg(ServerMsg::View{std::move(from), std::move(fps)});
    }
    // Index 9, "error". Being the default, it would also take any tag added to the table without a
    // case of its own.
    default: {
      static constexpr std::string_view kNames[] = {"message", "retry_after"};
      TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
      TAVRO_TRY_ASSIGN(message, req_str(f, "message"));
      TAVRO_TRY_ASSIGN(retry, opt_uint<std::uint64_t>(f, "retry_after"));
      return ServerMsg(ServerMsg::Error{std::move(message), retry});
    }
  }
}

}  // namespace

// Checks in a fixed order: valid JSON, an object, one "t", a string value, a known tag. The first
// check that fails decides the error, so a message with an unknown tag and missing fields is
// reported for its tag.
Result<Tagged> read_tagged(std::string_view text, std::string_view what, std::span<const std::string_view> tags) {
  TAVRO_TRY_ASSIGN(root, json::parse(text));
  if (root.kind != Value::Kind::Object) return std::unexpected(json::invalid_type(root, what));
  const Value* tag = nullptr;
  // Runs through all members instead of stopping at the first "t", both because the tag may stand
  // anywhere in the object and because a second "t" must be refused.
  for (const json::Member& m : root.members) {
    if (m.key != "t") continue;
    if (tag) return std::unexpected(json::duplicate_field("t"));
    tag = &m.value;
  }
  if (!tag) return std::unexpected(json::missing_field("t"));
  if (tag->kind != Value::Kind::String) return std::unexpected(json::invalid_type(*tag, "variant identifier"));
  // tag points into root, so the comparison has to come before root is moved into the result.
  // Without a match root stays in place, and the error below can still read the tag's text.
  for (std::size_t k = 0; k < tags.size(); ++k)
    if (tag->s == tags[k]) return Tagged{k, std::move(root)};
  return std::unexpected(unknown_variant(tag->s, tags));
}

// The whole text is parsed before a field is looked at, so a syntax error near the end wins over a
// wrong field at the start.
std::expected<ServerMsg, JsonError> ServerMsg::from_json(std::string_view text) {
  TAVRO_TRY_ASSIGN(msg, read_tagged(text, "internally tagged enum ServerMsg", kServerTags));
  return read_variant(msg.index, msg.object);
}

std::string debug(const PeerInfo& p) {
  return "PeerInfo { id: " + id::debug(p.id) + ", name: " + debug::quote(p.name) +
         ", role: " + std::string(role_debug(p.role)) + ", client: " + debug::opt_str(p.client) + " }";
}

std::string debug(const LiveInfo& l) {
  return fmt::format("LiveInfo {{ fps: {}, width: {}, height: {}, layers: {} }}", l.fps, l.width, l.height,
                     debug::opt_num(l.layers));
}

// Same scheme as the ClientMsg form, with nested records rendered by their own debug functions.
// The resume token is masked here, while masking the ICE credentials is left to ice::debug.
std::string debug(const ServerMsg& msg) {
  using M = ServerMsg;
  struct Visitor {
    std::string operator()(const M::Welcome& m) const {
      return "Welcome { peer_id: " + id::debug(m.peer_id) + ", room: " + id::debug(m.room) +
             ", role: " + std::string(role_debug(m.role)) +
             ", peers: " + debug::list(m.peers, [](const PeerInfo& p) { return debug(p); }) +
             ", ice: " + ice::debug(m.ice) +
             ", live: " + debug::opt(m.live, [](const LiveInfo& l) { return debug(l); }) +
             ", session: " + debug::opt_str(m.session) + ", started: " + debug::opt_num(m.started) +
             ", resume: " + debug::opt_secret(m.resume) + ", resume_exp: " + debug::opt_num(m.resume_exp) + " }";
    }
    std::string operator()(const M::Live& m) const {
      return fmt::format("Live {{ fps: {}, width: {}, height: {}, layers: {} }}", m.fps, m.width, m.height,
                         debug::opt_num(m.layers));
    }
    std::string operator()(const M::PeerJoined& m) const { return "PeerJoined { peer: " + debug(m.peer) + " }"; }
    std::string operator()(const M::PeerLeft& m) const {
      return "PeerLeft { peer_id: " + id::debug(m.peer_id) + " }";
    }
    std::string operator()(const M::Offer& m) const {
      return "Offer { from: " + id::debug(m.from) + ", sdp: " + debug::quote(m.sdp) + " }";
    }
    std::string operator()(const M::Answer& m) const {
      return "Answer { from: " + id::debug(m.from) + ", sdp: " + debug::quote(m.sdp) + " }";
    }
    std::string operator()(const M::Ice& m) const {
      return "Ice { from: " + id::debug(m.from) + ", candidate: " + debug::quote(m.candidate) +
             ", sdp_mid: " + debug::opt_str(m.sdp_mid) + ", sdp_mline_index: " + debug::opt_num(m.sdp_mline_index) +
             " }";
    }
    std::string operator()(const M::IceNeed& m) const {
      return "IceNeed { from: " + id::debug(m.from) + ", why: " + debug::opt_str(m.why) + " }";
    }
    std::string operator()(const M::View& m) const {
      return "View { from: " + id::debug(m.from) + ", fps: " + debug::quote(m.fps) + " }";
    }
    std::string operator()(const M::Error& m) const {
      return "Error { message: " + debug::quote(m.message) + ", retry_after: " + debug::opt_num(m.retry_after) + " }";
    }
  };
  return std::visit(Visitor{}, msg.value);
}

// ---------------------------------------------------------------------------

std::optional<std::string> sanitize_pass(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  std::size_t pos = 0;
  // The limit counts characters kept, not bytes read: 64 two-byte letters fit and fill 128 bytes,
  // and dropped control characters use up none of it.
  while (pos < text.size() && count < 64) {
    auto c = base::utf8::next(text, pos);
    // A sequence that does not decode becomes U+FFFD, the replacement character, and is kept and
    // counted like any other.
    const char32_t ch = c.value_or(0xFFFD);
    // Drops 0x00 to 0x1F, 0x7F and 0x80 to 0x9F, so "a\tb" becomes "ab". The continue relies on
    // next having moved pos already; otherwise the loop would not end.
    if (ch <= 0x1F || (ch >= 0x7F && ch <= 0x9F)) continue;
    base::utf8::append(kept, ch);
    ++count;
  }
  // Trimming follows the cut, so leading blanks count towards the 64: two spaces and 70 letters
  // leave 62 letters. An input of blanks and control characters alone ends up empty and gives
  // nullopt.
  std::string_view t = base::utf8::trim(kept);
  if (t.empty()) return std::nullopt;
  // t is a view into the local kept, so the text is copied before kept goes away.
  return std::string(t);
}

}  // namespace tavro::core::protocol
