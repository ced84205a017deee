// One viewer's video output: its local video track, a bounded frame channel
// fed by the fan-out, a one-keyframe mailbox for what did not fit, the
// viewer's isolation flags and view mode, and the RTP timestamp counters.
// One writer task per output turns frames into track writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/task_group.h"
#include "base/watch.h"
#include "webrtc/codec/payloader.h"
#include "webrtc/media/media_engine.h"
#include "webrtc/media/track.h"
#include "webrtc/rtp/packet.h"

namespace tavro::rtc::video_out {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kFrameChannel = 30;
inline constexpr std::size_t kMailboxQueue = 30;
inline constexpr std::size_t kHevcMaxPayload = 1188;
inline constexpr std::size_t kYieldEvery = 32;
inline constexpr std::chrono::seconds kWriteLimit{1};

inline constexpr std::uint32_t kFlagKeyframe = 1;

struct Frame {
  std::chrono::nanoseconds duration{0};
  base::Bytes data;
  std::uint32_t flags = 0;  // low byte 1: keyframe

  bool keyframe() const { return (flags & 0xFF) == kFlagKeyframe; }
};

enum class ViewMode : std::uint8_t { Auto = 0, Full = 1, Half = 2 };

// The exact lower-case words "auto", "full" and "half"; nothing for any
// other text.
std::optional<ViewMode> parse_view_mode(std::string_view text);

// What handing one frame to one viewer came to.
enum class Offer : std::uint8_t {
  Queued,   // in the channel or the mailbox
  Skipped,  // not for this viewer (isolation, view mode); its time carried forward
  Dropped,  // no room, already overflowing, or the writer is gone
  Slow,     // no room: this viewer just fell behind
};

class VideoOut {
 public:
  enum class TrackKind : std::uint8_t { RtpPacketizer, Sample, HevcRtp };

  // `hevc` selects the HEVC RTP track; otherwise the stack's payloader for
  // the capability, or a sample track when the stack has none.
  static std::shared_ptr<VideoOut> create(const webrtc::media::RtpCodecCapability& capability, bool hevc);
  ~VideoOut();

  std::shared_ptr<webrtc::media::TrackLocal> track() const { return track_; }
  TrackKind track_kind() const { return kind_; }

  // Starts the writer on `ex` once, owned by `tasks`; later calls do nothing.
  static void spawn_writer(const std::shared_ptr<VideoOut>& self, const asio::any_io_executor& ex,
                           base::TaskGroup& tasks);
  // Closes the frame channel: the writer ends after the frames already
  // written and releases its reference. Called when the viewer's record goes,
  // since the writer itself holds the output that holds the channel.
  void close();

  // The fan-out's side: one unit for this viewer. Never waits.
  Offer offer(const base::Bytes& data, std::chrono::nanoseconds duration, bool keyframe, bool non_reference);

  // Called at every pipeline start.
  void reset_timeline() { timeline_.store(0, std::memory_order_relaxed); }

  // Writer-side mailbox operations.
  std::vector<Frame> take_after();
  bool close_side_if_idle();

  // Isolation flags and view mode (also written by the bit-rate control).
  std::atomic<bool> keyframes_only{false};
  std::atomic<bool> half_fps{false};
  std::atomic<bool> need_keyframe{false};
  std::atomic<bool> mailbox_in_use{false};
  std::atomic<ViewMode> view_mode{ViewMode::Auto};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> skipped_ns{0};
  // Guards the time of the last isolation change of this viewer.
  std::mutex isolation_mu;
  std::optional<Clock::time_point> last_isolation_change;

  // Exposed for tests and diagnostics.
  std::uint32_t timeline() const { return timeline_.load(std::memory_order_relaxed); }
  bool held_flag();
  std::size_t queued();

 private:
  VideoOut() = default;

  asio::awaitable<void> writer_task(base::Receiver<Frame> rx);
  asio::awaitable<void> drain_mailbox(base::Receiver<Frame>& rx, bool& warned);
  asio::awaitable<void> write_frame(const Frame& f, bool& warned);
  asio::awaitable<base::Result<void>> write_frame_now(const Frame& f);
  // Offers one frame to the channel; on a full channel the viewer starts to
  // overflow. Returns Queued, Dropped or Slow.
  Offer push_or_overflow(Frame& f);

  friend asio::awaitable<base::Result<void>> write_batch(webrtc::media::TrackLocalStaticRtp& track,
                                                         std::span<webrtc::rtp::Packet> packets);

  TrackKind kind_ = TrackKind::Sample;
  std::shared_ptr<webrtc::media::TrackLocal> track_;
  std::shared_ptr<webrtc::media::TrackLocalStaticRtp> rtp_track_;
  std::shared_ptr<webrtc::media::TrackLocalStaticSample> sample_track_;
  std::mutex packetizer_mu_;
  std::unique_ptr<webrtc::codec::Packetizer> packetizer_;
  bool packetizer_used_ = false;  // under packetizer_mu_
  double clock_rate_ = 90000;

  base::Sender<Frame> tx_;
  std::mutex rx_mu_;
  std::optional<base::Receiver<Frame>> rx_slot_;
  base::Receiver<Frame> closer_;  // a handle to close the channel with

  std::mutex mailbox_mu_;
  std::deque<Frame> queue_;
  std::optional<Frame> held_keyframe_;
  bool held_ = false;
  bool overflow_ = false;
  base::Notify wake_;

  std::atomic<std::uint32_t> timeline_{0};
  std::atomic<std::uint32_t> hevc_timestamp_{0};
  std::atomic<std::uint16_t> next_sequence_{1};
};

// Writes packets in order, yielding to the scheduler after every 32nd one
// except the last; the first failing write ends the batch with its error.
asio::awaitable<base::Result<void>> write_batch(webrtc::media::TrackLocalStaticRtp& track,
                                                std::span<webrtc::rtp::Packet> packets);

}  // namespace tavro::rtc::video_out
