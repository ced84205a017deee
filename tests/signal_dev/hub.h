// The rooms of the local signalling server, without any I/O: the network
// layer reports sockets opening, texts arriving and sockets closing, and
// carries out the returned actions. Time comes in as an argument.
//
// Rules, as the host engine and the watch viewer expect them:
// - every socket first sends hello; the answer is welcome (peer id, room,
//   role, the others present, ICE servers, live facts, session, started,
//   resume token and its expiry), and the others get peer_joined;
// - offer goes host -> guest; answer, ice_need and view guest -> host; ice
//   either way between host and guest; "from" is set here and "to" must be
//   in the room (anything else is dropped and counted);
// - live (host only) is stored and forwarded to the guests;
// - kick (host only): the guest gets error "kicked" and is closed;
// - bye or a closed socket: peer_left to the others; the host's bye closes
//   the room and every guest gets error "room closed"; a host socket that
//   drops without bye keeps its place for `host_grace`, so that a rejoin
//   with its resume token is invisible to the guests;
// - a host's pass makes a password room: a guest without the password (or
//   a resume token of the room) gets an error naming the password;
// - more guests than `max_guests`: error "room {} is full";
// - obs and obs_batch are recorded; "ping" is answered with "pong".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ice.h"
#include "core/id.h"
#include "core/protocol.h"

namespace tavro::signal_dev {

using ConnId = std::uint64_t;
using Clock = std::chrono::steady_clock;

struct HubOptions {
  std::size_t max_guests = 16;
  // Handed out in every welcome; empty by default so that nothing is ever
  // contacted outside loopback.
  core::ice::IceServers ice;
  std::chrono::milliseconds host_grace{10000};
  std::chrono::seconds resume_ttl{3600};
};

// Faults a test can script.
struct Faults {
  bool withhold_welcome = false;              // hello is read and never answered
  std::chrono::milliseconds welcome_delay{0};  // the welcome waits this long
  std::optional<core::protocol::ServerMsg> before_welcome;  // sent ahead of the welcome
  std::optional<core::protocol::ServerMsg> answer_hello;    // sent instead of the welcome, then closed
  bool close_on_hello = false;                              // the socket is closed instead of a welcome
  // Network side: the TCP connection is accepted and the WebSocket upgrade
  // never answered, or answered with 503.
  bool stall_upgrade = false;
  bool refuse_upgrade = false;
};

struct Action {
  enum class Kind { Send, Close };
  Kind kind = Kind::Send;
  ConnId conn = 0;
  std::string text;
  std::chrono::milliseconds delay{0};  // wait before this and later sends of the connection
};

struct Recorded {
  core::id::RoomCode room;
  std::string peer_id;  // empty before hello
  std::string text;
};

struct Observation {
  core::id::RoomCode room;
  std::string peer_id;
  core::protocol::ClientMsg msg;  // Obs or ObsBatch
};

class Hub {
 public:
  explicit Hub(HubOptions options);

  Faults& faults() { return faults_; }

  void open(ConnId conn, const core::id::RoomCode& room);
  std::vector<Action> text(ConnId conn, std::string_view text);
  std::vector<Action> closed(ConnId conn, Clock::time_point now);
  // Ends host grace periods that have run out.
  std::vector<Action> tick(Clock::time_point now);

  // --- for tests and the HTTP side ---
  bool host_token_valid(const core::id::RoomCode& room, std::string_view token) const;
  std::optional<std::string> host_token(const core::id::RoomCode& room) const;
  std::optional<ConnId> conn_of(std::string_view peer_id) const;
  std::vector<std::string> members(const core::id::RoomCode& room) const;
  const std::deque<Recorded>& received() const { return received_; }
  const std::vector<Observation>& observations() const { return observations_; }
  std::size_t dropped_relays() const { return dropped_relays_; }

 private:
  struct Member {
    ConnId conn = 0;
    core::protocol::PeerInfo info;
  };
  struct Room {
    core::id::RoomCode code;
    std::map<ConnId, Member> members;  // in order of arrival
    std::optional<core::id::PeerId> host_id;
    std::optional<ConnId> host_conn;            // none while the host is away
    std::optional<Clock::time_point> host_away;  // grace deadline
    std::optional<std::string> password;
    std::optional<std::string> host_token;
    std::set<std::string> guest_tokens;
    std::optional<core::protocol::LiveInfo> live;
    std::uint64_t started = 0;
    std::uint64_t resume_exp = 0;
  };
  struct Conn {
    core::id::RoomCode room;
    bool joined = false;
  };

  std::vector<Action> hello(ConnId conn, Conn& c, core::protocol::ClientMsg::Hello h);
  std::vector<Action> message(ConnId conn, Room& room, Member& from, core::protocol::ClientMsg msg);
  void relay(std::vector<Action>& out, Room& room, const Member& from, const core::id::PeerId& to,
             core::protocol::ServerMsg msg, bool to_host);
  void broadcast(std::vector<Action>& out, const Room& room, ConnId except, const core::protocol::ServerMsg& msg);
  void leave(std::vector<Action>& out, Room& room, ConnId conn);
  void close_room(std::vector<Action>& out, Room& room);
  void forget_if_idle(const core::id::RoomCode& code);
  Room& room_of(const core::id::RoomCode& code);
  std::string new_peer_id();
  void record(const core::id::RoomCode& room, std::string peer, std::string_view text);

  HubOptions options_;
  Faults faults_;
  std::map<core::id::RoomCode, Room> rooms_;
  std::map<ConnId, Conn> conns_;
  std::uint64_t next_peer_ = 1;
  std::deque<Recorded> received_;
  std::vector<Observation> observations_;
  std::size_t dropped_relays_ = 0;
};

// 32 lower-case hexadecimal digits from the system's random source.
std::string random_token();

}  // namespace tavro::signal_dev
