// Bit-rate control and the slow-viewer ladder. Every viewer of a live shares
// one encoder: a lossy viewer either pulls the encoder target down (its cap
// in the loss book) or, while another viewer is healthy, is stepped down a
// ladder of reduced service (full rate, half rate, keyframes only) while the
// encoder goes back to the maximum for the others. Runs inside the run loop;
// `Ctl` lends it the live's state for one call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/abr.h"
#include "rtc/engine/keyframes.h"
#include "rtc/video_out.h"

namespace tavro::rtc::engine::bitrate {

using Clock = std::chrono::steady_clock;

inline constexpr auto kHold = std::chrono::seconds(12);
inline constexpr std::uint8_t kEscalateFraction = 64;
inline constexpr std::uint32_t kMinEncoderKbps = 100;

struct Viewer {
  std::string id;
  bool connected = false;
  std::shared_ptr<video_out::VideoOut> out;
};

// What a forced keyframe came to.
enum class Idr : std::uint8_t { NoPipeline, Refused, Forced };

// The live's encoder and its reports, as bit-rate control sees them.
class Live {
 public:
  virtual ~Live() = default;
  virtual bool has_pipeline() const = 0;
  virtual Idr force_idr() = 0;
  // A live change of the encoder's bit rate; false when it was refused.
  virtual bool set_encoder_kbps(std::uint32_t kbps) = 0;
  virtual void start_pipeline() = 0;
  virtual void log(std::string text) = 0;                              // EngineEvent::Log
  virtual void bitrate(std::uint32_t kbps, std::uint32_t max) = 0;      // EngineEvent::Bitrate
  virtual void isolated(const std::string& id, std::uint8_t on) = 0;   // EngineEvent::PeerIsolated
  virtual void obs(std::string_view kind, std::string_view code, std::string_view detail) = 0;
};

// RTCP feedback of one viewer.
struct Hint {
  enum class Kind : std::uint8_t { Remb, Loss, Pli };
  std::string viewer;
  Kind kind = Kind::Remb;
  std::uint8_t fraction = 0;  // Loss: of 256
};

// The live's state for one call; the references point into the session.
struct Ctl {
  abr::Abr& abr;
  std::uint32_t& kbps;
  std::uint32_t& encoder_kbps;
  keyframes::Spacing& keyframes;
  std::optional<std::uint32_t>& parked_kbps;
  bool live = false;             // not idle
  bool restart_pending = false;
  bool layered = false;
  std::vector<Viewer> viewers;   // in map order
  Live& out;
  Clock::time_point now;

  const Viewer* find(const std::string& id) const;
  std::size_t connected() const;
};

void apply_rtcp(Ctl& c, const Hint& hint);
void sync_delivery(Ctl& c);
void retarget_bitrate(Ctl& c, std::uint32_t kbps, bool allow_respawn);
void on_pli(Ctl& c, const std::string& id);
// A key frame asked for by anything but a picture-loss report (a viewer that
// joined, a new pipeline): forced now when the spacing allows, else later.
void request_keyframe(Ctl& c);
// Forces a key frame that the spacing has let through; `pli_from` names the
// viewer whose picture-loss report asked, empty for other requests.
void force_keyframe(Ctl& c, std::string_view pli_from);
bool has_healthy_peer(const Ctl& c, const std::string& id);
bool should_escalate(const Ctl& c, const std::string& id, std::uint8_t fraction);
bool clear_isolation(Ctl& c, const std::string& id);
// 0 isolated, 1 half rate, 2 recovered, 3 full rate again, 4 held (too soon),
// 5 nothing to do.
std::uint8_t isolation_step(Ctl& c, const std::string& id, bool escalate);
// When a held move of the target falls due; none when nothing is held.
std::optional<Clock::time_point> hold_until(const abr::Abr& abr, Clock::time_point now);

}  // namespace tavro::rtc::engine::bitrate
