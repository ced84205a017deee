/*
 * Turns socket events into lists of actions for a set of signalling rooms, touching only state
 * held in memory. A connection must be opened first; its first message other than ping or pong
 * must be a hello, which makes it a member of its room, and later messages lead to a relay, a
 * broadcast, a record or a change of the room. The connection map tells whether a socket has
 * joined, and the room holds its members and the host's place, so a removal has to update both.
 * Actions must be carried out in order, because an error is queued ahead of its close.
 */
#include "tests/signal_dev/hub.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/log.h"
#include "base/text.h"
#include "tests/signal_dev/codec.h"

namespace tavro::signal_dev {

namespace {

using core::protocol::ClientMsg;
using core::protocol::Role;
using core::protocol::ServerMsg;

constexpr const char* kLog = "tavro_signal_dev";
constexpr std::size_t kMaxRecorded = 10000;
constexpr std::uint64_t kFullRetryAfter = 30;

// Wall-clock seconds, used for the start time and the resume expiry. The host's grace runs on the
// steady clock passed in by the caller instead, so moving that one forward does not age a token.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Action send_text(ConnId conn, std::string text, std::chrono::milliseconds delay = {}) {
  Action a;
  a.kind = Action::Kind::Send;
  a.conn = conn;
  a.text = std::move(text);
  a.delay = delay;
  return a;
}

Action send(ConnId conn, const ServerMsg& msg, std::chrono::milliseconds delay = {}) {
  return send_text(conn, server_json(msg), delay);
}

Action close_conn(ConnId conn) {
  Action a;
  a.kind = Action::Kind::Close;
  a.conn = conn;
  return a;
}

void refuse(std::vector<Action>& out, ConnId conn, std::string message, std::optional<std::uint64_t> retry = {}) {
  out.push_back(send(conn, ServerMsg::Error{std::move(message), retry}));
  out.push_back(close_conn(conn));
}

}  // namespace

// 16 random bytes become 32 digits; the padding to two digits keeps the length fixed, as byte 10
// gives "0a". Without random bytes the process aborts, so a predictable token is never handed out.
std::string random_token() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

Hub::Hub(HubOptions options) : options_(std::move(options)) {}

// Creates the room on first use. References into the map stay valid while other rooms come and go,
// but not once this room is erased.
Hub::Room& Hub::room_of(const core::id::RoomCode& code) {
  auto it = rooms_.find(code);
  if (it == rooms_.end()) {
    it = rooms_.emplace(code, Room{}).first;
    it->second.code = code;
  }
  return it->second;
}

std::string Hub::new_peer_id() { return fmt::format("p{}", next_peer_++); }

void Hub::record(const core::id::RoomCode& room, std::string peer, std::string_view text) {
  received_.push_back(Recorded{room, std::move(peer), std::string(text)});
  while (received_.size() > kMaxRecorded) received_.pop_front();
}

void Hub::open(ConnId conn, const core::id::RoomCode& room) { conns_.emplace(conn, Conn{room, false}); }

// Handles one text from a socket; one that was never opened, or is already forgotten, yields no
// actions. The room is looked up only for a joined connection, so a text before hello does not
// create one.
std::vector<Action> Hub::text(ConnId conn, std::string_view text) {
  std::vector<Action> out;
  auto it = conns_.find(conn);
  if (it == conns_.end()) return out;
  Conn& c = it->second;
  Room* room = nullptr;
  Member* member = nullptr;
  if (c.joined) {
    room = &room_of(c.room);
    auto m = room->members.find(conn);
    if (m != room->members.end()) member = &m->second;
  }
  // Recorded before any parsing, so pings and malformed texts are kept too.
  record(c.room, member ? member->info.id.str() : std::string(), text);
  if (text == "ping") {
    Action pong;
    pong.conn = conn;
    pong.text = "pong";
    out.push_back(std::move(pong));
    return out;
  }
  if (text == "pong") return out;
  auto msg = client_from_json(text);
  if (!msg) {
    // The error text can quote what the peer sent, hence the escaping for the log. A member
    // survives a bad message, whereas a socket that has not joined is closed.
    TLOG_INFO(kLog, "conn {} bad message: {}", conn, base::escape_controls(msg.error().text));
    out.push_back(send(conn, ServerMsg::Error{"bad message: " + msg.error().text, std::nullopt}));
    if (!member) out.push_back(close_conn(conn));
    return out;
  }
  if (!member) {
    auto* h = msg->get_if<ClientMsg::Hello>();
    if (!h) {
      refuse(out, conn, "expected hello");
      return out;
    }
    return hello(conn, c, std::move(*h));
  }
  return message(conn, *room, *member, std::move(*msg));
}

