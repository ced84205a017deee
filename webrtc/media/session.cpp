/*
 * Runs the media of one peer connection between the tracks and the RTP transport. Outgoing packets
 * go from a track through its sender to send_rtp, which shows them to the interceptor chain and
 * counts them; incoming datagrams are matched to a receiver by SSRC and queued for its track. RTCP
 * feeds the chain and the statistics, then goes to the readers of the streams it addresses. The
 * owner drives the timers through poll_timeout and handle_timeout. One mutex guards the chain, the
 * stream lists and the counters, and packets are handed to the transport after it is released.
 */
#include "webrtc/media/session.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "webrtc/interceptor/nack.h"

namespace tavro::webrtc::media {

namespace {

constexpr const char* kLog = "tavro::webrtc::media";
// Counts compound packets, since each queue entry is a whole vector of RTCP packets.
constexpr std::size_t kRtcpQueue = 64;
constexpr std::size_t kVideoPacketQueue = 1024;
constexpr std::size_t kAudioPacketQueue = 256;

Error closed_error() { return Error("peer connection closed"); }

// Zero is kept out because create and add_sender read an SSRC of 0 as not chosen yet.
std::uint32_t nonzero_random() {
  std::uint32_t v;
  do v = codec::random_u32();
  while (v == 0);
  return v;
}

}  // namespace

// ---- RtpSender ----

RtpSender::RtpSender(std::shared_ptr<TrackLocal> track, std::uint32_t ssrc, std::weak_ptr<RtpSession> session)
    : track_(std::move(track)), kind_(track_->kind()), ssrc_(ssrc), session_(std::move(session)) {
  // The session keeps the sending end and read_rtcp the receiving one. Resetting rtcp_tx_ is how
  // the session ends a reader's loop.
  auto [tx, rx] = base::bounded<std::vector<rtcp::Packet>>(kRtcpQueue);
  rtcp_tx_ = std::move(tx);
  rtcp_rx_ = std::move(rx);
  stats_.ssrc = ssrc;
  stats_.kind = kind_;
  stats_.mime_type = track_->codec().mime_type;
}

std::optional<RtpCodecParameters> RtpSender::codec() const {
  std::lock_guard lock(codec_mu_);
  return codec_;
}

asio::awaitable<Result<std::vector<rtcp::Packet>>> RtpSender::read_rtcp() {
  auto v = co_await rtcp_rx_.pop();
  if (!v) co_return std::unexpected(Error("rtp sender stopped"));
  co_return std::move(*v);
}

// Three outcomes: a compound, an empty optional when nothing is waiting, and an error once the
// queue is closed. A polling caller must tell the last two apart or it will poll forever.
Result<std::optional<std::vector<rtcp::Packet>>> RtpSender::try_read_rtcp() {
  auto v = rtcp_rx_.try_pop();
  if (v) return std::optional<std::vector<rtcp::Packet>>(std::move(*v));
  if (v.error() == base::PopError::Closed) return std::unexpected(Error("rtp sender stopped"));
  return std::optional<std::vector<rtcp::Packet>>{};
}

Result<void> RtpSender::write_rtp(const rtp::Packet& packet) {
  // The sender holds the session weakly, so a track that keeps its sender does not keep the
  // connection alive; once the session is gone, writing reports it as closed.
  auto session = session_.lock();
  if (!session) return std::unexpected(closed_error());
  return session->send_rtp(*this, packet);
}

// ---- RtpReceiver ----

RtpReceiver::RtpReceiver(ReceiverParams p) : params_(std::move(p)) {
  auto [tx, rx] =
      base::bounded<rtp::Packet>(params_.kind == MediaKind::Video ? kVideoPacketQueue : kAudioPacketQueue);
  packets_tx_ = std::move(tx);
  // The track owns the receiving end of the packet queue and the receiver keeps the sending end.
  // An SSRC of 0 stands for one not known until handle_rtp assigns the first matching packet's
  // SSRC.
  track_ = std::make_shared<TrackRemote>(params_.track_id, params_.stream_id, params_.kind, params_.ssrc.value_or(0),
                                         std::move(rx));
  auto [rtx, rrx] = base::bounded<std::vector<rtcp::Packet>>(kRtcpQueue);
  rtcp_tx_ = std::move(rtx);
  rtcp_rx_ = std::move(rrx);
  stats_.kind = params_.kind;
}

asio::awaitable<Result<std::vector<rtcp::Packet>>> RtpReceiver::read_rtcp() {
  auto v = co_await rtcp_rx_.pop();
  if (!v) co_return std::unexpected(Error("rtp receiver stopped"));
  co_return std::move(*v);
}

// ---- RtpSession ----

Result<std::shared_ptr<RtpSession>> RtpSession::create(std::shared_ptr<RtpTransport> transport,
                                                       const interceptor::Registry& registry, Options options) {
  // Chosen before the chain is built, because the interceptors receive this SSRC through the build
  // context.
  if (options.rtcp_ssrc == 0) options.rtcp_ssrc = nonzero_random();
  auto chain = registry.build(interceptor::BuildContext{options.rtcp_ssrc, options.wall_clock});
  if (!chain) return std::unexpected(chain.error());
  // Shared ownership is required: add_sender hands out weak_from_this, which would be empty for a
  // session not owned by a shared_ptr.
  return std::shared_ptr<RtpSession>(new RtpSession(std::move(transport), std::move(*chain), std::move(options)));
}

RtpSession::RtpSession(std::shared_ptr<RtpTransport> transport, std::unique_ptr<interceptor::Chain> chain, Options o)
    : transport_(std::move(transport)), options_(std::move(o)), chain_(std::move(chain)) {}

RtpSession::~RtpSession() { close(); }

interceptor::StreamInfo RtpSession::stream_info(std::uint32_t ssrc, const RtpCodecParameters& c,
                                                const std::vector<RtpHeaderExtensionParameters>& exts) const {
  interceptor::StreamInfo s;
  s.ssrc = ssrc;
  s.payload_type = c.payload_type;
  s.mime_type = c.capability.mime_type;
  s.clock_rate = c.capability.clock_rate;
  s.channels = c.capability.channels;
  s.rtcp_feedback = c.capability.rtcp_feedback;
  for (const auto& e : exts) s.header_extensions.push_back({e.uri, e.id});
  return s;
}

std::shared_ptr<RtpSender> RtpSession::add_sender(std::shared_ptr<TrackLocal> track, std::uint32_t ssrc) {
  std::lock_guard lock(mu_);
  // The requested SSRC is kept if it is nonzero and no sender has it; otherwise random ones are
  // drawn until one is free. The lock is held from this check to the insertion, so two callers
  // cannot get the same SSRC.
  auto taken = [&](std::uint32_t v) {
    return std::any_of(senders_.begin(), senders_.end(), [&](const auto& s) { return s->ssrc_ == v; });
  };
  while (ssrc == 0 || taken(ssrc)) ssrc = nonzero_random();
  auto sender = std::make_shared<RtpSender>(std::move(track), ssrc, weak_from_this());
  // A sender added after close is still returned, but its RTCP queue is closed at once so a reader
  // does not wait forever.
  if (closed_) sender->rtcp_tx_.reset();
  senders_.push_back(sender);
  return sender;
}

std::shared_ptr<RtpSender> RtpSession::sender(std::uint32_t ssrc) const {
  std::lock_guard lock(mu_);
  for (const auto& s : senders_)
    if (s->ssrc_ == ssrc) return s;
  return nullptr;
}

// Works in three steps: detach the old binding under the lock, let the track choose a codec with
// the lock released, then lock again to publish the result. If the track refuses, the sender stays
// unbound, since the old binding is already gone.
Result<RtpCodecParameters> RtpSession::bind_sender(const std::shared_ptr<RtpSender>& sender,
                                                   std::vector<RtpCodecParameters> codecs,
                                                   std::vector<RtpHeaderExtensionParameters> header_extensions) {
  std::optional<TrackLocalContext> old;
  TrackLocalContext ctx;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(closed_error());
    if (std::find(senders_.begin(), senders_.end(), sender) == senders_.end())
      return std::unexpected(Error("rtp sender not of this connection"));
    if (sender->binding_) {
      old = std::move(sender->binding_);
      sender->binding_.reset();
      chain_->unbind_local_stream(sender->ssrc_);
    }
    // The running number makes each binding's id differ even when the same sender is bound again,
    // for example 1234-0 and then 1234-1.
    ctx = TrackLocalContext{fmt::format("{}-{}", sender->ssrc_, next_binding_++), std::move(codecs),
                            std::move(header_extensions), sender->ssrc_, sender};
  }
  // Tracks take their own locks: never call them with ours held.
  if (old) sender->track_->unbind(*old);
  auto codec = sender->track_->bind(ctx);
  if (!codec) return codec;
  std::lock_guard lock(mu_);
  // The session may have closed while the track was binding. close saw no stored binding and could
  // not undo this one, so it is undone here.
  if (closed_) {
    sender->track_->unbind(ctx);
    return std::unexpected(closed_error());
  }
  {
    // codec() takes only codec_mu_, so it can be called without the session's lock. The order here
    // is mu_ and then codec_mu_; taking them the other way round elsewhere could deadlock.
    std::lock_guard c(sender->codec_mu_);
    sender->codec_ = *codec;
  }
  sender->stats_.payload_type = codec->payload_type;
  sender->stats_.mime_type = codec->capability.mime_type;
  chain_->bind_local_stream(stream_info(sender->ssrc_, *codec, ctx.header_extensions));
  // Storing the binding is what opens the sender: until then send_rtp drops its packets and
  // reports success. The chain learns of the stream under the same lock, so it sees no packet of
  // an unbound stream.
  sender->binding_ = std::move(ctx);
  return codec;
}

