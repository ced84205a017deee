#include "webrtc/mux/udp_mux.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/drop_counter.h"
#include "base/log.h"
#include "base/watch.h"
#include "webrtc/stun/message.h"

namespace tavro::webrtc::mux {
namespace {

constexpr std::string_view kLog = "tavro::webrtc::mux";
// A response later than this is no longer routed by transaction id (STUN's
// own give-up time is 39.5 s).
constexpr auto kTxnRouteLife = std::chrono::seconds(40);
constexpr std::size_t kMaxTxnRoutes = 1 << 16;
constexpr std::size_t kMaxRoutesPerEndpoint = 256;
constexpr std::size_t kReceiveBuffer = 65536;
constexpr int kMaxConsecutiveErrors = 50;
// The most datagrams handed to a sink as one run (the kernel's own limit
// for a run it delivers in one read).
constexpr std::size_t kRunMax = 64;

// Lets the receive loop look ufrags up by string_view, without a copy.
struct UfragHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct TxidHash {
  std::size_t operator()(const stun::TransactionId& id) const noexcept {
    std::uint64_t a, b = 0;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 4);
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

}  // namespace

struct MuxCore : BatchTarget, std::enable_shared_from_this<MuxCore> {
  struct Sink {
    std::weak_ptr<MuxSink> sink;
    std::vector<std::string> ufrags;
    std::vector<base::SocketAddr> remotes;
  };
  struct RemoteRoute {
    std::uint64_t id;
    bool confirmed;
  };
  struct TxnRoute {
    std::uint64_t id;
    std::chrono::steady_clock::time_point expires;
  };

  MuxCore(asio::any_io_executor ex, std::unique_ptr<DatagramConn> c, base::SocketAddr l)
      : strand(asio::make_strand(ex)), conn(std::move(c)), local(l) {
    auto [tx, rx] = base::watch<bool>(false);
    done_tx = std::move(tx);
    done_rx = std::move(rx);
  }

  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<DatagramConn> conn;
  base::SocketAddr local;
  asio::cancellation_signal cancel;
  std::atomic<bool> stopping{false};
  std::atomic<bool> conn_closed{false};
  base::WatchSender<bool> done_tx;
  base::WatchReceiver<bool> done_rx;

  mutable std::mutex mu;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, Sink> sinks;
  std::unordered_map<std::string, std::uint64_t, UfragHash, std::equal_to<>> by_ufrag;
  std::unordered_map<base::SocketAddr, RemoteRoute> by_remote;
  // Moves on whenever a route by remote address goes or changes hands, so an
  // endpoint that holds the route it sends on can skip the lock.
  std::atomic<std::uint64_t> route_gen{0};
  std::unordered_map<stun::TransactionId, TxnRoute, TxidHash> by_txn;
  std::deque<std::pair<stun::TransactionId, std::chrono::steady_clock::time_point>> txn_order;

  std::atomic<std::uint64_t> received{0}, dispatched{0}, dropped{0}, sent{0}, send_errors{0}, receive_errors{0};

  // ---- registration (any thread) ----

  std::uint64_t add_sink(std::shared_ptr<MuxSink> s) {
    std::lock_guard lock(mu);
    std::uint64_t id = next_id++;
    sinks[id].sink = std::move(s);
    return id;
  }

  void remove_sink_locked(std::uint64_t id) {
    auto it = sinks.find(id);
    if (it == sinks.end()) return;
    for (const auto& u : it->second.ufrags) {
      auto f = by_ufrag.find(u);
      if (f != by_ufrag.end() && f->second == id) by_ufrag.erase(f);
    }
    for (const auto& r : it->second.remotes) {
      auto f = by_remote.find(r);
      if (f != by_remote.end() && f->second.id == id) by_remote.erase(f);
    }
    route_gen.fetch_add(1, std::memory_order_release);
    sinks.erase(it);
    // Transaction routes of this id expire on their own; lookups skip them.
  }

  void remove_sink(std::uint64_t id) {
    std::lock_guard lock(mu);
    remove_sink_locked(id);
  }

  void add_ufrag(std::uint64_t id, std::string_view ufrag) {
    std::lock_guard lock(mu);
    auto it = sinks.find(id);
    if (it == sinks.end() || ufrag.empty()) return;
    std::string u(ufrag);
    auto& prev = by_ufrag[u];
    if (prev != 0 && prev != id) {
      if (auto o = sinks.find(prev); o != sinks.end()) std::erase(o->second.ufrags, u);
    }
    prev = id;
    if (std::find(it->second.ufrags.begin(), it->second.ufrags.end(), u) == it->second.ufrags.end())
      it->second.ufrags.push_back(u);
  }

