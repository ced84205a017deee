// The whole state of the host's lives. Exactly one Session exists per
// engine; the run loop owns it and lends it to the routines it calls. Tasks
// never hold it: they see only the two latest-value lists and the shared
// pipeline generation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/queue.h"
#include "base/task_group.h"
#include "base/watch.h"
#include "core/ice.h"
#include "core/id.h"
#include "core/protocol.h"
#include "core/telemetry.h"
#include "media/probe.h"
#include "media/targets.h"
#include "rtc/engine/clock.h"
#include "rtc/engine/keyframes.h"

namespace tavro::webrtc {
namespace media {
class TrackLocalStaticSample;
}
}
namespace tavro::rtc::video_out {
class VideoOut;
}

namespace tavro::rtc::engine {

namespace asio = boost::asio;

enum class LiveState : std::uint8_t { Idle = 0, Starting = 1, Published = 2, Reconnecting = 3 };

using VideoOutList = std::vector<std::shared_ptr<video_out::VideoOut>>;
using AudioTrackList = std::vector<std::shared_ptr<webrtc::media::TrackLocalStaticSample>>;

inline constexpr std::string_view kRelease = "0.8.0";
inline constexpr std::string_view kOs = "macos";
inline constexpr std::chrono::seconds kBackoffFirst{2};
inline constexpr std::chrono::seconds kBackoffMax{30};
inline constexpr std::uint32_t kMinKbps = 2500;
inline constexpr std::uint32_t kMaxKbps = 50000;

// clamp(kbps, 2500, 50000): the bitrate ceiling of a live.
std::uint32_t clamp_kbps(std::uint64_t kbps);

// 2 s below 2 s, else doubled, at most 30 s.
std::chrono::milliseconds backoff_step(std::chrono::milliseconds b);

class Session {
 public:
  using Clock = engine::Clock;

  // Takes the media probe; `clock` must outlive the session.
  explicit Session(Clock& clock = Clock::steady());
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new session id and fresh telemetry and peer bookkeeping for a live.
  void begin_session();

  // Publishes the viewers' video outputs and audio tracks to the media
  // tasks. The newest lists are always stored, read or not: a task that
  // subscribes later starts from them.
  void publish_tracks(VideoOutList video, AudioTrackList audio);
  // New readers for the media tasks.
  base::WatchReceiver<VideoOutList> video_outs_reader() const { return video_outs_rx_; }
  base::WatchReceiver<AudioTrackList> audio_tracks_reader() const { return audio_tracks_rx_; }

  // Sends one message to the signalling server, waiting while its queue is
  // full. Without a connection the message is dropped and this succeeds;
  // with the writer gone it fails with "signaling closed".
  asio::awaitable<base::Result<void>> send_signal(core::protocol::ClientMsg msg);

  // Observations: cleaned and queued, handed to the signalling writer only
  // where a slot is free at once.
  void queue_obs(std::string_view kind, std::string_view code, std::string_view detail);
  void poll_obs(bool urgent);
  void queue_boot_report();
  // The observation-flush wake-up of the run loop, from now; none when
  // nothing is due.
  std::optional<Clock::duration> obs_flush_wait() const;

  // The pipeline generation, copied into the shared value read by the
  // pipeline tasks.
  std::uint64_t raise_pipeline_generation();
  std::shared_ptr<std::atomic<std::uint64_t>> pipeline_gen_shared() const { return pipeline_gen_shared_; }

  Clock& clock() const { return *clock_; }

  core::ice::IceServers ice_servers = core::ice::IceServers::stun_only();
  media::probe::MediaProbe probe;
  std::string name;
  std::string signal_base;
  std::string session_id;
  core::telemetry::ObservationBuffer observations;
  std::optional<std::string> peer_id;
  std::optional<std::string> password;
  std::optional<std::string> resume;
  std::optional<std::uint32_t> parked_kbps;
  media::targets::CaptureTarget target = media::targets::CaptureTarget::display(0, 0);
  std::chrono::milliseconds backoff = kBackoffFirst;
  // When the pending rejoin is due: fixed when the join fails, so that
  // other sources winning the loop's turns do not push it back.
  std::optional<Clock::time_point> rejoin_at;
  std::optional<Clock::time_point> last_restart;
  keyframes::Spacing keyframes;
  std::optional<Clock::time_point> last_slow;
  std::optional<base::Sender<core::protocol::ClientMsg>> signal;
  // The writer and reader of the connection `signal` belongs to.
  base::TaskGroup signal_tasks;
  std::uint64_t pipeline_generation = 0;
  std::uint64_t generation = 0;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 30;
  std::uint32_t kbps = 10000;
  std::uint32_t encoder_kbps = 10000;
  std::uint32_t restarts = 0;
  bool cpu = false;
  bool testsrc = false;
  bool restart_pending = false;
  bool download_path = false;
  bool join_in_flight = false;
  // Published went out for the current live: its first accepted welcome
  // announces it, whether or not the first join succeeded.
  bool announced = false;
  std::optional<core::id::RoomCode> room;
  bool exclude_discord = true;
  bool encoder_started = false;
  bool layered = false;
  media::VideoCodec codec = media::VideoCodec::H264;
  LiveState live = LiveState::Idle;

 private:
  Clock* clock_;
  base::WatchSender<VideoOutList> video_outs_;
  base::WatchReceiver<VideoOutList> video_outs_rx_;
  base::WatchSender<AudioTrackList> audio_tracks_;
  base::WatchReceiver<AudioTrackList> audio_tracks_rx_;
  std::shared_ptr<std::atomic<std::uint64_t>> pipeline_gen_shared_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// 32 lower-case hexadecimal digits of a version-4 UUID from the operating
// system's entropy source.
std::string new_session_id();

// The cleaned detail of an observation: control characters (below U+0020
// and U+007F to U+009F) left out, then cut to 700 characters.
std::string clean_detail(std::string_view detail);

// An observation kind that asks for an immediate flush.
bool urgent_kind(std::string_view kind);

}  // namespace tavro::rtc::engine
