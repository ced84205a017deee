/*
 * Runs the viewer's side of one signalling session as a single event loop. Session::run selects
 * over the stop request, server messages, three internal queues and a one-second tick, and awaits
 * each handler to its end, so no two handlers touch current_ at once. An offer replaces the
 * connection through answer_offer and build_answer. Callbacks of a connection only push items
 * tagged with its generation, and the loop drops items of earlier ones. run must finish before
 * close_signal, which moves the signalling connection away.
 */
#include "rtc/viewer/session.h"

#include <random>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/select.h"
#include "base/text.h"
#include "rtc/nat.h"
#include "rtc/peer.h"
#include "rtc/viewer/api.h"
#include "rtc/viewer/media/tracks.h"
#include "rtc/viewer/task.h"
#include "rtc/viewer/watch.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/sdp/sdp.h"

namespace tavro::rtc::viewer {

namespace asio = boost::asio;
namespace pc = webrtc::pc;
using core::protocol::ClientMsg;
using core::protocol::ServerMsg;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "tavro_rtc::viewer";
// How long an answer waits for ICE gathering before it leaves with the
// candidates found so far.
constexpr auto kGatherWait = std::chrono::milliseconds(800);
// Counted from the moment the answer was handed over, not from the offer.
constexpr auto kStuckAfter = std::chrono::seconds(10);
// A fixed port may still be held for a moment by the connection just
// closed, whose sockets close on the stack's own thread.
constexpr int kBindAttempts = 10;
// Waited before every attempt but the first: ten attempts make nine waits, 450 ms in all.
constexpr auto kBindRetry = std::chrono::milliseconds(50);
// How long the end of a session waits for the signalling writer to send
// what is queued and close the socket.
constexpr auto kSignalCloseWait = std::chrono::milliseconds(1000);

// Returns 0 to n - 1. n must be at least 1, since n - 1 would wrap around at zero.
std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// The connection answered last. Each answered offer makes a new value, so connected, stuck and
// notice start afresh with it.
struct CurrentPeer {
  core::id::PeerId host;
  Clock::time_point answered_at;
  std::shared_ptr<pc::PeerConnection> connection;
  bool connected = false;
  bool stuck = false;
  // What a track of this connection cannot show (an AV1 video): the status
  // for as long as the connection lasts, in place of the empty "connected"
  // one. The track and the connected state come in either order.
  std::optional<std::string> notice;
};

using StateItem = std::pair<std::uint64_t, pc::PeerConnectionState>;
using CandidateItem = std::pair<std::uint64_t, pc::IceCandidateInit>;
using NoticeItem = std::pair<std::uint64_t, std::string>;

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Messages are built before any co_await that sends them: g++ 12 destroys
// aggregate temporaries inside a co_await expression twice.
class Session {
 public:
  explicit Session(SessionArgs a) : args_(std::move(a)) {
    auto [stx, srx] = base::unbounded<StateItem>();
    auto [ctx, crx] = base::unbounded<CandidateItem>();
    auto [ntx, nrx] = base::unbounded<NoticeItem>();
    state_tx_ = std::move(stx);
    state_rx_ = std::move(srx);
    cand_tx_ = std::move(ctx);
    cand_rx_ = std::move(crx);
    notice_tx_ = std::move(ntx);
    notice_rx_ = std::move(nrx);
  }

  // What the session queued (`bye`, the last observations) still goes out
  // before the socket closes.
  asio::awaitable<void> close_signal() { co_await signal::close(std::move(args_.conn), kSignalCloseWait); }