  void remove_ufrag(std::uint64_t id, std::string_view ufrag) {
    std::lock_guard lock(mu);
    std::string u(ufrag);
    auto f = by_ufrag.find(u);
    if (f != by_ufrag.end() && f->second == id) by_ufrag.erase(f);
    if (auto it = sinks.find(id); it != sinks.end()) std::erase(it->second.ufrags, u);
  }

  // Confirmed routes replace anything; learned ones only fill gaps (or
  // replace routes of endpoints that are gone).
  //
  // Every by_remote entry of an id is also in that sink's `remotes` and goes
  // with the sink, so an address the id already holds proves the sink is
  // there: the common case, once per datagram an endpoint sends.
  void route_remote_locked(std::uint64_t id, const base::SocketAddr& remote, bool confirmed) {
    auto f = by_remote.find(remote);
    if (f != by_remote.end() && f->second.id == id) {
      f->second.confirmed = f->second.confirmed || confirmed;
      return;
    }
    auto it = sinks.find(id);
    if (it == sinks.end()) return;
    if (f != by_remote.end()) {
      auto owner = sinks.find(f->second.id);
      bool owner_alive = owner != sinks.end() && !owner->second.sink.expired();
      if (owner_alive && (f->second.confirmed || !confirmed)) return;
      if (owner != sinks.end()) std::erase(owner->second.remotes, remote);
    }
    auto& list = it->second.remotes;
    if (list.size() >= kMaxRoutesPerEndpoint) {
      // The oldest learned route makes room; each agent caps its own pairs,
      // so this only trims what a long life accumulates.
      auto old = list.front();
      auto o = by_remote.find(old);
      if (o != by_remote.end() && o->second.id == id) by_remote.erase(o);
      list.erase(list.begin());
    }
    by_remote[remote] = RemoteRoute{id, confirmed};
    list.push_back(remote);
    route_gen.fetch_add(1, std::memory_order_release);
  }

  void route_txn_locked(std::uint64_t id, const stun::TransactionId& txid) {
    auto now = std::chrono::steady_clock::now();
    while (!txn_order.empty() && (txn_order.front().second <= now || txn_order.size() >= kMaxTxnRoutes)) {
      auto f = by_txn.find(txn_order.front().first);
      if (f != by_txn.end() && f->second.expires == txn_order.front().second) by_txn.erase(f);
      txn_order.pop_front();
    }
    auto expires = now + kTxnRouteLife;
    by_txn[txid] = TxnRoute{id, expires};
    txn_order.emplace_back(txid, expires);
  }

  base::Result<void> send(std::span<const std::uint8_t> bytes, const base::SocketAddr& to) {
    if (conn_closed) {
      send_errors++;
      return std::unexpected(base::Error("udp mux closed"));
    }
    if (SendBatch::active()) {
      SendBatch::add(*this, bytes, to);
      return {};
    }
    auto r = conn->send_to(bytes, to);
    if (!r) {
      send_errors++;
      return std::unexpected(r.error());
    }
    sent++;
    return {};
  }

  std::shared_ptr<BatchTarget> keep_alive() override { return shared_from_this(); }

  // A batch's datagrams: failures are only counted, as the senders were
  // told of success when they handed them over.
  void send_batched(std::span<const OutDatagram> datagrams) override {
    if (conn_closed) {
      send_errors += datagrams.size();
      return;
    }
    const std::size_t n = conn->send_many(datagrams);
    sent += n;
    send_errors += datagrams.size() - n;
  }

  // Routes what the endpoint sends, then sends it. `owned` tells whether
  // the endpoint holds the route to `to` afterwards, as of generation `gen`.
  base::Result<void> endpoint_send(std::uint64_t id, std::span<const std::uint8_t> bytes,
                                   const base::SocketAddr& to, bool& owned, std::uint64_t& gen) {
    {
      std::lock_guard lock(mu);
      if (stun::peek_class(bytes) == stun::Class::Request) route_txn_locked(id, *stun::peek_transaction_id(bytes));
      route_remote_locked(id, to, false);
      auto f = by_remote.find(to);
      owned = f != by_remote.end() && f->second.id == id;
      gen = route_gen.load(std::memory_order_relaxed);
    }
    return send(bytes, to);
  }

  // ---- receive loop (strand) ----

