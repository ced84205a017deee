/*
 * Carries one viewer's video from the pipeline to its RTP track without ever making the pipeline
 * wait. offer puts frames in a bounded channel, and one writer task takes them out and writes
 * them. When the channel is full, a keyframe goes into a side mailbox and later frames queue
 * behind it. Otherwise frames are lost until the next keyframe. The time of skipped or lost frames
 * is added to the next accepted frame, so the viewer's timeline keeps pace. mailbox_mu_ guards the
 * mailbox, and spawn_writer can start the writer only once.
 */
#include "rtc/video_out.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/select.h"
#include "rtc/hevc_rtp.h"
#include "webrtc/mux/batch.h"

namespace tavro::rtc::video_out {

namespace {

constexpr const char* kLog = "tavro_rtc::video_out";
constexpr std::size_t kMtu = 1200;
constexpr std::chrono::nanoseconds kMinDuration = std::chrono::microseconds(1);

// Setting the lowest bit keeps the seed from being zero. Only the HEVC path numbers packets from
// it, as the packetizer has its own sequencer.
std::uint16_t sequence_seed() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 1;
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(ts.tv_nsec) & 0xFFFF) | 1;
}

// A frame of 16.667 ms at 90000 Hz gives 1500 ticks. The result is at least 1, so even the 1
// microsecond minimum, 0.09 ticks, moves the timestamp on.
std::uint32_t ticks_of(std::chrono::nanoseconds d, double clock_rate) {
  const double t = std::round(std::chrono::duration<double>(d).count() * clock_rate);
  if (t < 1) return 1;
  if (t > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(t);
}

std::uint64_t saturating_ns(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

// Each operand is at most the signed maximum, so the unsigned sum can't wrap before it is clamped.
// A negative duration counts as zero.
std::chrono::nanoseconds add_ns(std::chrono::nanoseconds d, std::uint64_t extra) {
  const std::uint64_t sum = saturating_ns(d) + std::min<std::uint64_t>(extra, std::numeric_limits<std::int64_t>::max());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::int64_t>::max())));
}

}  // namespace

std::optional<ViewMode> parse_view_mode(std::string_view text) {
  if (text == "auto") return ViewMode::Auto;
  if (text == "full") return ViewMode::Full;
  if (text == "half") return ViewMode::Half;
  return std::nullopt;
}

// HEVC is packetized by this class, codecs with a known payloader go through the packetizer, and
// any other codec is left to a sample track. A clock rate of 0 becomes 90000.
std::shared_ptr<VideoOut> VideoOut::create(const webrtc::media::RtpCodecCapability& cap, bool hevc) {
  std::shared_ptr<VideoOut> out(new VideoOut());
  auto payloader = hevc ? nullptr : webrtc::codec::payloader_for(cap.mime_type);
  out->clock_rate_ = cap.clock_rate == 0 ? 90000.0 : static_cast<double>(cap.clock_rate);
  if (hevc || payloader) {
    out->rtp_track_ = std::make_shared<webrtc::media::TrackLocalStaticRtp>(cap, "video", "tavro");
    out->track_ = out->rtp_track_;
    if (hevc) {
      out->kind_ = TrackKind::HevcRtp;
    } else {
      out->kind_ = TrackKind::RtpPacketizer;
      out->packetizer_ = std::make_unique<webrtc::codec::Packetizer>(
          kMtu, 0, 0, std::move(payloader), webrtc::codec::new_random_sequencer(),
          static_cast<std::uint32_t>(out->clock_rate_));
    }
  } else {
    out->sample_track_ = std::make_shared<webrtc::media::TrackLocalStaticSample>(cap, "video", "tavro");
    out->track_ = out->sample_track_;
    out->kind_ = TrackKind::Sample;
  }
  auto [tx, rx] = base::bounded<Frame>(kFrameChannel);
  out->tx_ = std::move(tx);
  // Copied before rx is moved away, so close can still shut the channel once the writer owns its
  // receiver.
  out->closer_ = rx;
  out->rx_slot_.emplace(std::move(rx));
  out->next_sequence_.store(sequence_seed(), std::memory_order_relaxed);
  return out;
}

VideoOut::~VideoOut() = default;