// Admits a connection that is not yet a member. Every refusal returns before the member is added,
// so a refused socket takes no place in the room. The scripted faults come first and leave the
// rooms untouched.
std::vector<Action> Hub::hello(ConnId conn, Conn& c, ClientMsg::Hello h) {
  std::vector<Action> out;
  if (faults_.withhold_welcome) return out;
  if (faults_.close_on_hello) {
    out.push_back(close_conn(conn));
    return out;
  }
  if (faults_.answer_hello) {
    out.push_back(send(conn, *faults_.answer_hello));
    out.push_back(close_conn(conn));
    return out;
  }
  Room& room = room_of(c.room);
  const std::uint64_t now_s = unix_now();
  core::id::PeerId id;
  bool announce = true;
  std::string token;
  bool live_changed = false;

  if (h.role == Role::Host) {
    // The token issued to the first host proves that this is the same host coming back; a host
    // without it is refused while the place is held, even if the holder is away.
    const bool resumed = room.host_token && h.resume && *h.resume == *room.host_token;
    if (!resumed && room.host_id) {
      refuse(out, conn, fmt::format("room {} already has a host", room.code));
      return out;
    }
    if (resumed && room.host_conn) {
      // The old socket is half-open: this one takes its place unannounced.
      const ConnId old = *room.host_conn;
      // Forgetting the old socket here makes its later closed() a no-op; otherwise that call could
      // start a grace period or announce a departure for a host who is present.
      out.push_back(close_conn(old));
      room.members.erase(old);
      conns_.erase(old);
    }
    // Within the grace period the id is still held and is reused silently. After it, the token
    // still works, but the host gets a fresh id and is announced like a newcomer.
    if (resumed && room.host_id) {
      id = *room.host_id;
      announce = false;
    } else {
      id = core::id::PeerId(new_peer_id());
    }
    // Only a new host sets the password, token and start time; a resuming one keeps the old
    // values, whatever password its hello carries.
    if (!resumed) {
      room.password = h.pass;
      room.host_token = random_token();
      room.started = now_s;
    }
    token = *room.host_token;
    room.host_id = id;
    room.host_conn = conn;
    room.host_away.reset();
    if (h.fps && h.width && h.height) {
      core::protocol::LiveInfo live{*h.fps, *h.width, *h.height, h.layers};
      // Compared before storing, so a rejoin with the same figures sends the guests nothing.
      live_changed = room.live != live;
      room.live = live;
    }
  } else {
    const bool token_ok = h.resume && room.guest_tokens.contains(*h.resume);
    if (room.password && !token_ok) {
      if (!h.pass) {
        refuse(out, conn, "password required");
        return out;
      }
      if (*h.pass != *room.password) {
        refuse(out, conn, "wrong password");
        return out;
      }
    }
    // The host is among the members exactly while host_conn is set, so an absent host must not be
    // subtracted. With a limit of 2, a connected host and two guests give 3 - 1 = 2, and the next
    // guest is refused.
    const std::size_t guests = room.members.size() - (room.host_conn ? 1 : 0);
    if (guests >= options_.max_guests) {
      refuse(out, conn, fmt::format("room {} is full", room.code), kFullRetryAfter);
      return out;
    }
    id = core::id::PeerId(new_peer_id());
    token = token_ok ? *h.resume : random_token();
    room.guest_tokens.insert(token);
  }
  room.resume_exp = now_s + static_cast<std::uint64_t>(options_.resume_ttl.count());

  Member m;
  m.conn = conn;
  m.info = core::protocol::PeerInfo{id, h.name, h.role, h.client};
  ServerMsg::Welcome w;
  w.peer_id = id;
  w.room = room.code;
  w.role = h.role;
  // The list is built before the newcomer is added, so a welcome never names its own receiver as a
  // peer.
  for (const auto& [other, mem] : room.members) w.peers.push_back(mem.info);
  w.ice = options_.ice;
  w.live = room.live;
  w.session = h.session ? *h.session : "s-" + random_token().substr(0, 12);
  w.started = room.started;
  w.resume = token;
  w.resume_exp = room.resume_exp;
  room.members.emplace(conn, m);
  c.joined = true;

  if (faults_.before_welcome) out.push_back(send(conn, *faults_.before_welcome));
  out.push_back(send(conn, ServerMsg(std::move(w)), faults_.welcome_delay));
  if (announce) broadcast(out, room, conn, ServerMsg::PeerJoined{m.info});
  if (live_changed) {
    const auto& l = *room.live;
    broadcast(out, room, conn, ServerMsg::Live{l.fps, l.width, l.height, l.layers});
  }
  TLOG_INFO(kLog, "room {} {} {} joined as {}", room.code, id, core::protocol::role_json(h.role),
            announce ? "new" : "resumed");
  return out;
}