void RtpSession::remove_sender(const std::shared_ptr<RtpSender>& sender) {
  std::optional<TrackLocalContext> binding;
  {
    std::lock_guard lock(mu_);
    auto it = std::find(senders_.begin(), senders_.end(), sender);
    if (it == senders_.end()) return;
    binding = std::move(sender->binding_);
    // Moving out of an optional leaves it engaged, so the reset is needed for send_rtp to see the
    // sender as unbound.
    sender->binding_.reset();
    sender->rtcp_tx_.reset();
    chain_->unbind_local_stream(sender->ssrc_);
    senders_.erase(it);
  }
  if (binding) sender->track_->unbind(*binding);
}

std::shared_ptr<RtpReceiver> RtpSession::add_receiver(ReceiverParams params) {
  auto r = std::make_shared<RtpReceiver>(std::move(params));
  std::lock_guard lock(mu_);
  // After close the receiver is returned with both queues closed and is not listed, so its readers
  // end instead of waiting.
  if (closed_) {
    r->packets_tx_.reset();
    r->rtcp_tx_.reset();
    return r;
  }
  // A receiver without a declared SSRC is only listed; handle_rtp adds it to by_ssrc_ when it
  // takes its first packet.
  if (r->params_.ssrc) {
    r->ssrc_ = r->params_.ssrc;
    by_ssrc_[*r->ssrc_] = r;
  }
  receivers_.push_back(r);
  return r;
}