void VideoOut::spawn_writer(const std::shared_ptr<VideoOut>& self, const asio::any_io_executor& ex,
                            base::TaskGroup& tasks) {
  std::optional<base::Receiver<Frame>> rx;
  {
    std::lock_guard lock(self->rx_mu_);
    // Emptying the slot under the lock lets just one caller win. A second call, or one after
    // close, finds nothing and starts no writer.
    rx.swap(self->rx_slot_);
  }
  if (!rx) return;
  // self is passed as a parameter, not captured, because parameters are stored in the coroutine
  // frame while captures die with the lambda. It also keeps the object alive as long as its writer
  // runs.
  auto writer = [](std::shared_ptr<VideoOut> out, base::Receiver<Frame> frames) -> asio::awaitable<void> {
    co_await out->writer_task(std::move(frames));
  };
  tasks.spawn(ex, writer(self, std::move(*rx)));
}

void VideoOut::close() {
  {
    std::lock_guard lock(rx_mu_);
    rx_slot_.reset();
  }
  // The channel must be closed before the wake-up, because the woken writer checks is_closed to
  // decide whether to stop.
  closer_.close();
  // The writer may be waiting for the mailbox only.
  wake_.notify_one();
}

bool VideoOut::held_flag() {
  std::lock_guard lock(mailbox_mu_);
  return held_;
}

std::size_t VideoOut::queued() {
  std::lock_guard lock(mailbox_mu_);
  return queue_.size();
}

// A full channel starts an overflow. One missing frame makes later ones undecodable, so offer
// drops them until a keyframe clears overflow_. f is read after a failed push, so try_push must
// leave it intact in that case.
Offer VideoOut::push_or_overflow(Frame& f) {
  switch (tx_.try_push(f)) {
    case base::PushStatus::Ok: return Offer::Queued;
    case base::PushStatus::Closed: return Offer::Dropped;
    case base::PushStatus::Full: break;
  }
  skipped_ns.fetch_add(saturating_ns(f.duration), std::memory_order_relaxed);
  mailbox_in_use.store(true, std::memory_order_relaxed);
  {
    std::lock_guard lock(mailbox_mu_);
    overflow_ = true;
  }
  dropped.fetch_add(1, std::memory_order_relaxed);
  return Offer::Slow;
}

// Slow is returned when an overflow starts, and Dropped for the frames lost after it. Skipped
// means that the viewer's mode or a missing keyframe ruled the frame out.
Offer VideoOut::offer(const base::Bytes& data, std::chrono::nanoseconds duration, bool keyframe, bool non_reference) {
  if (keyframe) {
    need_keyframe.store(false, std::memory_order_relaxed);
  } else if (keyframes_only.load(std::memory_order_relaxed) || need_keyframe.load(std::memory_order_relaxed) ||
             (non_reference &&
              (view_mode.load(std::memory_order_relaxed) == ViewMode::Half ||
               half_fps.load(std::memory_order_relaxed)))) {
    // The time is banked for the next accepted frame. After three skipped frames of 16 ms, the
    // next one of 16 ms goes out with 64 ms.
    skipped_ns.fetch_add(saturating_ns(duration), std::memory_order_relaxed);
    return Offer::Skipped;
  }
  Frame f{add_ns(duration, skipped_ns.exchange(0, std::memory_order_relaxed)), data,
          keyframe ? kFlagKeyframe : 0};

  if (keyframe) {
    bool wake = false;
    Offer result = Offer::Queued;
    {
      std::lock_guard lock(mailbox_mu_);
      // A keyframe supersedes whatever waits behind the mailbox; it spans
      // their time.
      std::uint64_t superseded = 0;
      if (held_keyframe_) superseded += saturating_ns(held_keyframe_->duration);
      for (const Frame& q : queue_) superseded += saturating_ns(q.duration);
      f.duration = add_ns(f.duration, superseded);
      // Pushed with the mailbox locked, so the writer can't take or close the mailbox between the
      // push and the matching change of state.
      switch (tx_.try_push(f)) {
        case base::PushStatus::Closed: return Offer::Dropped;
        case base::PushStatus::Full:
          held_keyframe_ = std::move(f);
          queue_.clear();
          // Stays set after the writer has taken the keyframe, so later frames keep queueing
          // behind it until close_side_if_idle finds the mailbox empty.
          held_ = true;
          overflow_ = false;
          mailbox_in_use.store(true, std::memory_order_relaxed);
          wake = true;
          break;
        case base::PushStatus::Ok:
          held_keyframe_.reset();
          // Queued frames belong to the stretch before this keyframe, and their time has already
          // been added to it.
          queue_.clear();
          held_ = false;
          overflow_ = false;
          mailbox_in_use.store(false, std::memory_order_relaxed);
          break;
      }
    }
    if (wake) wake_.notify_one();
    return result;
  }

  // Avoids the lock in the normal case. A stale true costs only the lock, since the real state is
  // checked again under it.
  if (!mailbox_in_use.load(std::memory_order_relaxed)) return push_or_overflow(f);

  std::unique_lock lock(mailbox_mu_);
  if (overflow_) {
    lock.unlock();
    skipped_ns.fetch_add(saturating_ns(f.duration), std::memory_order_relaxed);
    return Offer::Dropped;
  }
  // The writer emptied the mailbox in the meantime, so there is no order left to protect and the
  // channel can be used again.
  if (!held_ && !held_keyframe_) {
    lock.unlock();
    return push_or_overflow(f);
  }
  if (queue_.size() < kMailboxQueue) {
    queue_.push_back(std::move(f));
    lock.unlock();
    wake_.notify_one();
    return Offer::Queued;
  }
  // What is already queued still goes out. Everything after the gap has to wait for a keyframe.
  overflow_ = true;
  lock.unlock();
  skipped_ns.fetch_add(saturating_ns(f.duration), std::memory_order_relaxed);
  dropped.fetch_add(1, std::memory_order_relaxed);
  return Offer::Slow;
}