// Serialises once for all receivers. Callers with nobody to skip pass 0, which relies on no socket
// having that number.
void Hub::broadcast(std::vector<Action>& out, const Room& room, ConnId except, const ServerMsg& msg) {
  const std::string text = server_json(msg);
  for (const auto& [conn, m] : room.members)
    if (conn != except) out.push_back(send_text(conn, text));
}

// Delivers only if the sender's role fits the direction and the target is a member with the
// opposite role. Anything else is counted and logged, and the sender is not told.
void Hub::relay(std::vector<Action>& out, Room& room, const Member& from, const core::id::PeerId& to, ServerMsg msg,
                bool to_host) {
  const Role want_from = to_host ? Role::Guest : Role::Host;
  const Role want_to = to_host ? Role::Host : Role::Guest;
  if (from.info.role == want_from) {
    for (const auto& [conn, m] : room.members) {
      if (m.info.id == to && m.info.role == want_to) {
        out.push_back(send(conn, msg));
        return;
      }
    }
  }
  ++dropped_relays_;
  TLOG_INFO(kLog, "room {} dropped {} from {} to {}", room.code, msg.tag(), from.info.id,
            base::escape_controls(to.str()));
}

std::vector<Action> Hub::message(ConnId conn, Room& room, Member& from, ClientMsg msg) {
  std::vector<Action> out;
  using M = ClientMsg;
  const bool is_host = from.info.role == Role::Host;
  if (auto* m = msg.get_if<M::Offer>()) {
    relay(out, room, from, m->to, ServerMsg::Offer{from.info.id, std::move(m->sdp)}, false);
  } else if (auto* m = msg.get_if<M::Answer>()) {
    relay(out, room, from, m->to, ServerMsg::Answer{from.info.id, std::move(m->sdp)}, true);
  } else if (auto* m = msg.get_if<M::Ice>()) {
    ServerMsg ice = ServerMsg::Ice{from.info.id, std::move(m->candidate), std::move(m->sdp_mid), m->sdp_mline_index};
    // The direction follows the sender's role, so for ICE the check on the target is what stops a
    // guest from reaching another guest.
    relay(out, room, from, m->to, std::move(ice), !is_host);
  } else if (auto* m = msg.get_if<M::IceNeed>()) {
    relay(out, room, from, m->to, ServerMsg::IceNeed{from.info.id, std::move(m->why)}, true);
  } else if (auto* m = msg.get_if<M::View>()) {
    relay(out, room, from, m->to, ServerMsg::View{from.info.id, std::move(m->fps)}, true);
  } else if (auto* m = msg.get_if<M::Live>()) {
    if (is_host) {
      room.live = core::protocol::LiveInfo{m->fps, m->width, m->height, m->layers};
      broadcast(out, room, conn, ServerMsg::Live{m->fps, m->width, m->height, m->layers});
    }
  } else if (msg.is<M::Obs>() || msg.is<M::ObsBatch>()) {
    observations_.push_back(Observation{room.code, from.info.id.str(), std::move(msg)});
  } else if (auto* m = msg.get_if<M::Kick>()) {
    if (!is_host) return out;
    for (auto& [target, mem] : room.members) {
      if (mem.info.id == m->peer_id && mem.info.role == Role::Guest) {
        // leave() erases the map entry that target and mem refer to, so the id is copied first and
        // the loop must end right after.
        const ConnId t = target;
        refuse(out, t, "kicked");
        leave(out, room, t);
        break;
      }
    }
  } else if (msg.is<M::Bye>()) {
    // Copied because the room itself may be erased below; neither room nor from may be used after
    // that.
    const auto code = room.code;
    if (is_host) {
      close_room(out, room);
    } else {
      leave(out, room, conn);
      out.push_back(close_conn(conn));
    }
    forget_if_idle(code);
  }
  return out;
}