  std::optional<std::uint64_t> route_locked(std::span<const std::uint8_t> bytes, const base::SocketAddr& from) {
    if (auto cls = stun::peek_class(bytes)) {
      if (*cls == stun::Class::Request || *cls == stun::Class::Indication) {
        if (auto user = stun::peek_username(bytes)) {
          auto ufrag = user->substr(0, user->find(':'));
          auto f = by_ufrag.find(ufrag);
          if (f != by_ufrag.end()) {
            route_remote_locked(f->second, from, false);
            return f->second;
          }
        }
      } else {
        auto f = by_txn.find(*stun::peek_transaction_id(bytes));
        if (f != by_txn.end() && f->second.expires > std::chrono::steady_clock::now()) return f->second.id;
      }
    }
    auto f = by_remote.find(from);
    if (f != by_remote.end()) return f->second.id;
    return std::nullopt;
  }

  // Datagrams of one run, all from `from`: STUN is routed one by one (its
  // contents choose the sink), anything else by the sender, once.
  void dispatch_run(std::span<const std::span<const std::uint8_t>> datagrams, const base::SocketAddr& from) {
    const bool stun_among = std::any_of(datagrams.begin(), datagrams.end(),
                                        [](const auto& d) { return stun::peek_class(d).has_value(); });
    if (datagrams.size() == 1 || stun_among) {
      for (const auto& d : datagrams) dispatch(d, from);
      return;
    }
    if (auto sink = sink_for(datagrams.front(), from, datagrams.size())) sink->on_datagrams(datagrams, from, local);
  }

  void dispatch(std::span<const std::uint8_t> bytes, const base::SocketAddr& from) {
    if (auto sink = sink_for(bytes, from, 1)) sink->on_datagram(bytes, from, local);
  }

  // The sink `count` datagrams like `bytes` from `from` go to, counted as
  // received and dispatched; none (counted as dropped) when they belong to
  // nobody.
  std::shared_ptr<MuxSink> sink_for(std::span<const std::uint8_t> bytes, const base::SocketAddr& from,
                                    std::size_t count) {
    received += count;
    std::shared_ptr<MuxSink> sink;
    {
      std::lock_guard lock(mu);
      if (auto id = route_locked(bytes, from)) {
        auto it = sinks.find(*id);
        if (it != sinks.end()) {
          sink = it->second.sink.lock();
          if (!sink) remove_sink_locked(*id);
        }
      }
    }
    if (!sink) {
      auto total = dropped += count;
      if (base::DropCounter::warn_due(total)) {
        if (count == 1) {
          TLOG_DEBUG(kLog, "mux {} dropped a datagram from {} that belongs to nobody (total={})", local, from, total);
        } else {
          TLOG_DEBUG(kLog, "mux {} dropped {} datagrams from {} that belong to nobody (total={})", local, count, from,
                     total);
        }
      }
      return nullptr;
    }
    dispatched += count;
    return sink;
  }

  void stop() {
    if (stopping.exchange(true)) return;
    asio::post(strand, [self = shared_from_this()] { self->cancel.emit(asio::cancellation_type::terminal); });
  }