void RtpSession::remove_receiver(const std::shared_ptr<RtpReceiver>& r) {
  std::lock_guard lock(mu_);
  auto it = std::find(receivers_.begin(), receivers_.end(), r);
  if (it == receivers_.end()) return;
  if (r->ssrc_) {
    by_ssrc_.erase(*r->ssrc_);
    // The chain hears of a remote stream only when it is announced, so only then is there
    // something to unbind.
    if (r->announced_) chain_->unbind_remote_stream(*r->ssrc_);
  }
  r->packets_tx_.reset();
  r->rtcp_tx_.reset();
  receivers_.erase(it);
}

void RtpSession::on_track(TrackHandler handler) {
  std::lock_guard lock(mu_);
  on_track_ = std::move(handler);
}

Result<void> RtpSession::send_rtp(RtpSender& sender, const rtp::Packet& packet) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(closed_error());
    // An unbound sender is not an error: a track may go on writing during renegotiation, and its
    // packets are dropped without being counted.
    if (!sender.binding_) return {};
    chain_->on_send_rtp(options_.clock(), packet);
    auto& st = sender.stats_;
    ++st.packets_sent;
    st.bytes_sent += packet.payload.size();
    st.header_bytes_sent += packet.header.marshal_size();
  }
  return transport_->send_rtp(packet);
}

