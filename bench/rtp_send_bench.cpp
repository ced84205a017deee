// Cost of sending one encoded frame to one viewer: packetising it (the
// payloads reference the frame), the outbound interceptors (NACK history,
// sender report counters), writing each packet into the viewer's buffer and
// protecting it with SRTP. Every viewer gets the same shared frame, as the
// host's fan-out hands it over.
//
//   build/bench/rtp_send_bench [viewers] [frames]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "webrtc/media/interceptors.h"
#include "webrtc/media/session.h"
#include "webrtc/srtp/session.h"

using namespace tavro;
using namespace tavro::webrtc;
using Clock = std::chrono::steady_clock;

namespace {

// The transport of a real connection: one reusable buffer, the packet
// written into it, protected in place.
class SrtpTransport final : public media::RtpTransport {
 public:
  // The generator's seed is fixed, so every viewer in every run gets the same keys and runs stay
  // comparable. The session is created even when protect is false; send_rtp then just leaves it
  // alone.
  SrtpTransport(srtp::Profile profile, bool protect) : protect_(protect) {
    auto info = srtp::profile_info(profile);
    std::mt19937 rng(7);
    srtp::KeyingMaterial local, remote;
    // Both directions draw from one generator in turn, so local and remote get different keys and
    // salts, sized as the profile asks.
    for (auto* k : {&local, &remote}) {
      k->key.resize(info.key_len);
      k->salt.resize(info.salt_len);
      for (auto& b : k->key) b = std::uint8_t(rng());
      for (auto& b : k->salt) b = std::uint8_t(rng());
    }
    auto s = srtp::Session::create(profile, local, remote);
    if (!s) std::abort();
    session_.emplace(std::move(*s));
  }

  base::Result<void> send_rtp(const rtp::Packet& pkt) override {
    auto n = pkt.marshal_to(buf_);
    if (!n) return std::unexpected(n.error());
    std::size_t len = *n;
    if (protect_) {
      // The whole buffer is passed along with the packet's length, because protection lengthens
      // the packet in place. The returned length replaces the marshalled one, so bytes_out
      // includes what SRTP adds.
      auto p = session_->protect_rtp(buf_, len);
      if (!p) return std::unexpected(p.error());
      len = *p;
    }
    bytes_out += len;
    ++packets_out;
    return {};
  }
  // RTCP is accepted and dropped, so it never enters the packet or byte counts.
  base::Result<void> send_rtcp(std::span<const rtcp::Packet>) override { return {}; }

  std::size_t bytes_out = 0, packets_out = 0;

