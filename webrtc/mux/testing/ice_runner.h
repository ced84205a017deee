// A minimal driver of one ICE agent over UDP muxes, for tests and
// benchmarks: what the peer connection does for ICE, without DTLS.
//
// All agent work runs on the runner's strand; datagrams from the mux are
// copied over to it. Candidates are handed to `on_candidate` as gathered.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "webrtc/ice/agent.h"
#include "webrtc/mux/udp_mux.h"

namespace tavro::webrtc::mux::testing {

// Connects an ice::Agent to a set of muxes. Calls and datagrams from outside are posted to the
// strand, change the agent there and end in drive(), which carries out what the agent then wants:
// sends, events and the next timeout. Posted work and timer waits hold a shared reference to the
// runner, while the muxes hold it only weakly as a sink, so the endpoints it owns form no cycle.
class IceRunner : public MuxSink, public std::enable_shared_from_this<IceRunner> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<IceRunner> create(asio::any_io_executor ex, std::vector<std::shared_ptr<UdpMux>> muxes,
                                           ice::AgentConfig cfg, NetworkFilter filter) {
    auto r = std::shared_ptr<IceRunner>(new IceRunner(ex, std::move(cfg)));
    r->muxes_ = std::move(muxes);
    r->filter_ = std::move(filter);
    return r;
  }

  // Opens the endpoints, adds the host bases and starts gathering.
  void start(std::function<void(ice::Candidate)> on_candidate) {
    on_candidate_ = std::move(on_candidate);
    asio::post(strand_, [self = shared_from_this()] {
      for (auto& m : self->muxes_) {
        // The mux keeps only a weak reference to the sink. The ufrag has to be registered for a
        // peer's first check to be routed here, as its address is not known yet.
        auto ep = m->open(self);
        ep->add_ufrag(self->agent_.local_ufrag());
        for (auto& b : m->host_bases(self->filter_)) (void)self->agent_.add_host_base(b);
        // Pushed in the order of muxes_, so that endpoints_[i] belongs to muxes_[i]; endpoint_for
        // relies on this.
        self->endpoints_.push_back(std::move(ep));
      }
      // Comes after the loop so that the agent knows the host bases of all muxes when it gathers.
      self->agent_.start_gathering(Clock::now());
      self->drive();
    });
  }

  void set_remote(std::string ufrag, std::string pwd) {
    asio::post(strand_, [self = shared_from_this(), u = std::move(ufrag), p = std::move(pwd)] {
      (void)self->agent_.set_remote_credentials(u, p);
      self->drive();
    });
  }

