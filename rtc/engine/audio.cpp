/*
 * Takes one encoded packet at a time and writes it to each track in the list last published. A
 * failed write is only logged, so the loop goes on to the next track.
 */
#include "rtc/engine/audio.h"

#include "base/log.h"

namespace tavro::rtc::engine::audio {

namespace {
constexpr const char* kLog = "tavro_rtc::engine::audio";
}

bool write_audio(webrtc::media::TrackLocalStaticSample& track, const media::EncodedFrame& packet) {
  webrtc::codec::Sample s;
  s.data = packet.data;
  s.duration = packet.duration;
  auto r = track.write_sample(s);
  if (!r) TLOG_DEBUG(kLog, "audio write failed: {:#}", r.error());
  return r.has_value();
}

boost::asio::awaitable<void> audio_pump(base::Receiver<media::EncodedFrame> packets,
                                        base::WatchReceiver<AudioTracks> tracks) {
  for (;;) {
    std::optional<media::EncodedFrame> p = co_await packets.pop();
    if (!p) co_return;
    // A copy of the list, so the publisher is never held up by the writes.
    std::shared_ptr<const AudioTracks> list = tracks.borrow();
    // The list is read after the wait for a packet, so viewers published during the wait are
    // included. Without a list the packet is dropped, not kept for later.
    if (!list) continue;
    for (const auto& t : *list) write_audio(*t, *p);
  }
}

}  // namespace tavro::rtc::engine::audio
