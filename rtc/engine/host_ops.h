// The product's live operations: the live's transport, the viewers' peer
// connections and signalling, the capture-and-encode pipeline with its
// fan-out and watchdog, bit-rate control and the system-audio pump, as the
// run loop calls them.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "media/video.h"
#include "rtc/engine/ops.h"

namespace tavro::rtc::engine {

// A pipeline that came up, on its way from the capture task to the run loop.
struct EncoderStarted {
  explicit EncoderStarted(media::video::VideoPipeline p) : pipeline(std::move(p)) {}
  media::video::VideoPipeline pipeline;
};

std::unique_ptr<LiveOps> make_host_ops();

// Whether a source picked while live starts the capture anew: another
// source does; the one being captured does only when the running pipeline
// does not capture it (none runs, or it fell back to the test source),
// unless a restart that will capture it is already under way. A window
// that closed and opened again has a new number, so it is another source.
bool capture_restart_wanted(const media::targets::CaptureTarget& picked, const media::targets::CaptureTarget& current,
                            const std::optional<media::targets::CaptureTarget>& running, bool restart_pending);

// Remote candidates that browsers trickle and our stack cannot use: the
// empty end-of-candidates marker, mDNS host names and TCP candidates. They
// are skipped quietly instead of failing the viewer's message.
bool unusable_remote_candidate(std::string_view candidate);

}  // namespace tavro::rtc::engine