  asio::awaitable<SessionEnd> run(StopReceiver& stop) {
    // Due at once, so the first tick comes without a second's delay.
    auto next_tick = Clock::now();
    for (;;) {
      // The cases below follow the order of these arguments, and 6 is their number; adding a
      // source means changing all three.
      auto r = co_await base::select(random_start(6), stop, args_.conn.incoming, cand_rx_, state_rx_, notice_rx_,
                                     base::Deadline(next_tick));
      switch (r.index()) {
        case 0: {
          // Only queued here; it leaves while run_session waits in close_signal.
          args_.conn.outgoing.try_push(ClientMsg(ClientMsg::Bye{}));
          close_current();
          co_return SessionEnd::End;
        }
        case 1: {
          auto& msg = std::get<1>(r);
          if (!msg) {
            // An empty message means the signalling connection is gone. The peer connection is
            // closed too, since a new session will answer a new offer.
            close_current();
            co_return SessionEnd::Rejoin;
          }
          if (auto end = co_await on_server(std::move(*msg))) co_return *end;
          break;
        }
        case 2:
          if (auto& c = std::get<2>(r)) co_await on_candidate(std::move(*c));
          break;
        case 3:
          if (auto& s = std::get<3>(r)) co_await on_state(s->first, s->second);
          break;
        case 4:
          if (auto& n = std::get<4>(r)) on_notice(n->first, std::move(n->second));
          break;
        case 5:
          // Advances from the planned time rather than from now, so slow handlers cause no drift;
          // ticks missed meanwhile follow one after another.
          next_tick += std::chrono::seconds(1);
          co_await on_tick();
          break;
      }
    }
  }

 private:
  // Closes explicitly, since others may still share ownership of the connection and dropping this
  // pointer alone might not end it.
  void close_current() {
    if (current_) current_->connection->close();
    current_.reset();
  }

  void obs(std::string_view kind, std::string_view code, std::string detail) {
    send_obs(args_.session_id, args_.conn.outgoing, kind, code, std::move(detail));
  }

  // Returns a value only when the watch is over; nullopt keeps the loop running.
  asio::awaitable<std::optional<SessionEnd>> on_server(ServerMsg msg) {
    if (auto* o = msg.get_if<ServerMsg::Offer>()) {
      co_await answer_offer(o->from, std::move(o->sdp));
    } else if (auto* ice = msg.get_if<ServerMsg::Ice>()) {
      // Candidates count only for the host of the current connection. One that cannot be added is
      // logged and skipped, as others may still work.
      if (current_ && ice->from == current_->host) {
        pc::IceCandidateInit init{ice->candidate, ice->sdp_mid, ice->sdp_mline_index, std::nullopt};
        if (auto added = current_->connection->add_ice_candidate(init); !added) {
          TLOG_DEBUG(kLog, "watch add ice: {}", base::escape_controls(added.error().chain()));
        }
      }
    } else if (auto* joined = msg.get_if<ServerMsg::PeerJoined>()) {
      // Changes only the status text; the new connection starts with the host's next offer.
      if (joined->peer.role == core::protocol::Role::Host) args_.shared.status("o host voltou, conectando…");
    } else if (auto* left = msg.get_if<ServerMsg::PeerLeft>()) {
      // Other guests leave too, so the id must match the connection's host.
      if (current_ && left->peer_id == current_->host) {
        close_current();
        args_.shared.status("o host saiu da live, esperando ele voltar…");
      }
    } else if (auto* err = msg.get_if<ServerMsg::Error>()) {
      switch (classify_server_error(err->message, ServerErrorAt::Session)) {
        case ServerErrorKind::Kicked:
          args_.shared.ended("o host tirou você da live");
          co_return SessionEnd::End;
        case ServerErrorKind::RoomClosed:
          args_.shared.ended("a live acabou");
          co_return SessionEnd::End;
        case ServerErrorKind::PasswordWanted:
        case ServerErrorKind::Other:
          // These errors do not end the session. The server's text is escaped so that control
          // characters cannot garble the log.
          TLOG_WARN(kLog, "watch server error: {}", base::escape_controls(err->message));
          break;
      }
    }
    co_return std::nullopt;
  }

  // The old connection is closed first, because the new one may need the same fixed port. If
  // answering fails, current_ stays empty and events from the attempt are ignored until another
  // offer arrives.
  asio::awaitable<void> answer_offer(core::id::PeerId from, std::string offer_sdp) {
    close_current();
    // Raised before the callbacks are made, so they carry the new number and whatever the old
    // connection still reports no longer matches.
    const std::uint64_t gen = ++generation_;
    args_.shared.status("conectando no host…");
    auto answered = co_await build_answer(gen, from, std::move(offer_sdp));
    if (!answered) {
      TLOG_WARN(kLog, "watch answer: {:#}", answered.error());
      obs("ice_fail", "ice_fail:app_answer", answered.error().chain());
      args_.shared.status("não deu pra responder o host, tentando de novo…");
      co_return;
    }
    current_ = CurrentPeer{std::move(from), Clock::now(), std::move(*answered), false, false};
  }