 private:
  bool protect_;
  std::optional<srtp::Session> session_;
  // The room for the trailer comes on top of 1500, so even a packet of 1500 bytes can be protected
  // without growing the buffer.
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(1500 + srtp::Session::kMaxTrailer);
};

// Builds an Annex-B H.264 access unit, the same bytes for the same size. The subtraction for the
// last NAL unit is unsigned, so size must be at least 31 for a key frame (18 + 8 bytes of
// parameter sets, then 5) and 5 otherwise.
base::Bytes access_unit(std::size_t size, bool key) {
  std::vector<std::uint8_t> v;
  std::mt19937 rng{static_cast<unsigned>(size)};
  auto nal = [&](std::uint8_t header, std::size_t n) {
    v.insert(v.end(), {0, 0, 0, 1, header});
    // Setting the low bit keeps every body byte nonzero, so no start code can appear inside a NAL
    // unit and split it. The count starts at 1 because n includes the header byte.
    for (std::size_t i = 1; i < n; ++i) v.push_back(std::uint8_t(rng() | 1));
  };
  if (key) {
    // A key frame carries its SPS and PPS ahead of the IDR slice, so it becomes three NAL units
    // where a delta frame is one.
    nal(0x67, 14);
    nal(0x68, 4);
  }
  nal(key ? 0x65 : 0x41, size - v.size() - 5);
  return base::Bytes(std::move(v));
}

struct Viewer {
  std::shared_ptr<SrtpTransport> transport;
  std::shared_ptr<media::RtpSession> session;
  std::shared_ptr<media::TrackLocalStaticSample> track;
};

// viewers and frames must both be at least 1: the first viewer's counter supplies the packet
// figure, and both numbers are divisors.
void run(const char* label, srtp::Profile profile, bool protect, int viewers, int frames) {
  media::MediaEngine engine;
  interceptor::Registry reg;
  media::RtpCodecCapability h264{"video/H264", 90000, 0,
                                 "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
  (void)engine.register_codec({h264, 102}, media::MediaKind::Video);
  (void)media::register_default_interceptors(engine, reg);

  std::vector<Viewer> vs;
  for (int i = 0; i < viewers; ++i) {
    Viewer v;
    v.transport = std::make_shared<SrtpTransport>(profile, protect);
    v.session = *media::RtpSession::create(v.transport, reg);
    v.track = std::make_shared<media::TrackLocalStaticSample>(h264, "video", "tavro");
    auto sender = v.session->add_sender(v.track);
    // The sender is bound before the first write_sample, with the codecs registered in the engine
    // above.
    if (!v.session->bind_sender(sender, engine.codecs(media::MediaKind::Video), {})) std::abort();
    vs.push_back(std::move(v));
  }

  for (auto [name, size, key] : {std::tuple{"keyframe", std::size_t(200'000), true},
                                 std::tuple{"delta", std::size_t(20'000), false}}) {
    codec::Sample s{access_unit(size, key), std::chrono::milliseconds(33)};
    // Twenty untimed rounds keep first-use costs out of the figure. The packet counter is read
    // after them, so they don't count there either.
    for (int w = 0; w < 20; ++w)
      for (auto& v : vs) (void)v.track->write_sample(s);
    std::size_t packets_before = vs[0].transport->packets_out;
    auto t0 = Clock::now();
    for (int f = 0; f < frames; ++f)
      for (auto& v : vs) (void)v.track->write_sample(s);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // With 8 viewers and 300 frames there are 2,400 writes; 0.12 s in all would give 50 us each,
    // and for a frame of about 20,000 bytes some 400 MB/s of encoded input.
    double per = secs / (double(frames) * viewers);
    double packets = double(vs[0].transport->packets_out - packets_before) / frames;
    std::printf("%-28s %-9s %7zu B  %5.0f packets  %8.1f us/frame/viewer  %8.1f MB/s\n", label, name, s.data.size(),
                packets, per * 1e6, double(s.data.size()) / per / 1e6);
  }
}

// Packetising alone, for comparison: no interceptors, no SRTP, no buffer.
void packetise_only(int frames) {
  for (auto [name, size, key] : {std::tuple{"keyframe", std::size_t(200'000), true},
                                 std::tuple{"delta", std::size_t(20'000), false}}) {
    auto frame = access_unit(size, key);
    // One packetizer serves all the frames of a size. The 3000 passed with each frame is 1/30 s on
    // the 90000 Hz clock.
    codec::Packetizer pk(1200, 102, 1, codec::payloader_for("video/H264"), codec::new_random_sequencer(), 90000);
    auto t0 = Clock::now();
    std::size_t n = 0;
    for (int f = 0; f < frames; ++f) n += pk.packetize(frame, 3000).size();
    double per = std::chrono::duration<double>(Clock::now() - t0).count() / frames;
    std::printf("%-28s %-9s %7zu B  %5zu packets  %8.1f us/frame/viewer  %8.1f MB/s\n", "packetise only", name,
                frame.size(), n / std::size_t(frames), per * 1e6, double(frame.size()) / per / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int viewers = argc > 1 ? std::atoi(argv[1]) : 8;
  int frames = argc > 2 ? std::atoi(argv[2]) : 300;
  std::printf("one frame to %d viewers, %d frames each, MTU 1200\n", viewers, frames);
  packetise_only(frames);
  // Each run adds to the one before: this one has session and marshalling without SRTP, so
  // subtracting it from the next two leaves the cost of each profile.
  run("session, no SRTP", srtp::Profile::Aes128CmHmacSha1_80, false, viewers, frames);
  run("AES_CM_128_HMAC_SHA1_80", srtp::Profile::Aes128CmHmacSha1_80, true, viewers, frames);
  run("AEAD_AES_128_GCM", srtp::Profile::AeadAes128Gcm, true, viewers, frames);
}