// Removes a member and tells the rest. A departing host gives up its id but the room keeps the
// token, so it can still resume.
void Hub::leave(std::vector<Action>& out, Room& room, ConnId conn) {
  auto it = room.members.find(conn);
  if (it == room.members.end()) return;
  const core::id::PeerId id = it->second.info.id;
  if (room.host_conn == conn) {
    room.host_conn.reset();
    room.host_id.reset();
  }
  room.members.erase(it);
  // Keeps the later closed() for this socket from announcing the departure a second time.
  if (auto c = conns_.find(conn); c != conns_.end()) c->second.joined = false;
  broadcast(out, room, 0, ServerMsg::PeerLeft{id});
  TLOG_INFO(kLog, "room {} {} left", room.code, id);
}

// Ends the room for everybody and clears the host token as well, which lets forget_if_idle() drop
// it at once. The guests' tokens go too, so none of them carries over.
void Hub::close_room(std::vector<Action>& out, Room& room) {
  for (const auto& [conn, m] : room.members) {
    if (m.info.role == Role::Guest) refuse(out, conn, "room closed");
    else out.push_back(close_conn(conn));
    if (auto c = conns_.find(conn); c != conns_.end()) c->second.joined = false;
  }
  TLOG_INFO(kLog, "room {} closed", room.code);
  room.members.clear();
  room.host_conn.reset();
  room.host_id.reset();
  room.host_away.reset();
  room.host_token.reset();
  room.guest_tokens.clear();
  room.password.reset();
  room.live.reset();
}

// An empty room stays while its host may still return: during the grace period, or until the
// resume expiry. With the default of 3600 seconds, a room last joined at T can go from T + 3600
// on.
void Hub::forget_if_idle(const core::id::RoomCode& code) {
  auto it = rooms_.find(code);
  if (it == rooms_.end()) return;
  const Room& r = it->second;
  const bool resumable = r.host_token && r.resume_exp > unix_now();
  if (r.members.empty() && !r.host_away && !resumable) rooms_.erase(it);
}

std::vector<Action> Hub::closed(ConnId conn, Clock::time_point now) {
  std::vector<Action> out;
  auto it = conns_.find(conn);
  if (it == conns_.end()) return out;
  const core::id::RoomCode code = it->second.room;
  if (it->second.joined) {
    Room& room = room_of(code);
    if (room.host_conn == conn && options_.host_grace.count() > 0) {
      // The host's id stays in place while its socket goes. That keeps the place taken and lets
      // tick() name the host if the deadline passes.
      room.members.erase(conn);
      room.host_conn.reset();
      room.host_away = now + options_.host_grace;
      TLOG_INFO(kLog, "room {} host {} away", room.code, room.host_id ? room.host_id->str() : "?");
    } else {
      leave(out, room, conn);
    }
  }
  conns_.erase(conn);
  forget_if_idle(code);
  return out;
}

// A deadline equal to now counts as run out. Rooms are erased only after the loop, since erasing
// the current one would invalidate its iterator.
std::vector<Action> Hub::tick(Clock::time_point now) {
  std::vector<Action> out;
  std::vector<core::id::RoomCode> touched;
  for (auto& [code, room] : rooms_) {
    if (!room.host_away || *room.host_away > now) continue;
    room.host_away.reset();
    if (room.host_id) {
      broadcast(out, room, 0, ServerMsg::PeerLeft{*room.host_id});
      TLOG_INFO(kLog, "room {} host {} left", room.code, *room.host_id);
      room.host_id.reset();
    }
    touched.push_back(code);
  }
  for (const auto& code : touched) forget_if_idle(code);
  return out;
}

bool Hub::host_token_valid(const core::id::RoomCode& room, std::string_view token) const {
  auto it = rooms_.find(room);
  return it != rooms_.end() && it->second.host_token && !token.empty() && *it->second.host_token == token;
}

std::optional<std::string> Hub::host_token(const core::id::RoomCode& room) const {
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return std::nullopt;
  return it->second.host_token;
}

// Peer ids come from one counter shared by all rooms, so at most one member matches. An away host
// is not found.
std::optional<ConnId> Hub::conn_of(std::string_view peer_id) const {
  for (const auto& [code, room] : rooms_)
    for (const auto& [conn, m] : room.members)
      if (m.info.id.str() == peer_id) return conn;
  return std::nullopt;
}

std::vector<std::string> Hub::members(const core::id::RoomCode& room) const {
  std::vector<std::string> out;
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return out;
  for (const auto& [conn, m] : it->second.members) out.push_back(m.info.id.str());
  return out;
}

}  // namespace tavro::signal_dev