void RtpSession::handle_rtp(Instant now, const base::Bytes& datagram) {
  auto parsed = rtp::Packet::parse(datagram);
  TrackHandler handler;
  std::shared_ptr<RtpReceiver> announce;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!parsed) {
      ++malformed_rtp_;
      return;
    }
    rtp::Packet& p = *parsed;
    const std::uint32_t ssrc = p.header.ssrc;
    std::shared_ptr<RtpReceiver> r;
    if (auto it = by_ssrc_.find(ssrc); it != by_ssrc_.end()) {
      r = it->second;
    } else {
      // An SSRC the remote description did not name: the first receiver
      // still without one whose codecs include the payload type takes it.
      for (auto& cand : receivers_) {
        // Receivers that already have an SSRC are skipped, so with several of a kind each new SSRC
        // goes to the next free one in the order they were added.
        if (cand->ssrc_) continue;
        if (std::any_of(cand->params_.codecs.begin(), cand->params_.codecs.end(),
                        [&](const auto& c) { return c.payload_type == p.header.payload_type; })) {
          r = cand;
          r->ssrc_ = ssrc;
          r->track_->set_ssrc(ssrc);
          by_ssrc_[ssrc] = r;
          break;
        }
      }
    }
    if (!r) {
      ++unknown_ssrc_;
      return;
    }
    const auto& codecs = r->params_.codecs;
    auto c = std::find_if(codecs.begin(), codecs.end(), [&](const auto& x) { return x.payload_type == p.header.payload_type; });
    // A payload type that was not negotiated for this receiver is counted as malformed and goes no
    // further.
    if (c == codecs.end()) {
      ++malformed_rtp_;
      return;
    }
    // Runs for the first packet and again whenever the payload type changes, so the track's codec
    // is up to date before the packet is queued. The inner block runs once per receiver.
    if (!r->announced_ || r->stats_.payload_type != c->payload_type) {
      r->track_->set_codec(*c);
      r->stats_.payload_type = c->payload_type;
      r->stats_.mime_type = c->capability.mime_type;
      if (!r->announced_) {
        r->announced_ = true;
        r->stats_.ssrc = ssrc;
        r->reception_ = interceptor::ReceptionStats(c->capability.clock_rate);
        chain_->bind_remote_stream(stream_info(ssrc, *c, r->params_.header_extensions));
        // The handler is copied now and called after the lock is released. A receiver is announced
        // once, so a handler installed after its first packet is not told about it.
        handler = on_track_;
        announce = r;
      }
    }
    chain_->on_receive_rtp(now, p, datagram.size());
    // Bytes are added only if the reception statistics counted the packet, which keeps byte and
    // packet totals about the same packets. In a datagram of 1200 bytes with 1100 of payload and
    // 80 of padding, 20 are header bytes.
    std::uint64_t before = r->reception_.packets_received();
    r->reception_.on_packet(now, p.header);
    if (r->reception_.packets_received() != before) {
      r->stats_.bytes_received += p.payload.size();
      r->stats_.header_bytes_received += datagram.size() - p.payload.size() - p.padding_size;
    }
    // A reader that falls behind loses the newest packets, which are counted as discarded, rather
    // than holding up the network side.
    if (r->packets_tx_.try_push(p) != base::PushStatus::Ok) ++r->stats_.packets_discarded;
  }
  // Called without the lock, so the handler may use the session. The first packet is already in
  // the track's queue by now.
  if (handler && announce) handler(announce->track_, announce);
}