  void close_conn() {
    if (conn_closed.exchange(true)) return;
    // Sends racing with this see conn_closed first in all but a narrow
    // window, which the connection's own close handles.
    (void)conn->close();
  }
};

namespace {

asio::awaitable<void> receive_loop(std::shared_ptr<MuxCore> core) {
  std::vector<std::uint8_t> buf(kReceiveBuffer);
  std::vector<std::span<const std::uint8_t>> run;
  int errors = 0;
  try {
    while (!core->stopping) {
      std::span<std::uint8_t> view(buf);
      auto r = co_await core->conn->receive_from(view);
      if (core->stopping) break;
      if (!r) {
        auto total = ++core->receive_errors;
        if (base::DropCounter::warn_due(total))
          TLOG_WARN(kLog, "mux {} receive error: {} (total={})", core->local, r.error(), total);
        if (++errors >= kMaxConsecutiveErrors) {
          TLOG_ERROR(kLog, "mux {} stops receiving after {} errors in a row", core->local, errors);
          break;
        }
        asio::steady_timer pause(core->strand, std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      errors = 0;
      // The rest of a run the kernel delivered at once is gathered behind
      // the first datagram and handed to its sink together. Runs are cut
      // at one size (the last may be shorter), so each fits while there is
      // room for the first.
      std::size_t used = std::min(r->size, buf.size());
      run.clear();
      run.emplace_back(buf.data(), used);
      while (run.size() < kRunMax && buf.size() - used >= run.front().size()) {
        auto more = core->conn->next_in_run(std::span<std::uint8_t>(buf.data() + used, buf.size() - used));
        if (!more) break;
        const std::size_t n = std::min(more->size, buf.size() - used);
        if (more->from != r->from) {
          // Never within one run; handed on alone all the same.
          core->dispatch_run(run, r->from);
          run.clear();
          core->dispatch(std::span<const std::uint8_t>(buf.data() + used, n), more->from);
          break;
        }
        run.emplace_back(buf.data() + used, n);
        used += n;
      }
      if (!run.empty()) core->dispatch_run(run, r->from);
    }
  } catch (const std::exception& e) {
    if (!core->stopping) TLOG_WARN(kLog, "mux {} receive loop ended: {}", core->local, e.what());
  }
  if (core->stopping) core->close_conn();
  core->done_tx.send(true);
}

}  // namespace

Endpoint::Endpoint(std::shared_ptr<MuxCore> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
Endpoint::~Endpoint() { core_->remove_sink(id_); }
void Endpoint::add_ufrag(std::string_view ufrag) { core_->add_ufrag(id_, ufrag); }
void Endpoint::remove_ufrag(std::string_view ufrag) { core_->remove_ufrag(id_, ufrag); }
void Endpoint::add_remote(const base::SocketAddr& remote) {
  std::lock_guard lock(core_->mu);
  core_->route_remote_locked(id_, remote, true);
}
base::Result<void> Endpoint::send_to(std::span<const std::uint8_t> bytes, const base::SocketAddr& to) {
  // Media goes to one address for the whole call: once this endpoint holds
  // the route to it, and no route has changed since, there is nothing to
  // learn and the mux's lock (which every viewer's sends share) is skipped.
  // STUN requests always go through, for their transaction routes.
  if (stun::peek_class(bytes) != stun::Class::Request) {
    bool hit;
    {
      std::lock_guard lock(routed_mu_);
      hit = routed_ && *routed_ == to && routed_gen_ == core_->route_gen.load(std::memory_order_acquire);
    }
    if (hit) return core_->send(bytes, to);
  }
  bool owned = false;
  std::uint64_t gen = 0;
  auto r = core_->endpoint_send(id_, bytes, to, owned, gen);
  std::lock_guard lock(routed_mu_);
  if (owned) {
    routed_ = to;
    routed_gen_ = gen;
  } else {
    routed_.reset();
  }
  return r;
}

base::Result<std::shared_ptr<UdpMux>> UdpMux::create(asio::any_io_executor ex, std::unique_ptr<DatagramConn> conn) {
  auto local = conn->local_addr();
  if (!local) return std::unexpected(std::move(local.error()).context("udp mux local address"));
  auto core = std::make_shared<MuxCore>(ex, std::move(conn), *local);
  // The completion handler keeps the core, and with it the cancellation
  // signal, alive until the coroutine machinery has let go of its slot: the
  // loop's own reference goes with its frame, before that.
  asio::co_spawn(core->strand, receive_loop(core),
                 asio::bind_cancellation_slot(core->cancel.slot(), [core](std::exception_ptr) {}));
  TLOG_DEBUG(kLog, "udp mux on {}", *local);
  return std::shared_ptr<UdpMux>(new UdpMux(std::move(core)));
}

UdpMux::UdpMux(std::shared_ptr<MuxCore> core) : core_(std::move(core)) {}

UdpMux::~UdpMux() { core_->stop(); }

std::unique_ptr<Endpoint> UdpMux::open(std::shared_ptr<MuxSink> sink) {
  auto id = core_->add_sink(std::move(sink));
  return std::unique_ptr<Endpoint>(new Endpoint(core_, id));
}

const base::SocketAddr& UdpMux::local_addr() const { return core_->local; }

std::vector<ice::HostBase> UdpMux::host_bases(const NetworkFilter& filter) const {
  return mux::host_bases(core_->local, filter, list_interfaces());
}

std::vector<ice::HostBase> UdpMux::host_bases(const NetworkFilter& filter,
                                              const std::vector<Interface>& interfaces) const {
  return mux::host_bases(core_->local, filter, interfaces);
}

base::Result<void> UdpMux::send_to(std::span<const std::uint8_t> bytes, const base::SocketAddr& to) {
  return core_->send(bytes, to);
}

MuxStats UdpMux::stats() const {
  MuxStats s;
  s.received = core_->received;
  s.dispatched = core_->dispatched;
  s.dropped = core_->dropped;
  s.sent = core_->sent;
  s.send_errors = core_->send_errors;
  s.receive_errors = core_->receive_errors;
  return s;
}

asio::awaitable<void> UdpMux::close() {
  auto core = core_;
  core->stop();
  auto rx = core->done_rx;
  while (!*rx.borrow()) {
    if (!co_await rx.changed()) break;
  }
  core->close_conn();
}

bool UdpMux::closed() const { return core_->stopping; }

}  // namespace tavro::webrtc::mux
