/*
 * Fans outgoing RTP packets out to the bound senders and hands received ones to the application.
 * Samples are packetised first and then take the same path as whole packets, through the list of
 * bindings. That list is replaced rather than edited by bind and unbind, so a write takes the
 * pointer under the lock and sends without holding it. Received packets come from a queue, and a
 * closed queue ends each form of read with the same error.
 */
#include "webrtc/media/track.h"

#include <cmath>

#include "base/select.h"

namespace tavro::webrtc::media {

namespace {

MediaKind kind_of(const RtpCodecCapability& c) {
  std::string_view m = c.mime_type;
  // The length of "audio/" is the least a type needs to count as audio, and only the first letter
  // is compared, in either case: "audio/opus" gives Audio, "video/H264" or an empty string Video.
  return m.size() >= 6 && (m[0] == 'a' || m[0] == 'A') ? MediaKind::Audio : MediaKind::Video;
}

Error ended() { return Error("track ended"); }

}  // namespace

TrackLocalStaticRtp::TrackLocalStaticRtp(RtpCodecCapability codec, std::string id, std::string stream_id)
    : codec_(std::move(codec)), id_(std::move(id)), stream_id_(std::move(stream_id)), kind_(kind_of(codec_)) {}

Result<RtpCodecParameters> TrackLocalStaticRtp::bind(const TrackLocalContext& ctx) {
  const RtpCodecParameters* c = find_codec(codec_, ctx.codecs);
  if (!c) return std::unexpected(Error::msg("no negotiated codec fits {}", codec_.mime_type));
  std::lock_guard lock(mu_);
  // A write in progress may still be walking the old list, so the change is made in a copy that
  // then takes its place.
  auto next = std::make_shared<Bindings>(*bindings_);
  // Binding again under the same id replaces the earlier entry; otherwise that sender would get
  // each packet twice.
  std::erase_if(*next, [&](const Binding& b) { return b.id == ctx.id; });
  next->push_back({ctx.id, ctx.ssrc, c->payload_type, ctx.writer});
  bindings_ = std::move(next);
  return *c;
}

void TrackLocalStaticRtp::unbind(const TrackLocalContext& ctx) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Bindings>(*bindings_);
  std::erase_if(*next, [&](const Binding& b) { return b.id == ctx.id; });
  bindings_ = std::move(next);
}

std::size_t TrackLocalStaticRtp::binding_count() const {
  std::lock_guard lock(mu_);
  return bindings_->size();
}

Result<void> TrackLocalStaticRtp::write_rtp(const rtp::Packet& packet) {
  // write_packets overwrites the SSRC and payload type, so the caller's const packet is copied
  // first.
  rtp::Packet p = packet;
  return write_packets({&p, 1});
}

Result<void> TrackLocalStaticRtp::write_packets(std::span<rtp::Packet> packets) {
  std::shared_ptr<const Bindings> bindings;
  {
    std::lock_guard lock(mu_);
    bindings = bindings_;
  }
  std::optional<Error> err;
  for (auto& p : packets) {
    std::optional<Error> first_error;
    std::size_t failed = 0;
    for (const auto& b : *bindings) {
      p.header.ssrc = b.ssrc;
      p.header.payload_type = b.payload_type;
      // A failing binding does not keep the packet from the ones after it.
      if (auto r = b.writer->write_rtp(p); !r) {
        ++failed;
        if (!first_error) first_error = std::move(r.error());
      }
    }
    // With two bindings and one failure the packet counts as sent. With no bindings failed is 0,
    // which must not pass for "all failed". Later packets are still tried, and the error returned
    // belongs to the first packet that no binding took.
    if (failed && failed == bindings->size() && !err) err = std::move(first_error);
  }
  if (err) return std::unexpected(std::move(*err));
  return {};
}

TrackLocalStaticSample::TrackLocalStaticSample(RtpCodecCapability codec, std::string id, std::string stream_id)
    : rtp_(std::move(codec), std::move(id), std::move(stream_id)) {}