void RtpSession::handle_rtcp(Instant now, const base::Bytes& datagram, RtpTransport& out) {
  auto parsed = rtcp::parse_compound(datagram.span());
  interceptor::Actions actions;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!parsed) {
      ++malformed_rtcp_;
      TLOG_DEBUG(kLog, "dropped malformed RTCP: {}", parsed.error());
      return;
    }
    const auto& pkts = *parsed;
    chain_->on_receive_rtcp(now, pkts, actions);

    // Gathers the SSRCs of the whole compound. A compound with a report about 111 and a NACK for
    // 222 is delivered complete to both senders.
    std::set<std::uint32_t> dest;
    for (const auto& p : pkts)
      for (auto s : rtcp::destination_ssrcs(p)) dest.insert(s);

    // Uses the wall clock that was also handed to the chain when it was built, so round trips are
    // measured on the clock its interceptors were given.
    const std::uint32_t now_ntp = interceptor::ntp_middle(interceptor::ntp_time(options_.wall_clock.at(now)));
    for (auto& s : senders_) {
      auto& st = s->stats_;
      auto on_report = [&](const rtcp::ReceptionReport& r) {
        if (r.ssrc != s->ssrc_) return;
        st.remote_report = r;
        // When no round trip can be computed from the report, the last known value stays.
        if (auto rtt = interceptor::round_trip_time(r, now_ntp))
          st.round_trip_time = std::chrono::duration<double>(*rtt).count();
      };
      for (const auto& p : pkts) {
        if (auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
          for (const auto& r : rr->reports) on_report(r);
        } else if (auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
          for (const auto& r : sr->reports) on_report(r);
        } else if (auto* n = std::get_if<rtcp::TransportLayerNack>(&p)) {
          if (n->media_ssrc == s->ssrc_) ++st.nack_count;
        } else if (auto* pli = std::get_if<rtcp::PictureLossIndication>(&p)) {
          if (pli->media_ssrc == s->ssrc_) ++st.pli_count;
        } else if (auto* fir = std::get_if<rtcp::FullIntraRequest>(&p)) {
          for (const auto& e : fir->fir)
            if (e.ssrc == s->ssrc_) ++st.fir_count;
        } else if (auto* remb = std::get_if<rtcp::ReceiverEstimatedMaximumBitrate>(&p)) {
          if (std::find(remb->ssrcs.begin(), remb->ssrcs.end(), s->ssrc_) != remb->ssrcs.end())
            st.remb_bitrate = remb->bitrate;
        }
      }
      if (dest.count(s->ssrc_)) {
        // Several streams may be addressed by one compound, so each queue gets its own copy. A
        // full queue drops the compound, since RTCP handling must not wait for a reader.
        auto copy = pkts;
        if (s->rtcp_tx_.try_push(copy) == base::PushStatus::Full)
          TLOG_DEBUG(kLog, "rtcp of sender {} dropped: reader behind", s->ssrc_);
      }
    }
    for (auto& r : receivers_) {
      if (!r->ssrc_ || !dest.count(*r->ssrc_)) continue;
      for (const auto& p : pkts)
        if (auto* sr = std::get_if<rtcp::SenderReport>(&p); sr && sr->ssrc == *r->ssrc_)
          r->reception_.on_sender_report(now, sr->ntp_time);
      auto copy = pkts;
      (void)r->rtcp_tx_.try_push(copy);
    }
    for (const auto& c : actions.rtcp) count_feedback_sent(c);
    // Retransmissions produced by the chain are counted by SSRC here, because flush sends them
    // straight to the transport and send_rtp never sees them. They are counted even if sending
    // then fails.
    for (const auto& p : actions.rtp) {
      for (auto& s : senders_) {
        if (s->ssrc_ != p.header.ssrc) continue;
        ++s->stats_.retransmitted_packets_sent;
        s->stats_.retransmitted_bytes_sent += p.payload.size();
      }
    }
  }
  flush(actions, out);
}

// Counts the feedback this side sends about the streams it receives. The caller must hold mu_.
// NACK and PLI count once per packet, so a NACK naming five lost packets adds one; a FIR counts
// once for each matching entry.
void RtpSession::count_feedback_sent(std::span<const rtcp::Packet> compound) {
  for (const auto& p : compound) {
    for (auto& r : receivers_) {
      if (!r->ssrc_) continue;
      if (auto* n = std::get_if<rtcp::TransportLayerNack>(&p); n && n->media_ssrc == *r->ssrc_) ++r->stats_.nack_count;
      if (auto* pli = std::get_if<rtcp::PictureLossIndication>(&p); pli && pli->media_ssrc == *r->ssrc_)
        ++r->stats_.pli_count;
      if (auto* fir = std::get_if<rtcp::FullIntraRequest>(&p))
        for (const auto& e : fir->fir)
          if (e.ssrc == *r->ssrc_) ++r->stats_.fir_count;
    }
  }
}