  // Holds from by reference across suspensions; that works because the awaiting answer_offer keeps
  // the id in its own frame. The connection is returned only once the answer is queued.
  asio::awaitable<base::Result<std::shared_ptr<pc::PeerConnection>>> build_answer(std::uint64_t gen,
                                                                                 const core::id::PeerId& from,
                                                                                 std::string offer_sdp) {
    using R = base::Result<std::shared_ptr<pc::PeerConnection>>;
    auto fail = [](base::Error e, const char* ctx) { return R(std::unexpected(std::move(e).context(ctx))); };

    std::optional<UpnpAddr> upnp = args_.upnp;
    pc::Configuration config;
    config.ice_servers = peer::webrtc_ice_servers(args_.ice);
    // The fixed port matters only when the router maps to it; without a mapping, 0 asks for an
    // ephemeral one.
    auto conn = co_await open_connection(upnp ? args_.local_port : 0, config);
    if (!conn) co_return fail(std::move(conn.error()), "new pc");
    // The router's mapping leads only to the mapped port.
    if (!conn->on_port) upnp.reset();
    std::shared_ptr<pc::PeerConnection> c = std::move(conn->connection);

    // The callbacks capture a sender and the generation, not the session, so they may fire late or
    // on another thread. What they push while the answer is being built waits in the queues, since
    // the loop is still inside on_server.
    c->on_peer_connection_state_change([tx = state_tx_, gen](pc::PeerConnectionState s) mutable {
      tx.try_push(StateItem{gen, s});
    });
    c->on_ice_candidate([tx = cand_tx_, gen](std::optional<pc::IceCandidate> cand) mutable {
      // An empty candidate marks the end of gathering and has nothing to send.
      if (!cand) return;
      pc::IceCandidateInit init = cand->to_json();
      // A missing media id or line index falls back to the first media section, so the host can
      // place the candidate.
      if (!init.sdp_mid || init.sdp_mid->empty()) init.sdp_mid = "0";
      if (!init.sdp_mline_index) init.sdp_mline_index = 0;
      tx.try_push(CandidateItem{gen, std::move(init)});
    });
    // The connection keeps its own track handler, so a strong pointer in there would be a cycle
    // that keeps it alive forever.
    std::weak_ptr<pc::PeerConnection> weak = c;
    c->on_track([shared = args_.shared, weak, tx = notice_tx_, gen](std::shared_ptr<webrtc::media::TrackRemote> track,
                                                                   auto) mutable {
      if (auto notice = media::spawn_track(shared, std::move(track), weak)) {
        tx.try_push(NoticeItem{gen, std::string(*notice)});
      }
    });

    // Parsed only as a check, so that a malformed offer gets its own error context; the original
    // text is what gets applied.
    if (auto parsed = webrtc::sdp::SessionDescription::parse(offer_sdp); !parsed) {
      co_return fail(std::move(parsed.error()), "offer sdp");
    }
    if (auto r = c->set_remote_description({pc::SdpType::Offer, std::move(offer_sdp)}); !r) {
      co_return fail(std::move(r.error()), "set remote");
    }
    auto answer = c->create_answer();
    if (!answer) co_return fail(std::move(answer.error()), "create answer");
    // Set up before set_local_description, which starts the gathering, so that a quick completion
    // is not missed.
    auto gathered = spawn_done(*args_.shared.runtime, c->gathering_complete());
    if (auto r = c->set_local_description(*answer); !r) co_return fail(std::move(r.error()), "set local");
    // Whichever comes first. Candidates found after the wait still reach the host one by one
    // through on_candidate.
    co_await base::select(0, gathered, base::Deadline(Clock::now() + kGatherWait));

    auto local = c->local_description();
    if (!local) co_return R(std::unexpected(base::Error("no local description")));
    std::string sdp = std::move(local->sdp);

    if (upnp) {
      // The mapped address goes out twice: inside the answer's SDP and as a separate Ice message
      // queued ahead of the answer.
      const std::string line = upnp_candidate(*upnp, nat::local_ipv4(), args_.local_port);
      sdp = peer::embed_ice_candidate(sdp, line);
      ClientMsg ice = ClientMsg::Ice{from, line, std::string("0"), std::uint16_t{0}};
      co_await args_.conn.outgoing.push(std::move(ice));
    }
    ClientMsg reply = ClientMsg::Answer{from, std::move(sdp)};
    // A failed push means that no answer can reach the host, so the connection is given up as an
    // error.
    if (!co_await args_.conn.outgoing.push(std::move(reply))) {
      co_return R(std::unexpected(base::Error("signaling closed")));
    }
    co_return c;
  }