  void add_remote_candidate(ice::Candidate c) {
    asio::post(strand_, [self = shared_from_this(), c = std::move(c)] {
      (void)self->agent_.add_remote_candidate(c);
      self->drive();
    });
  }

  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      self->agent_.close();
      // Ends the pending wait, whose handler would otherwise keep the runner alive until the
      // deadline.
      self->timer_.cancel();
      self->endpoints_.clear();
      self->state_ = ice::State::Closed;
    });
  }

  void on_datagram(std::span<const std::uint8_t> bytes, const base::SocketAddr& from,
                   const base::SocketAddr& local) override {
    // Counted on the mux's receive loop before the STUN test, so other datagrams count too.
    received_++;
    // The bytes lie in the mux's receive buffer, which the next read overwrites, possibly before
    // the posted work runs.
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    asio::post(strand_, [self = shared_from_this(), copy = std::move(copy), from, local] {
      if (stun::is_stun(copy)) self->agent_.handle_stun(Clock::now(), local, from, copy);
      self->drive();
    });
  }

  // Readable from any thread.
  ice::State state() const { return state_; }
  const std::string& ufrag() const { return ufrag_; }
  const std::string& pwd() const { return pwd_; }
  std::uint64_t received() const { return received_; }
  std::optional<ice::SelectedPair> selected() const {
    std::lock_guard lock(mu_);
    return selected_;
  }

  // The agent itself, for inspection once the runner is idle.
  ice::Agent& agent() { return agent_; }

 private:
  IceRunner(asio::any_io_executor ex, ice::AgentConfig cfg)
      : strand_(asio::make_strand(ex)), timer_(strand_), agent_(std::move(cfg)) {
    // Copied once so that ufrag() and pwd() can be read from other threads without touching the
    // agent.
    ufrag_ = agent_.local_ufrag();
    pwd_ = agent_.local_pwd();
  }

  Endpoint* endpoint_for(const base::SocketAddr& local) {
    for (std::size_t i = 0; i < muxes_.size(); ++i) {
      const auto& l = muxes_[i]->local_addr();
      if (l.port() == local.port() && l.is_v4() == local.is_v4()) return endpoints_[i].get();
    }
    return endpoints_.empty() ? nullptr : endpoints_.front().get();
  }

  // Runs on the strand. Each round empties the transmit queue, then the events, and then looks at
  // the next deadline: none ends the work, a future one arms the timer, and one already due is
  // handled at once, which may produce more output for another round.
  void drive() {
    auto now = Clock::now();
    for (int round = 0; round < 64; ++round) {
      while (auto t = agent_.poll_transmit())
        if (auto* ep = endpoint_for(t->local)) (void)ep->send_to(t->bytes, t->destination);
      while (auto e = agent_.poll_event()) {
        if (auto* lc = std::get_if<ice::LocalCandidate>(&*e)) {
          if (on_candidate_) on_candidate_(lc->candidate);
        } else if (auto* sc = std::get_if<ice::StateChanged>(&*e)) {
          state_ = sc->state;
        } else if (auto* sp = std::get_if<ice::SelectedPairChanged>(&*e)) {
          if (sp->pair)
            if (auto* ep = endpoint_for(sp->pair->local)) ep->add_remote(sp->pair->remote);
          // selected() may be called from other threads. A change without a pair clears the stored
          // one.
          std::lock_guard lock(mu_);
          selected_ = sp->pair;
        }
      }
      auto at = agent_.poll_timeout();
      if (!at) return;
      if (*at > now) {
        arm(*at);
        return;
      }
      agent_.handle_timeout(now);
    }
    // After 64 rounds with a deadline still due, the rest waits a millisecond so that other work
    // on the strand gets a turn.
    arm(now + std::chrono::milliseconds(1));
  }

  void arm(Clock::time_point at) {
    // A wait for this very deadline is already pending. For a different one, expires_at below
    // cancels the old wait.
    if (armed_ && *armed_ == at) return;
    armed_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), at](boost::system::error_code ec) {
      // A handler already queued when the timer was moved arrives without an error, so the
      // deadline is compared as well.
      if (ec || self->armed_ != at) return;
      // Cleared before drive(), or arming the same deadline again would be taken for a pending
      // wait and skipped.
      self->armed_.reset();
      self->agent_.handle_timeout(Clock::now());
      self->drive();
    });
  }

  asio::strand<asio::any_io_executor> strand_;
  // Built on the strand, so its handlers run there without a post; strand_ must therefore be
  // declared first.
  asio::steady_timer timer_;
  ice::Agent agent_;
  std::string ufrag_, pwd_;
  std::vector<std::shared_ptr<UdpMux>> muxes_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  NetworkFilter filter_;
  std::function<void(ice::Candidate)> on_candidate_;
  // The deadline of the pending wait, empty when none is armed.
  std::optional<Clock::time_point> armed_;
  std::atomic<ice::State> state_{ice::State::New};
  std::atomic<std::uint64_t> received_{0};
  mutable std::mutex mu_;
  std::optional<ice::SelectedPair> selected_;
};

// Wires two runners to each other: credentials and trickled candidates.
inline void introduce(const std::shared_ptr<IceRunner>& a, const std::shared_ptr<IceRunner>& b) {
  // Credentials go first: work posted to a strand runs in order, so each agent has them before it
  // starts gathering or receives a candidate from the other.
  a->set_remote(b->ufrag(), b->pwd());
  b->set_remote(a->ufrag(), a->pwd());
  // Each runner stores its callback, so strong references here would make the two keep each other
  // alive.
  std::weak_ptr<IceRunner> wa = a, wb = b;
  a->start([wb](ice::Candidate c) {
    if (auto b = wb.lock()) b->add_remote_candidate(std::move(c));
  });
  b->start([wa](ice::Candidate c) {
    if (auto a = wa.lock()) a->add_remote_candidate(std::move(c));
  });
}

}  // namespace tavro::webrtc::mux::testing
