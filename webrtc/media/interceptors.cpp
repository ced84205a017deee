/*
 * Pairs each interceptor set with the entries it needs in the media engine, so what is offered to
 * the peer matches what the chain does. Each function fills the engine first and the registry
 * last, and the default set stops at the first error, leaving earlier registrations in place.
 */
#include "webrtc/media/interceptors.h"

#include "webrtc/interceptor/nack.h"
#include "webrtc/interceptor/report.h"
#include "webrtc/interceptor/twcc.h"

namespace tavro::webrtc::media {

Result<void> configure_nack(MediaEngine& engine, interceptor::Registry& registry) {
  engine.register_feedback({"nack", ""}, MediaKind::Video);
  engine.register_feedback({"nack", "pli"}, MediaKind::Video);
  registry.add(interceptor::NackResponder::factory());
  registry.add(interceptor::NackGenerator::factory());
  return {};
}

Result<void> configure_rtcp_reports(interceptor::Registry& registry) {
  registry.add(interceptor::ReceiverReportGenerator::factory());
  registry.add(interceptor::SenderReportGenerator::factory());
  return {};
}

Result<void> configure_twcc_receiver_only(MediaEngine& engine, interceptor::Registry& registry) {
  for (auto kind : {MediaKind::Video, MediaKind::Audio}) {
    engine.register_feedback({"transport-cc", ""}, kind);
    // The second pass finds the URI already known and only marks it for audio, so both kinds share
    // one id.
    if (auto r = engine.register_header_extension({std::string(interceptor::kTransportCcUri)}, kind); !r) return r;
  }
  registry.add(interceptor::TwccFeedbackGenerator::factory());
  return {};
}

Result<void> register_default_interceptors(MediaEngine& engine, interceptor::Registry& registry) {
  if (auto r = configure_nack(engine, registry); !r) return r;
  if (auto r = configure_rtcp_reports(registry); !r) return r;
  return configure_twcc_receiver_only(engine, registry);
}

}  // namespace tavro::webrtc::media