  asio::awaitable<void> on_candidate(CandidateItem item) {
    // Drops candidates left over from a replaced connection, which would otherwise be sent as if
    // they belonged to the current one.
    if (!current_ || item.first != generation_) co_return;
    auto& init = item.second;
    ClientMsg ice = ClientMsg::Ice{current_->host, std::move(init.candidate), init.sdp_mid, init.sdp_mline_index};
    co_await args_.conn.outgoing.push(std::move(ice));
  }

  // Needs current_ to be set; on_state and on_tick check that before calling.
  asio::awaitable<std::string> snapshot() {
    auto s = co_await peer::ice_snapshot(current_->connection);
    co_return std::move(s.first);
  }

  asio::awaitable<void> on_state(std::uint64_t gen, pc::PeerConnectionState state) {
    if (!current_ || gen != generation_) co_return;
    switch (state) {
      case pc::PeerConnectionState::Connected: {
        current_->connected = true;
        // Gives back the full number of restart requests, but the 20 s spacing from the last one
        // still holds.
        restarts_.connected();
        auto snap = co_await snapshot();
        const std::string family = selected_family(*current_->connection);
        TLOG_INFO(kLog, "watch connected via {}", family);
        obs("ice", "ice:app_connected", fmt::format("{} fam={} {}", snap, family, args_.nat_line));
        args_.shared.status(current_->notice.value_or(""));
        break;
      }
      // Leaves connected set: ICE can recover from this state by itself, so no restart is
      // requested and on_tick stays quiet.
      case pc::PeerConnectionState::Disconnected:
        args_.shared.status("a conexão oscilou…");
        break;
      case pc::PeerConnectionState::Failed: {
        current_->connected = false;
        auto snap = co_await snapshot();
        obs("ice_fail", "ice_fail:app_failed", fmt::format("{} {}", snap, args_.nat_line));
        args_.shared.status("a conexão caiu, tentando de novo…");
        co_await request_ice_restart("failed");
        break;
      }
      default:
        break;
    }
  }

  // Stored as well as shown, because a connected state arriving later would otherwise replace it
  // with an empty status.
  void on_notice(std::uint64_t gen, std::string text) {
    if (!current_ || gen != generation_) return;
    current_->notice = text;
    args_.shared.status(std::move(text));
  }

  // Reports a connection that never came up, once, since stuck stays set until the next answer.
  // Answered at 0 s with ticks at 0.4 s, 1.4 s and so on, it is reported at 10.4 s.
  asio::awaitable<void> on_tick() {
    if (!current_ || current_->connected || current_->stuck) co_return;
    if (Clock::now() - current_->answered_at < kStuckAfter) co_return;
    current_->stuck = true;
    auto snap = co_await snapshot();
    obs("ice_fail", "ice_fail:app_stuck", fmt::format("{} {}", snap, args_.nat_line));
    args_.shared.status("sem conexão direta com o host, tentando de novo…");
    co_await request_ice_restart("stuck");
  }

  asio::awaitable<void> request_ice_restart(std::string why) {
    // The connection is tested first, so allow() does not use up a request when there is no host
    // to ask.
    if (!current_ || !restarts_.allow(Clock::now())) co_return;
    ClientMsg need = ClientMsg::IceNeed{current_->host, std::move(why)};
    co_await args_.conn.outgoing.push(std::move(need));
  }

  SessionArgs args_;
  // Number of the latest offer, raised even when answering it fails.
  std::uint64_t generation_ = 0;
  std::optional<CurrentPeer> current_;
  // The session keeps the sending ends so that each new connection's callbacks can copy them; the
  // queues thus stay open between connections.
  base::Sender<StateItem> state_tx_;
  base::Receiver<StateItem> state_rx_;
  base::Sender<CandidateItem> cand_tx_;
  base::Receiver<CandidateItem> cand_rx_;
  base::Sender<NoticeItem> notice_tx_;
  base::Receiver<NoticeItem> notice_rx_;
  RestartLimiter restarts_;
};

}  // namespace

