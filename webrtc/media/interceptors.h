// The stack's interceptor sets, each registered together with the RTCP
// feedback and header extensions it needs in the media engine.
#pragma once

#include "webrtc/interceptor/interceptor.h"
#include "webrtc/media/media_engine.h"

namespace tavro::webrtc::media {

// NACK generator and responder; feedback "nack" and "nack pli" for video.
Result<void> configure_nack(MediaEngine& engine, interceptor::Registry& registry);
// Sender reports for local streams, receiver reports for remote ones.
Result<void> configure_rtcp_reports(interceptor::Registry& registry);
// Transport-wide feedback for received streams: the transport-cc header
// extension and feedback for audio and video.
Result<void> configure_twcc_receiver_only(MediaEngine& engine, interceptor::Registry& registry);
// The default set: NACK, reports and transport-wide feedback on receive.
Result<void> register_default_interceptors(MediaEngine& engine, interceptor::Registry& registry);

}  // namespace tavro::webrtc::media