// The frames are moved out so that the writer can send them without the lock, which must not be
// held across a co_await.
std::vector<Frame> VideoOut::take_after() {
  std::lock_guard lock(mailbox_mu_);
  std::vector<Frame> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

bool VideoOut::close_side_if_idle() {
  std::lock_guard lock(mailbox_mu_);
  if (held_keyframe_ || !queue_.empty()) return false;
  held_ = false;
  // During an overflow the flag has to stay set, or offer would take the fast path and push frames
  // that can't be decoded.
  if (!overflow_) mailbox_in_use.store(false, std::memory_order_relaxed);
  return true;
}

asio::awaitable<void> VideoOut::writer_task(base::Receiver<Frame> rx) {
  bool warned = false;
  for (;;) {
    // The mailbox first: a held keyframe must not wait behind a busy channel.
    auto r = co_await base::select(0, wake_, rx);
    if (r.index() == 0) {
      // Close ends the writer at once, and frames still in the channel are not sent.
      if (closer_.is_closed()) co_return;
      co_await drain_mailbox(rx, warned);
      continue;
    }
    std::optional<Frame>& f = std::get<1>(r);
    if (!f) co_return;
    co_await write_frame(*f, warned);
    bool pending;
    {
      std::lock_guard lock(mailbox_mu_);
      // The mailbox is checked after every frame as well, so a held keyframe goes out before the
      // next channel frame even if no wake-up has been seen yet.
      pending = held_keyframe_ || !queue_.empty();
    }
    if (pending) co_await drain_mailbox(rx, warned);
  }
}

// Order matters: channel frames are older than the held keyframe, and queued frames follow it. The
// channel is therefore emptied first, then the keyframe is written, then the queue.
asio::awaitable<void> VideoOut::drain_mailbox(base::Receiver<Frame>& rx, bool& warned) {
  for (;;) {
    while (auto f = rx.try_pop()) co_await write_frame(*f, warned);
    std::optional<Frame> held;
    {
      std::lock_guard lock(mailbox_mu_);
      held.swap(held_keyframe_);
    }
    if (held) co_await write_frame(*held, warned);
    // Offers keep arriving during the writes, so the queue is taken again until it comes back
    // empty.
    for (auto after = take_after(); !after.empty(); after = take_after()) {
      for (const Frame& f : after) co_await write_frame(f, warned);
    }
    if (close_side_if_idle()) co_return;
  }
}

// Errors are logged and not passed on, so one failed write doesn't stop the writer. warned belongs
// to the writer task, which limits it to a single warning.
asio::awaitable<void> VideoOut::write_frame(const Frame& f, bool& warned) {
  const auto start = Clock::now();
  auto r = co_await write_frame_now(f);
  // Track writes hand packets to the socket without waiting, so the limit is
  // checked afterwards: a write that took longer marks the viewer as slow.
  const bool late = Clock::now() - start > kWriteLimit;
  if ((!r || late) && !warned) {
    warned = true;
    if (!r) {
      TLOG_WARN(kLog, "rtp write failed: {:#}", r.error());
    } else {
      TLOG_WARN(kLog, "rtp write over 1s; peer is slow");
    }
  }
}

asio::awaitable<base::Result<void>> VideoOut::write_frame_now(const Frame& f) {
  const auto duration = std::max(f.duration, kMinDuration);
  switch (kind_) {
    case TrackKind::Sample: {
      webrtc::codec::Sample s;
      s.data = f.data;
      s.duration = duration;
      co_return sample_track_->write_sample(s);
    }
    case TrackKind::RtpPacketizer: {
      timeline_.fetch_add(1, std::memory_order_relaxed);
      const std::uint32_t ticks = ticks_of(duration, clock_rate_);
      std::vector<webrtc::rtp::Packet> packets;
      {
        // The lock covers only the slicing and is released before write_batch can suspend.
        std::lock_guard lock(packetizer_mu_);
        // Every frame after the first one ever written moves the timestamp on
        // by its own duration, also across a pipeline restart: two distinct
        // frames never share a timestamp.
        if (packetizer_used_) packetizer_->skip_samples(ticks);
        // The packetizer gets 0 samples below because skip_samples has already moved the time on.
        // The first frame therefore keeps the starting timestamp.
        packetizer_used_ = true;
        // Every viewer's writer slices the same frame at the same time: its
        // packets (and the resend history that keeps them) hold the frame
        // through a handle of this viewer's own.
        packets = packetizer_->packetize(f.data.own_handle(), 0);
      }
      co_return co_await write_batch(*rtp_track_, packets);
    }
    case TrackKind::HevcRtp: {
      auto payloads = hevc_rtp::packetize_hevc(f.data.own_handle(), kHevcMaxPayload);
      const std::uint32_t ticks = ticks_of(duration, 90000.0);
      timeline_.fetch_add(1, std::memory_order_relaxed);
      // fetch_add returns the old value, so the ticks are added once more to get this frame's own
      // timestamp. Counting from 0 with 1500 ticks per frame, the frames get 1500, 3000 and so on.
      // All packets of a frame share it.
      const std::uint32_t ts = hevc_timestamp_.fetch_add(ticks, std::memory_order_relaxed) + ticks;
      std::vector<webrtc::rtp::Packet> packets;
      packets.reserve(payloads.size());
      for (auto& p : payloads) {
        webrtc::rtp::Packet pkt;
        pkt.header.marker = p.marker;
        pkt.header.sequence_number = next_sequence_.fetch_add(1, std::memory_order_relaxed);
        pkt.header.timestamp = ts;
        pkt.payload = std::move(p.payload);
        packets.push_back(std::move(pkt));
      }
      co_return co_await write_batch(*rtp_track_, packets);
    }
  }
  co_return base::Result<void>{};
}

// The span isn't copied, so the caller must keep the packets alive until this completes. No
// packets counts as success.
asio::awaitable<base::Result<void>> write_batch(webrtc::media::TrackLocalStaticRtp& track,
                                                std::span<webrtc::rtp::Packet> packets) {
  std::size_t i = 0;
  while (i < packets.size()) {
    {
      // The packets between two yields leave in a few system calls; the
      // batch is closed before the coroutine can move to another thread.
      webrtc::mux::SendBatch batch;
      const std::size_t n = std::min(packets.size() - i, kYieldEvery);
      auto r = track.write_packets(packets.subspan(i, n));
      i += n;
      // The first failed chunk ends the frame, and its remaining packets are not sent.
      if (!r) co_return r;
    }
    // Posting back to the executor lets other viewers' writers run between chunks of a large
    // frame. There is no pause after the last chunk.
    if (i < packets.size()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return base::Result<void>{};
}

}  // namespace tavro::rtc::video_out
