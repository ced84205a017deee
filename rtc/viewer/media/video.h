// The viewer's H.264 path: an async task per video track reassembles RTP
// packets into access units and hands them, never waiting, to the decode
// thread "tavro-watch-h264", which decodes them with OpenH264, converts each
// picture to B, G, R, A and puts it into the latest-frame slot. The task asks
// the host for a keyframe at the start and whenever decoding is in trouble,
// at most once a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/queue.h"
#include "rtc/viewer/media/convert.h"
#include "rtc/viewer/viewer.h"

class ISVCDecoder;

namespace tavro::webrtc::media {
class TrackRemote;
}
namespace tavro::webrtc::pc {
class PeerConnection;
}

namespace tavro::rtc::viewer::media {

// A lost packet repaired late releases at once every picture that waited
// behind it: up to a second's worth.
inline constexpr std::size_t kDecodeQueue = 64;
inline constexpr std::uint16_t kVideoMaxLate = 512;

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// OpenH264 as the viewer sets it up: quiet, no decoder threads, no error
// concealment, one picture per access unit without delay.
class H264Decoder {
 public:
  static base::Result<std::unique_ptr<H264Decoder>> create();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // The picture this access unit completes (valid until the next call), none
  // when it completes none; an error when the decoder rejects the unit.
  base::Result<std::optional<I420View>> decode(std::span<const std::uint8_t> access_unit);

 private:
  H264Decoder() = default;
  ISVCDecoder* dec_ = nullptr;
};

// When to ask for the next keyframe: while nothing was decoded, or when the
// trouble count grew since the last request; never twice within a second.
class KeyframePacer {
 public:
  using Clock = std::chrono::steady_clock;
  // The first request goes out at `now`.
  explicit KeyframePacer(Clock::time_point now) : last_(now) {}
  bool due(Clock::time_point now, std::uint64_t decoded, std::uint64_t trouble);

 private:
  Clock::time_point last_;
  std::uint64_t trouble_at_last_ = 0;
};

// The body of "tavro-watch-h264": until the queue closes or the viewer stops.
void decode_thread(ViewerShared shared, base::Receiver<base::Bytes> units, Counter decoded, Counter trouble);

// Decodes one access unit; a picture goes into the slot (true). False when
// the unit completed no picture; an error when the decoder rejected it.
base::Result<bool> decode_into_slot(H264Decoder& decoder, const ViewerShared& shared, std::span<const std::uint8_t> unit);

boost::asio::awaitable<void> h264_track_task(std::shared_ptr<webrtc::media::TrackRemote> track, ViewerShared shared,
                                             std::weak_ptr<webrtc::pc::PeerConnection> pc);

}  // namespace tavro::rtc::viewer::media