// Only a failure to create the connection is retried; an error from build_api returns at once. The
// caller must look at on_port before it advertises a mapping.
asio::awaitable<base::Result<OpenedConnection>> open_connection(std::uint16_t port, pc::Configuration config) {
  const auto ex = co_await asio::this_coro::executor;
  base::Error last("no attempt");
  // Port 0 cannot be held by an earlier connection, so one attempt is enough.
  for (int i = 0; i < (port ? kBindAttempts : 1); ++i) {
    if (i > 0) co_await sleep_for(kBindRetry);
    auto api = build_api(port, ex);
    if (!api) co_return std::unexpected(std::move(api.error()));
    auto conn = (*api)->new_peer_connection(config);
    // on_port is true for port 0 as well, since what was asked for was granted.
    if (conn) co_return OpenedConnection{std::move(*conn), true};
    last = std::move(conn.error());
  }
  // The port was taken after all: an ephemeral one still connects.
  TLOG_WARN(kLog, "watch port {} unavailable ({:#}); using an ephemeral port", port, last);
  auto api = build_api(0, ex);
  if (!api) co_return std::unexpected(std::move(api.error()));
  auto conn = (*api)->new_peer_connection(config);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return OpenedConnection{std::move(*conn), false};
}

// Tested before counting, so sent_ values 0, 1 and 2 pass. Requests at 0, 20 and 40 s are allowed,
// and one at 60 s is refused unless connected() came in between. A refusal changes nothing, so
// asking too early does not lengthen the wait.
bool RestartLimiter::allow(Clock::time_point now) {
  if (sent_ > 2) return false;
  if (last_ && now - *last_ < std::chrono::seconds(20)) return false;
  ++sent_;
  last_ = now;
  return true;
}

void send_obs(const std::string& session_id, base::Sender<ClientMsg>& tx, std::string_view kind, std::string_view code,
              std::string detail) {
  tx.try_push(ClientMsg(ClientMsg::Obs{session_id, std::string(kind), std::string(code), std::move(detail),
                                       std::string(kRelease), std::string(kOs)}));
}

std::string upnp_candidate(const UpnpAddr& upnp, const std::optional<base::IpAddr>& local_ip,
                           std::uint16_t local_port) {
  // The external port appears twice, in the foundation and as the candidate's port, so a mapping
  // on 40000 begins with "candidate:upnp40000". An unknown local address becomes the all-zero one,
  // which keeps the line well formed.
  return fmt::format("candidate:upnp{0} 1 udp 1694498815 {1} {0} typ srflx raddr {2} rport {3}", upnp.second,
                     upnp.first.to_string(), local_ip ? local_ip->to_string() : "0.0.0.0", local_port);
}

// Takes the first nominated pair, then searches the whole report again for its local candidate,
// since the two entries can come in either order.
std::string selected_family(const pc::PeerConnection& conn) {
  const auto report = conn.get_stats();
  for (const auto& e : report.entries) {
    const auto* pair = std::get_if<pc::CandidatePairStats>(&e);
    if (!pair || !pair->nominated) continue;
    for (const auto& c : report.entries) {
      const auto* cand = std::get_if<pc::CandidateStats>(&c);
      if (cand && cand->id == pair->local_candidate_id) {
        // A colon appears in the text form of IPv6 addresses but not of IPv4 ones.
        return cand->address.find(':') != std::string::npos ? "v6" : "v4";
      }
    }
    // A pair was nominated but its local candidate is not in the report; later pairs are not
    // tried.
    return "?";
  }
  return "?";
}

asio::awaitable<SessionEnd> run_session(SessionArgs args, StopReceiver& stop) {
  Session s(std::move(args));
  const SessionEnd end = co_await s.run(stop);
  // Runs for both End and Rejoin, so the old socket is dealt with before the caller can join
  // again.
  co_await s.close_signal();
  co_return end;
}

}  // namespace tavro::rtc::viewer
