/*
 * Passes the stream, packet and timer events of a connection to its interceptors in order, and
 * builds that ordered list from factories. Interceptors append to one shared Actions, so the
 * output keeps the same order. A caller sleeps until poll_timeout() and then calls
 * handle_timeout(), which wakes just those that are due.
 */
#include "webrtc/interceptor/interceptor.h"

#include <algorithm>

namespace tavro::webrtc::interceptor {

bool StreamInfo::has_feedback(std::string_view type, std::string_view parameter) const {
  // Both parts must match, so has_feedback("nack") is false for a stream that lists only `nack
  // pli`.
  return std::any_of(rtcp_feedback.begin(), rtcp_feedback.end(),
                     [&](const RtcpFeedback& f) { return f.type == type && f.parameter == parameter; });
}

std::optional<std::uint8_t> StreamInfo::extension_id(std::string_view uri) const {
  for (const auto& e : header_extensions)
    if (e.uri == uri) return e.id;
  return std::nullopt;
}

std::uint64_t ntp_time(std::chrono::system_clock::time_point t) {
  constexpr std::uint64_t kUnixToNtp = 2'208'988'800ull;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::uint64_t secs = std::uint64_t(ns / 1'000'000'000) + kUnixToNtp;
  // The remainder is below 2^30, so the shift stays within 64 bits; half a second gives
  // 0x80000000.
  std::uint64_t frac = (std::uint64_t(ns % 1'000'000'000) << 32) / 1'000'000'000;
  return (secs << 32) | frac;
}

void Chain::bind_local_stream(const StreamInfo& s) {
  for (auto& i : items_) i->bind_local_stream(s);
}
void Chain::unbind_local_stream(std::uint32_t ssrc) {
  for (auto& i : items_) i->unbind_local_stream(ssrc);
}
void Chain::bind_remote_stream(const StreamInfo& s) {
  for (auto& i : items_) i->bind_remote_stream(s);
}
void Chain::unbind_remote_stream(std::uint32_t ssrc) {
  for (auto& i : items_) i->unbind_remote_stream(ssrc);
}
void Chain::on_send_rtp(Instant now, const rtp::Packet& p) {
  for (auto& i : items_) i->on_send_rtp(now, p);
}
void Chain::on_receive_rtp(Instant now, const rtp::Packet& p, std::size_t size) {
  for (auto& i : items_) i->on_receive_rtp(now, p, size);
}
void Chain::on_receive_rtcp(Instant now, std::span<const rtcp::Packet> pkts, Actions& out) {
  for (auto& i : items_) i->on_receive_rtcp(now, pkts, out);
}
std::optional<Instant> Chain::poll_timeout() const {
  std::optional<Instant> t;
  for (const auto& i : items_) {
    auto d = i->poll_timeout();
    if (d && (!t || *d < *t)) t = d;
  }
  return t;
}
void Chain::handle_timeout(Instant now, Actions& out) {
  for (auto& i : items_) {
    // Asked again for each one, because the caller knows just the earliest deadline.
    auto d = i->poll_timeout();
    if (d && *d <= now) i->handle_timeout(now, out);
  }
}

Result<std::unique_ptr<Chain>> Registry::build(const BuildContext& ctx) const {
  std::vector<std::unique_ptr<Interceptor>> items;
  for (const auto& f : factories_) {
    auto i = f(ctx);
    // The first failure ends the build; interceptors made so far are destroyed with `items`.
    if (!i) return std::unexpected(i.error());
    items.push_back(std::move(*i));
  }
  return std::make_unique<Chain>(std::move(items));
}

}  // namespace tavro::webrtc::interceptor
