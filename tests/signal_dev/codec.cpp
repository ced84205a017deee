/*
 * Translates between the typed signalling messages and their JSON text, in the server's direction.
 * Outgoing, server_json writes the tag and lets a visitor append the fields of whichever
 * alternative the message holds, with nested objects rendered to text first and inserted raw.
 * Incoming, client_from_json has the tag resolved to an index, and read_variant uses that index to
 * choose which fields to read. Each step of a read can fail, and the first failure is returned to
 * the caller in place of a message.
 */
#include "tests/signal_dev/codec.h"

#include "core/json.h"

namespace tavro::signal_dev {

namespace {

using core::json::Fields;
using core::json::ObjectWriter;
using core::json::opt_str;
using core::json::opt_uint;
using core::json::req_str;
using core::json::req_uint;
using core::json::Result;
using core::json::Value;
using core::protocol::ClientMsg;
using core::protocol::JsonError;
using core::protocol::req_peer;
using core::protocol::ServerMsg;
namespace protocol = core::protocol;

// Renders one peer as a complete object, ready to be placed raw inside a larger one. Should the
// writer fail, "{}" stands in, so the enclosing message stays well-formed JSON.
std::string peer_json(const protocol::PeerInfo& p) {
  ObjectWriter w;
  w.str("id", p.id.str()).str("name", p.name).str("role", protocol::role_json(p.role)).opt_str("client", p.client);
  return std::move(w).finish().value_or("{}");
}

// The fields of LiveInfo, also those of the live message.
template <class Live>
void write_live(ObjectWriter& w, const Live& l) {
  // Works on the writer it is given and neither opens nor finishes an object, so the same four
  // keys can go into a nested object or straight into a message. It is a template because LiveInfo
  // and the live message are separate types that share these field names.
  w.uint("fps", l.fps).uint("width", l.width).uint("height", l.height).opt_uint("layers", l.layers);
}

// The nested form, used under the "live" key of a welcome. The live message itself carries the
// same keys at its top level, next to "t".
std::string live_json(const protocol::LiveInfo& l) {
  ObjectWriter w;
  write_live(w, l);
  return std::move(w).finish().value_or("{}");
}

// Builds the text from the inside out: the URLs of each server become an array, each server an
// object, and the servers an array under "ice_servers".
std::string ice_json(const core::ice::IceServers& ice) {
  // Array elements are inserted as they stand, so each URL has to become a quoted and escaped JSON
  // string here.
  auto quoted = [](const std::string& url) {
    std::string out;
    core::json::append_string(out, url);
    return out;
  };
  auto server = [&](const core::ice::IceServer& s) {
    ObjectWriter w;
    w.raw("urls", core::json::array(s.urls, quoted));
    w.opt_str("username", s.username).opt_str("credential", s.credential);
    return std::move(w).finish().value_or("{}");
  };
  ObjectWriter w;
  w.raw("ice_servers", core::json::array(ice.ice_servers, server));
  return std::move(w).finish().value_or("{}");
}

}  // namespace

// The writer is created here and shared by reference with the visitor, so the tag and the fields
// end up in one object. It is finished once, after the visit, and the overloads must not finish it
// themselves.
std::string server_json(const ServerMsg& msg) {
  using M = ServerMsg;
  ObjectWriter w;
  // Written before the visit so that "t" is the first key of every message.
  w.str("t", msg.tag());
  // std::visit needs a matching overload for each alternative, so a message type added to
  // ServerMsg does not compile until it is handled here.
  struct Visitor {
    ObjectWriter& w;
    void operator()(const M::Welcome& m) {
      w.str("peer_id", m.peer_id.str()).str("room", m.room.str()).str("role", protocol::role_json(m.role));
      w.raw("peers", core::json::array(m.peers, peer_json)).raw("ice", ice_json(m.ice));
      // A welcome with no live running has no "live" key at all, rather than a null.
      if (m.live) w.raw("live", live_json(*m.live));
      w.opt_str("session", m.session).opt_uint("started", m.started).opt_str("resume", m.resume);
      w.opt_uint("resume_exp", m.resume_exp);
    }
    void operator()(const M::Live& m) { write_live(w, m); }
    void operator()(const M::PeerJoined& m) { w.raw("peer", peer_json(m.peer)); }
    void operator()(const M::PeerLeft& m) { w.str("peer_id", m.peer_id.str()); }
    void operator()(const M::Offer& m) { w.str("from", m.from.str()).str("sdp", m.sdp); }
    void operator()(const M::Answer& m) { w.str("from", m.from.str()).str("sdp", m.sdp); }
    void operator()(const M::Ice& m) {
      w.str("from", m.from.str()).str("candidate", m.candidate).opt_str("sdp_mid", m.sdp_mid);
      w.opt_uint("sdp_mline_index", m.sdp_mline_index);
    }
    void operator()(const M::IceNeed& m) { w.str("from", m.from.str()).opt_str("why", m.why); }
    // The fps of a view request is text, unlike the numeric fps of hello and live; read_variant
    // reads it as a string too.
    void operator()(const M::View& m) { w.str("from", m.from.str()).str("fps", m.fps); }
    void operator()(const M::Error& m) { w.str("message", m.message).opt_uint("retry_after", m.retry_after); }
  };
  std::visit(Visitor{w}, msg.value);
  // Everything the server writes comes from text it has already read as
  // JSON, so it is valid UTF-8.
  return std::move(w).finish().value_or(R"({"t":"error","message":"server could not write a message"})");
}

namespace {

// Reads all fields into locals first and fills the message only when every one of them has been
// accepted. Only name, role and v are required; the rest stay empty when absent.
Result<ClientMsg> read_hello(const Value& obj) {
  static constexpr std::string_view kNames[] = {"name",    "role",    "v",  "pass",   "fps",
                                                "width",   "height",  "layers", "session", "release",
                                                "os",      "client",  "resume"};
  TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
  ClientMsg::Hello h;
  TAVRO_TRY_ASSIGN(name, req_str(f, "name"));
  // Role takes two steps: the raw value must be present, and then read_role has to recognise it.
  TAVRO_TRY_ASSIGN(role_v, f.required("role"));
  TAVRO_TRY_ASSIGN(role, protocol::read_role(*role_v));
  TAVRO_TRY_ASSIGN(v, req_uint<std::uint32_t>(f, "v"));
  TAVRO_TRY_ASSIGN(pass, opt_str(f, "pass"));
  TAVRO_TRY_ASSIGN(fps, opt_uint<std::uint32_t>(f, "fps"));
  TAVRO_TRY_ASSIGN(width, opt_uint<std::uint32_t>(f, "width"));
  TAVRO_TRY_ASSIGN(height, opt_uint<std::uint32_t>(f, "height"));
  // Held in 8 bits, so a value such as 300 is refused by the integer width rule instead of being
  // cut down to 44.
  TAVRO_TRY_ASSIGN(layers, opt_uint<std::uint8_t>(f, "layers"));
  TAVRO_TRY_ASSIGN(session, opt_str(f, "session"));
  TAVRO_TRY_ASSIGN(release, opt_str(f, "release"));
  TAVRO_TRY_ASSIGN(os, opt_str(f, "os"));
  TAVRO_TRY_ASSIGN(client, opt_str(f, "client"));
  TAVRO_TRY_ASSIGN(resume, opt_str(f, "resume"));
  h.name = std::move(name);
  h.role = role;
  h.v = v;
  h.pass = std::move(pass);
  h.fps = fps;
  h.width = width;
  h.height = height;
  h.layers = layers;
  h.session = std::move(session);
  h.release = std::move(release);
  h.os = std::move(os);
  h.client = std::move(client);
  h.resume = std::move(resume);
  return ClientMsg(std::move(h));
}

// Reads one element of an observation batch. Each row must be an object with an event; the other
// two fields are optional.
Result<protocol::ObsRow> read_row(const Value& v) {
  static constexpr std::string_view kNames[] = {"event", "fingerprint", "msg"};
  TAVRO_TRY_ASSIGN(obj, core::json::as_object(v, "struct ObsRow"));
  TAVRO_TRY_ASSIGN(f, Fields::of(*obj, kNames));
  TAVRO_TRY_ASSIGN(event, req_str(f, "event"));
  TAVRO_TRY_ASSIGN(fp, opt_str(f, "fingerprint"));
  TAVRO_TRY_ASSIGN(msg, opt_str(f, "msg"));
  return protocol::ObsRow{std::move(event), std::move(fp), std::move(msg)};
}

// The index is the position of the message's tag in protocol::kClientTags, so the cases have to
// follow the order of that table. If the table is reordered or extended without changing them, a
// message would be read as the wrong type.
Result<ClientMsg> read_variant(std::size_t index, const Value& obj) {
  switch (index) {
    case 0: return read_hello(obj);
    case 1: {
      // Uses the shared reader for the four live fields, then copies them into the message type.
      TAVRO_TRY_ASSIGN(l, protocol::read_live_info(obj));
      return ClientMsg(ClientMsg::Live{l.fps, l.width, l.height, l.layers});
    }
    case 2: {
      static constexpr std::string_view kNames[] = {"session", "event", "fingerprint", "msg", "release", "os"};
      TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
      TAVRO_TRY_ASSIGN(session, req_str(f, "session"));
      TAVRO_TRY_ASSIGN(event, req_str(f, "event"));
      TAVRO_TRY_ASSIGN(fp, opt_str(f, "fingerprint"));
      TAVRO_TRY_ASSIGN(msg, opt_str(f, "msg"));
      TAVRO_TRY_ASSIGN(release, opt_str(f, "release"));
      TAVRO_TRY_ASSIGN(os, opt_str(f, "os"));
      return ClientMsg(ClientMsg::Obs{std::move(session), std::move(event), std::move(fp), std::move(msg),
                                      std::move(release), std::move(os)});
    }
    case 3: {
      static constexpr std::string_view kNames[] = {"session", "rows", "release", "os"};
      TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
      TAVRO_TRY_ASSIGN(session, req_str(f, "session"));
      TAVRO_TRY_ASSIGN(rows_v, f.required("rows"));
      TAVRO_TRY_ASSIGN(rows_list, core::json::as_array(*rows_v));
      std::vector<protocol::ObsRow> rows;
      // Rows keep their order. One bad row fails the whole batch, so a caller never receives part
      // of it; an empty array gives a batch with no rows.
      for (const Value& r : *rows_list) {
        TAVRO_TRY_ASSIGN(row, read_row(r));
        rows.push_back(std::move(row));
      }
      TAVRO_TRY_ASSIGN(release, opt_str(f, "release"));
      TAVRO_TRY_ASSIGN(os, opt_str(f, "os"));
      return ClientMsg(ClientMsg::ObsBatch{std::move(session), std::move(rows), std::move(release), std::move(os)});
    }
    // Offer and answer have the same two fields, so they share the reading and differ only in the
    // type built at the end.
    case 4:
    case 5: {
      static constexpr std::string_view kNames[] = {"to", "sdp"};
      TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
      TAVRO_TRY_ASSIGN(to, req_peer(f, "to"));
      TAVRO_TRY_ASSIGN(sdp, req_str(f, "sdp"));
      if (index == 4) return ClientMsg(ClientMsg::Offer{std::move(to), std::move(sdp)});
      return ClientMsg(ClientMsg::Answer{std::move(to), std::move(sdp)});
    }
    case 6: {
      static constexpr std::string_view kNames[] = {"to", "candidate", "sdp_mid", "sdp_mline_index"};
      TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
      TAVRO_TRY_ASSIGN(to, req_peer(f, "to"));
      TAVRO_TRY_ASSIGN(candidate, req_str(f, "candidate"));
      TAVRO_TRY_ASSIGN(mid, opt_str(f, "sdp_mid"));
      // The width matches the 16-bit field of the message. The name differs from the parameter
      // index, which is still in scope.
      TAVRO_TRY_ASSIGN(index16, opt_uint<std::uint16_t>(f, "sdp_mline_index"));
      return ClientMsg(ClientMsg::Ice{std::move(to), std::move(candidate), std::move(mid), index16});
    }
    case 7: {
      static constexpr std::string_view kNames[] = {"to", "why"};
      TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
      TAVRO_TRY_ASSIGN(to, req_peer(f, "to"));
      TAVRO_TRY_ASSIGN(why, opt_str(f, "why"));
      return ClientMsg(ClientMsg::IceNeed{std::move(to), std::move(why)});
    }
    case 8: {
      static constexpr std::string_view kNames[] = {"to", "fps"};
      TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
      TAVRO_TRY_ASSIGN(to, req_peer(f, "to"));
      TAVRO_TRY_ASSIGN(fps, req_str(f, "fps"));
      return ClientMsg(ClientMsg::View{std::move(to), std::move(fps)});
    }
    // Carries no fields, so the object is not looked at.
    case 9: return ClientMsg(ClientMsg::Bye{});
    // Takes index 10, the kick message, and also any higher index. A tag added at the end of the
    // table would therefore be read as a kick until it gets a case of its own.
    default: {
      static constexpr std::string_view kNames[] = {"peer_id"};
      TAVRO_TRY_ASSIGN(f, Fields::of(obj, kNames));
      TAVRO_TRY_ASSIGN(id, req_peer(f, "peer_id"));
      return ClientMsg(ClientMsg::Kick{std::move(id)});
    }
  }
}

}  // namespace

// Runs in two stages: read_tagged parses the text and finds the tag, and read_variant then reads
// the fields. A failure in the first stage returns before any field is read.
std::expected<ClientMsg, JsonError> client_from_json(std::string_view text) {
  TAVRO_TRY_ASSIGN(msg, protocol::read_tagged(text, "internally tagged enum ClientMsg", protocol::kClientTags));
  return read_variant(msg.index, msg.object);
}

}  // namespace tavro::signal_dev
