// The system-audio pump: every 20 ms Opus packet of the live's audio
// pipeline goes to every viewer's audio track.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/queue.h"
#include "base/watch.h"
#include "media/media.h"
#include "webrtc/media/track.h"

namespace tavro::rtc::engine::audio {

using AudioTracks = std::vector<std::shared_ptr<webrtc::media::TrackLocalStaticSample>>;

// One packet to one viewer; a failed write loses the packet for that viewer
// only. Returns whether the write succeeded.
bool write_audio(webrtc::media::TrackLocalStaticSample& track, const media::EncodedFrame& packet);

// Runs until the packet channel closes (the pipeline was stopped). Each
// packet is written to the tracks published at that moment; a track write
// never waits for the network, so one viewer cannot hold up the others.
boost::asio::awaitable<void> audio_pump(base::Receiver<media::EncodedFrame> packets,
                                        base::WatchReceiver<AudioTracks> tracks);

}  // namespace tavro::rtc::engine::audio