Result<RtpCodecParameters> TrackLocalStaticSample::bind(const TrackLocalContext& ctx) {
  auto c = rtp_.bind(ctx);
  if (!c) return c;
  std::lock_guard lock(mu_);
  // Made by the first bind that gets this far and kept through unbind, so later bindings share its
  // sequence numbers and timestamps. The SSRC given here is only a start: write_packets sets each
  // binding's own.
  if (!packetizer_) {
    auto payloader = codec::payloader_for(c->capability.mime_type);
    if (!payloader) {
      // Undoes the binding made above, so a failed bind leaves no sender attached.
      rtp_.unbind(ctx);
      return std::unexpected(Error::msg("no payloader for {}", c->capability.mime_type));
    }
    packetizer_ = std::make_unique<codec::Packetizer>(codec::kOutboundMtu, c->payload_type, ctx.ssrc, std::move(payloader),
                                                      codec::new_random_sequencer(),
                                                      c->capability.clock_rate ? c->capability.clock_rate : 90000);
  }
  return c;
}

void TrackLocalStaticSample::unbind(const TrackLocalContext& ctx) { rtp_.unbind(ctx); }

Result<void> TrackLocalStaticSample::write_sample(const Sample& sample) {
  std::vector<rtp::Packet> packets;
  {
    // Not held while writing: a write may wait for the connection's lock,
    // and binding (under that lock) takes this one.
    std::lock_guard lock(mu_);
    if (!packetizer_) return {};
    // Duration in clock ticks, fraction cut off: 20 ms at 48000 Hz is 960.
    auto samples = std::uint32_t(std::chrono::duration<double>(sample.duration).count() * packetizer_->clock_rate());
    // Must come before packetize, so that the gap lands ahead of this sample: two dropped packets
    // of 960 ticks skip 1920.
    if (sample.prev_dropped_packets > 0) packetizer_->skip_samples(samples * sample.prev_dropped_packets);
    packets = packetizer_->packetize(sample.data, samples);
  }
  return rtp_.write_packets(packets);
}

TrackRemote::TrackRemote(std::string id, std::string stream_id, MediaKind kind, std::uint32_t ssrc,
                         base::Receiver<rtp::Packet> packets)
    : id_(std::move(id)), stream_id_(std::move(stream_id)), kind_(kind), ssrc_(ssrc), rx_(std::move(packets)) {}

std::uint32_t TrackRemote::ssrc() const {
  std::lock_guard lock(mu_);
  return ssrc_;
}
std::uint8_t TrackRemote::payload_type() const {
  std::lock_guard lock(mu_);
  return codec_.payload_type;
}
RtpCodecParameters TrackRemote::codec() const {
  std::lock_guard lock(mu_);
  return codec_;
}
void TrackRemote::set_codec(const RtpCodecParameters& codec) {
  std::lock_guard lock(mu_);
  codec_ = codec;
}
void TrackRemote::set_ssrc(std::uint32_t ssrc) {
  std::lock_guard lock(mu_);
  ssrc_ = ssrc;
}

asio::awaitable<Result<rtp::Packet>> TrackRemote::read_rtp() {
  auto p = co_await rx_.pop();
  if (!p) co_return std::unexpected(ended());
  co_return std::move(*p);
}

asio::awaitable<Result<std::optional<rtp::Packet>>> TrackRemote::read_rtp_for(std::chrono::milliseconds timeout) {
  auto r = co_await base::select(0, rx_, base::Deadline(std::chrono::steady_clock::now() + timeout));
  // Alternative 1 is the deadline: a timeout is a success without a packet, while a closed queue
  // is the error below.
  if (r.index() == 1) co_return std::optional<rtp::Packet>{};
  auto& p = std::get<0>(r);
  if (!p) co_return std::unexpected(ended());
  co_return std::optional<rtp::Packet>(std::move(*p));
}

Result<std::optional<rtp::Packet>> TrackRemote::try_read_rtp() {
  auto p = rx_.try_pop();
  if (p) return std::optional<rtp::Packet>(std::move(*p));
  // try_pop fails both for an empty and for a closed queue; only the closed one is an error to the
  // caller.
  if (p.error() == base::PopError::Closed) return std::unexpected(ended());
  return std::optional<rtp::Packet>{};
}

Result<rtp::Packet> TrackRemote::read_rtp_blocking() {
  auto p = rx_.pop_blocking();
  if (!p) return std::unexpected(ended());
  return std::move(*p);
}

}  // namespace tavro::webrtc::media
