// The viewers of a live on the host: one peer connection each, built from
// the live's transport, offered to the viewer and fed its answer and
// candidates; replaced by an ICE restart when it fails. This is the I/O of
// the viewer peers; their rules (restart schedule, IPv6 path, replacement,
// candidate and error bounds, view modes, the NAT refresh before an offer,
// answers we cannot use) are in viewer_rules.h.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "core/protocol.h"
#include "rtc/engine/ctx.h"
#include "rtc/engine/ops.h"
#include "rtc/engine/session.h"
#include "rtc/engine/viewer_rules.h"
#include "rtc/peer.h"
#include "rtc/transport.h"

namespace tavro::rtc::engine {

class ViewerPeers {
 public:
  // What the viewers reach of the rest of the live.
  class Live {
   public:
    virtual ~Live() = default;
    // The viewer's entry in the loss book goes.
    virtual void forget_loss(const std::string& id) = 0;
    virtual asio::awaitable<void> sync_delivery(Session&, EngineCtx&) = 0;
  };

  // `transport` is the live's transport slot, shared with its owner: a
  // restart may release it and open a fresh one.
  ViewerPeers(std::optional<transport::HostTransport>& transport, Live& live) : transport_(transport), live_(live) {}

  // Per-live bookkeeping starts afresh (restart records, path toggles,
  // checks of former connections, candidate budgets).
  void begin_session();

  // What the live's API objects carry: every new connection's video output
  // and every transport opened again are made for it.
  void offer_codec(Offered o) { offered_ = o; }
  const Offered& offered() const { return offered_; }

  std::size_t connected() const;
  std::size_t count() const { return peers_.size(); }
  const std::map<std::string, peer::Peer>& peers() const { return peers_; }
  static bool is_connected(const peer::Peer& p);

  // Every viewer closed and removed (the hang-up).
  asio::awaitable<void> close_all(Session& s);
  // Before a (re)join: viewers that are not connected go, with PeerLeft.
  asio::awaitable<void> drop_unconnected(Session& s, EngineCtx& ctx);
  // A codec change: every viewer's connection closed and removed, one after
  // the other; their ids and client texts in map order.
  asio::awaitable<std::vector<viewers::ViewerClient>> set_aside_all(Session& s);
  // Then the candidates refreshed once for all the offers that follow
  // (a port mapping may take seconds, and the run loop waits for the road).
  asio::awaitable<void> refresh_for_offers(Session& s, EngineCtx& ctx);
  // A new connection and offer for a viewer set aside, its client text kept,
  // on the candidates refreshed above; on failure nothing of the viewer is
  // kept.
  asio::awaitable<base::Result<void>> offer_again(Session& s, EngineCtx& ctx, const std::string& id,
                                                  std::optional<std::string> client);

  // The welcome's viewer list: viewers it no longer lists go, listed ones
  // are added.
  asio::awaitable<base::Result<void>> welcome(Session& s, EngineCtx& ctx,
                                              const core::protocol::ServerMsg::Welcome& w);
  // peer_joined, peer_left, answer, ice, ice_need and view.
  asio::awaitable<base::Result<void>> message(Session& s, EngineCtx& ctx, core::protocol::ServerMsg msg);

  asio::awaitable<std::string> ice_snapshot(const std::string& id);
  // The viewer's connection reached connected; false for an unknown id.
  bool reached_connected(const std::string& id);
  asio::awaitable<base::Result<viewers::RestartOutcome>> restart(Session& s, EngineCtx& ctx, const std::string& id,
                                                                const std::string& why);

  // When the next check of an older connection whose client text a join
  // repeated ends; then settle_checks() replaces those that did not answer.
  std::optional<Clock::time_point> checks_due() const { return checks_.next_due(); }
  asio::awaitable<void> settle_checks(Session& s, EngineCtx& ctx);

  // When the next restart that a refused answer asked for inside the
  // cooldown is due; then restart_due() makes those whose time has come.
  std::optional<Clock::time_point> restarts_due() const { return deferred_.next_due(); }
  asio::awaitable<void> restart_due(Session& s, EngineCtx& ctx);

  void reset_timelines();
  void clear_half_rate();

 private:
  void refresh_tracks(Session& s);
  asio::awaitable<void> drop(Session& s, EngineCtx& ctx, const std::vector<std::string>& ids);
  // One viewer gone for good, announced (PeerLeft, Viewers) and out of the
  // delivery.
  asio::awaitable<void> let_go(Session& s, EngineCtx& ctx, const std::string& id);
  // The viewer's connection and bookkeeping go, unannounced.
  asio::awaitable<void> forget(const std::string& id);
  asio::awaitable<void> remove(const std::string& id);
  bool use_v6(const std::string& id) const;
  asio::awaitable<base::Result<void>> add_viewer(Session& s, EngineCtx& ctx, const core::protocol::PeerInfo& info);
  base::Result<peer::Peer*> build(Session& s, EngineCtx& ctx, const std::string& id);
  asio::awaitable<void> ensure_transport(Session& s);
  asio::awaitable<void> refresh_before_offer(Session& s, EngineCtx& ctx);
  asio::awaitable<base::Result<void>> send_offer(Session& s, EngineCtx& ctx, const std::string& id,
                                                 bool refresh = true);
  asio::awaitable<void> on_answer(Session& s, EngineCtx& ctx, const std::string& from, const std::string& sdp);
  // An answer that cannot be used: reported, then the viewer is offered a
  // new connection (when the cooldown ends, if it runs; let go once its
  // restarts are used up). A second answer that takes no video, with no
  // answer applied in between, lets the viewer go at once. `refusal.why`
  // is the peer's words, unescaped.
  asio::awaitable<void> refuse_answer(Session& s, EngineCtx& ctx, const std::string& from,
                                      const viewers::AnswerRefusal& refusal, const std::string& ufrags);
  // The new connection an unusable answer asks for.
  asio::awaitable<void> retry_answer(Session& s, EngineCtx& ctx, const std::string& id);
  asio::awaitable<base::Result<void>> on_ice(Session& s, const core::protocol::ServerMsg::Ice& m);
  asio::awaitable<void> on_ice_need(Session& s, EngineCtx& ctx, const std::string& from,
                                    const std::optional<std::string>& why);
  // A viewer's error of one kind, at most once a second: true when it is
  // to be reported now; `text` then carries the count of those held back.
  bool report_error(Session& s, const std::string& id, std::string_view kind, std::string& text);

  std::optional<transport::HostTransport>& transport_;
  Live& live_;
  Offered offered_;
  std::map<std::string, peer::Peer> peers_;
  viewers::RestartSchedule restarts_;
  viewers::PathToggles paths_;
  viewers::ErrorGate errors_;
  viewers::FormerChecks checks_;
  viewers::DeferredRestarts deferred_;
  // What each viewer joined with, and the viewers a check of a former
  // connection let go while the server still counts them: should one of
  // them ask for a connection after all (it was only silent for a while),
  // it is offered one again instead of being left frozen in the room.
  std::map<std::string, core::protocol::PeerInfo> infos_;
  std::map<std::string, core::protocol::PeerInfo> replaced_;
  // Viewers one of whose answers was refused for taking no video; a second
  // such answer lets them go. Gone when an answer is applied, the viewer
  // connects or leaves.
  std::set<std::string> no_video_;
  // What is left of the remote-candidate budget of a viewer whose
  // connection is being replaced (a restart, a codec change): the new one
  // goes on with it, so that restarts do not give a viewer more addresses
  // for the host to contact. Gone with the viewer.
  std::map<std::string, peer::CandidateBudget> budgets_;
};

}  // namespace tavro::rtc::engine