// Must be called without mu_, as it goes out to the transport. A failed send is only logged and
// the remaining packets are still tried.
void RtpSession::flush(interceptor::Actions& actions, RtpTransport& out) {
  for (const auto& p : actions.rtp) {
    if (auto r = out.send_rtp(p); !r) TLOG_DEBUG(kLog, "retransmission not sent: {:#}", r.error());
  }
  for (const auto& c : actions.rtcp) {
    if (auto r = out.send_rtcp(c); !r) TLOG_DEBUG(kLog, "rtcp not sent: {:#}", r.error());
  }
}

Result<void> RtpSession::write_rtcp(std::span<const rtcp::Packet> compound) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(closed_error());
    // RTCP written by the application counts like the chain's own, and is counted before sending,
    // so a failed send is included.
    count_feedback_sent(compound);
  }
  return transport_->send_rtcp(compound);
}

std::optional<Instant> RtpSession::poll_timeout() const {
  std::lock_guard lock(mu_);
  // With no deadline to report, the owner has no reason to call handle_timeout again after close.
  if (closed_) return std::nullopt;
  return chain_->poll_timeout();
}

void RtpSession::handle_timeout(Instant now, RtpTransport& out) {
  interceptor::Actions actions;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    chain_->handle_timeout(now, actions);
    for (const auto& c : actions.rtcp) count_feedback_sent(c);
  }
  flush(actions, out);
}

RtpStats RtpSession::stats() const {
  std::lock_guard lock(mu_);
  RtpStats out;
  // The responder is absent when the registry was filled without NACK support; the budget figure
  // then keeps its default.
  auto* nack = chain_->find<interceptor::NackResponder>();
  for (const auto& s : senders_) {
    out.outbound.push_back(s->stats_);
    if (auto n = nack ? nack->stats(s->ssrc_) : std::nullopt)
      out.outbound.back().retransmissions_over_budget = n->over_budget;
  }
  for (const auto& r : receivers_) {
    // Before its first packet is accepted a receiver has no codec or reception statistics to
    // report, so it is left out.
    if (!r->announced_) continue;
    InboundRtpStats st = r->stats_;
    st.packets_received = r->reception_.packets_received();
    st.packets_lost = r->reception_.packets_lost();
    auto clock = r->track_->codec().capability.clock_rate;
    // Jitter is kept in RTP clock units and the division gives seconds: 900 units at 90000 Hz are
    // 0.01 s. A clock rate of 0 gives 0 and avoids a division by zero.
    st.jitter = clock ? r->reception_.jitter() / clock : 0;
    out.inbound.push_back(std::move(st));
  }
  out.malformed_rtp = malformed_rtp_;
  out.malformed_rtcp = malformed_rtcp_;
  out.unknown_ssrc = unknown_ssrc_;
  return out;
}

// May be called repeatedly, and the destructor calls it too; later calls return at once. Senders
// and receivers stay listed, so stats still works after closing.
void RtpSession::close() {
  std::vector<std::pair<std::shared_ptr<RtpSender>, TrackLocalContext>> unbind;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& s : senders_) {
      // The contexts are moved out under the lock so the tracks can be unbound after it is
      // released; a track that calls back into the session then finds it closed instead of
      // deadlocking.
      if (s->binding_) unbind.emplace_back(s, std::move(*s->binding_));
      s->binding_.reset();
      s->rtcp_tx_.reset();
    }
    for (auto& r : receivers_) {
      r->packets_tx_.reset();
      r->rtcp_tx_.reset();
    }
    on_track_ = nullptr;
  }
  for (auto& [s, ctx] : unbind) s->track_->unbind(ctx);
}

}  // namespace tavro::webrtc::media
