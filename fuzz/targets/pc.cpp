// The offer/answer path from a remote description: a peer-connection core
// (host with video and audio tracks) takes a remote offer and answers it,
// or takes a remote answer to its own offer; then trickled candidates (the
// JSON form peers send) and datagrams on the simulated clock.
#include <random>

#include <nlohmann/json.hpp>

#include "fuzz/caps.h"
#include "fuzz/fuzz.h"
#include "webrtc/pc/core.h"

using namespace tavro;
using namespace tavro::webrtc;

namespace {

const dtls::Certificate& certificate() {
  static const dtls::Certificate c = *dtls::Certificate::generate();
  return c;
}

pc::IceCandidateInit candidate_from(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) {
    try {
      return j.get<pc::IceCandidateInit>();
    } catch (const nlohmann::json::exception&) {
    }
  }
  return pc::IceCandidateInit{std::string(text), "0", 0, std::nullopt};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  bool remote_offers = in.flag();
  auto rng = std::make_shared<std::mt19937_64>(1);
  pc::CoreConfig cfg{certificate(), fuzz::host_capabilities(), {}, {}, [rng] { return (*rng)(); }, {}};
  auto core = std::move(*pc::Core::create(std::move(cfg)));
  auto local = *base::SocketAddr::parse("10.0.0.1:5000");
  core->add_host_base(ice::HostBase{local, "lan0"});
  FUZZ_CHECK(core->add_track(sdp::MediaKind::Video, "video", "tavro"));
  FUZZ_CHECK(core->add_track(sdp::MediaKind::Audio, "audio", "tavro"));
  Instant now{};

  std::string remote(in.text_piece(32 * 1024));
  if (remote_offers) {
    if (!core->set_remote_description(now, pc::SessionDescription{pc::SdpType::Offer, remote})) return 0;
    auto answer = core->create_answer();
    if (!answer) return 0;
    // An answer that accepts nothing (no codec in common) is refused here.
    if (!core->set_local_description(now, *answer)) {
      FUZZ_CHECK(core->signaling_state() == pc::SignalingState::HaveRemoteOffer);
      return 0;
    }
  } else {
    auto offer = core->create_offer();
    FUZZ_CHECK(offer);
    FUZZ_CHECK(core->set_local_description(now, *offer));
    if (!core->set_remote_description(now, pc::SessionDescription{pc::SdpType::Answer, remote})) return 0;
  }
  FUZZ_CHECK(core->signaling_state() == pc::SignalingState::Stable);
  (void)core->transceivers();
  (void)core->stats();

  auto from = *base::SocketAddr::parse("10.0.0.2:6000");
  while (!in.empty()) {
    std::uint8_t what = in.byte();
    if (what & 1) {
      (void)core->add_ice_candidate(candidate_from(in.text_piece(1024)));
    } else {
      core->handle_datagram(now, local, from, in.piece(1500));
    }
    if (what & 2) {
      now += std::chrono::milliseconds(what * 20);
      core->handle_timeout(now);
    }
    while (core->poll_transmit()) {
    }
    while (core->poll_event()) {
    }
  }
  return 0;
}
