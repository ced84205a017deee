// Media to headless Chromium, as the host sends it to a browser viewer:
// OpenH264 access units on the H.264 track and Opus on the audio track,
// through our peer connection. Chromium must decode the video (frames
// decoded, no decoding trouble: no picture-loss requests once the keyframe
// is in), receive the audio, and send us receiver reports and a picture
// loss indication, which our video sender's RTCP reader returns. The
// stream starts without its keyframe, so Chromium has to ask for one.
// Runs in the LAN namespace of run_in_lan.sh.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "tests/chromium/host.h"
#include "tests/support/test_media.h"

namespace tavro::tests::chromium {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace pc = webrtc::pc;
namespace media = webrtc::media;
namespace rtcp = webrtc::rtcp;
constexpr const char* kLog = "tavro::tests::chromium";

// The message loop awaits each handler before it takes the next message. A candidate that arrives
// right behind the offer therefore waits until answer() has created pc and set the remote
// description, which addIceCandidate needs. In stats(), counters that the browser leaves out are
// sent as 0, so the checks on the C++ side can compare plain numbers.
constexpr const char* kViewer = R"js(
let pc;
const video = document.createElement('video');
video.autoplay = true;
video.muted = true;
document.body.appendChild(video);
async function answer(m) {
  pc = new RTCPeerConnection();
  const stream = new MediaStream();
  video.srcObject = stream;
  pc.onconnectionstatechange = () => tavro.send({type: 'state', state: pc.connectionState});
  pc.onicecandidate = e => { if (e.candidate) tavro.send({type: 'candidate', candidate: e.candidate.toJSON()}); };
  pc.ontrack = e => { stream.addTrack(e.track); tavro.send({type: 'track', kind: e.track.kind}); };
  await pc.setRemoteDescription({type: 'offer', sdp: m.sdp});
  await pc.setLocalDescription(await pc.createAnswer());
  tavro.send({type: 'answer', sdp: pc.localDescription.sdp});
}
async function stats() {
  const out = {type: 'stats', video: {}, audio: {}};
  for (const s of (await pc.getStats()).values()) {
    if (s.type !== 'inbound-rtp') continue;
    if (s.kind === 'video') {
      out.video = {packets: s.packetsReceived || 0, lost: s.packetsLost || 0, framesReceived: s.framesReceived || 0,
                   framesDecoded: s.framesDecoded || 0, keyFramesDecoded: s.keyFramesDecoded || 0,
                   framesDropped: s.framesDropped || 0, pli: s.pliCount || 0, fir: s.firCount || 0,
                   nack: s.nackCount || 0, width: s.frameWidth || 0, height: s.frameHeight || 0,
                   decoder: s.decoderImplementation || ''};
    } else {
      out.audio = {packets: s.packetsReceived || 0, lost: s.packetsLost || 0,
                   samples: s.totalSamplesReceived || 0, concealed: s.concealedSamples || 0};
    }
  }
  tavro.send(out);
}
for (;;) {
  const m = await tavro.recv();
  if (m.type === 'offer') await answer(m);
  else if (m.type === 'candidate') await pc.addIceCandidate(m.candidate);
  else if (m.type === 'stats') await stats();
}
)js";


// What the RTCP readers of both senders returned, added up over the whole run. receiver_reports
// counts packets, while video_reports and audio_reports count the blocks inside them: one packet
// with a block for each track raises all three by one. worst_fraction_lost is in 256ths, so 64
// means a quarter of the packets.
struct Feedback {
  int pli = 0, receiver_reports = 0, video_reports = 0, audio_reports = 0;
  std::uint8_t worst_fraction_lost = 0;
};

using ChromiumMedia = LanTest;

// Runs in four stages: connect, send for at most 12 s while reading feedback, let the last reports
// arrive, then compare the page's counters with what was sent. The baseline at_key, taken on the
// way, separates the picture requests the test provokes from those that would mean decoding
// trouble.
TEST_F(ChromiumMedia, ChromiumDecodesOurH264AndOpusAndReportsBack) {
  auto h = ChromiumHarness::start(kViewer);
  ASSERT_TRUE(h) << h.error().chain();
  auto& browser = **h;

  TestRuntime rt;
  auto mux = host_mux(rt);
  ASSERT_TRUE(mux);
  auto api = host_api(rt, mux);
  auto created = api->new_peer_connection(pc::Configuration{});
  ASSERT_TRUE(created) << created.error().chain();
  auto peer = *created;
  // Atomic because the state callback writes it while the test's own loop reads it, and the
  // callback may run on another thread.
  std::atomic<bool> connected = false;
  peer->on_peer_connection_state_change([&](pc::PeerConnectionState s) {
    if (s == pc::PeerConnectionState::Connected) connected = true;
  });

  // Both tracks are added before create_offer(), so that the offer describes video and audio and
  // one exchange is enough.
  auto [video, audio] = engine_tracks();
  auto video_sender = peer->add_track(video);
  auto audio_sender = peer->add_track(audio);
  ASSERT_TRUE(video_sender && audio_sender);

  auto offer = peer->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(peer->set_local_description(*offer));
  wait_for_gathering(*peer);
  // The SDP is read back from the peer after gathering instead of being taken from *offer, so that
  // it carries the candidates found in the meantime.
  browser.send({{"type", "offer"}, {"sdp", peer->local_description()->sdp}});

  bool browser_connected = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Both ends must report the connection, since one can get there before the other. The 20 ms
  // receive limit keeps the deadline checked even when the page is silent.
  while (std::chrono::steady_clock::now() < deadline && !(browser_connected && connected)) {
    if (auto m = browser.receive("", 20ms)) {
      if (m->value("type", "") == "answer") {
        auto r = peer->set_remote_description(pc::SessionDescription{pc::SdpType::Answer, (*m)["sdp"]});
        ASSERT_TRUE(r) << r.error().chain() << "\n" << (*m)["sdp"].get<std::string>();
        TLOG_DEBUG(kLog, "answer:\n{}", (*m)["sdp"].get<std::string>());
      } else {
        take_page_message(*m, *peer, browser_connected);
      }
    }
  }
  ASSERT_TRUE(browser_connected && connected) << browser.chromium_output_tail();

  auto enc = testing::H264TestEncoder::create(640, 360, 30, 1'200'000);
  ASSERT_TRUE(enc) << enc.error().message();
  auto opus = testing::OpusTestEncoder::create();
  ASSERT_TRUE(opus);

  Feedback fb;
  // Drains one sender without blocking. Two kinds of empty result end the loop: an empty outer
  // one, which the end of this test expects from a closed connection, and an empty inner one.
  auto read_feedback = [&](media::RtpSender& s, bool is_video) {
    while (auto batch = s.try_read_rtcp()) {
      if (!*batch) break;
      for (const auto& p : **batch) {
        if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
          ++fb.receiver_reports;
          for (const auto& r : rr->reports) {
            // Blocks are matched by SSRC and not by the sender they were read from, because one
            // report can describe both tracks.
            if (r.ssrc == (*video_sender)->ssrc()) ++fb.video_reports;
            if (r.ssrc == (*audio_sender)->ssrc()) ++fb.audio_reports;
            fb.worst_fraction_lost = std::max(fb.worst_fraction_lost, r.fraction_lost);
          }
        } else if (const auto* pli = std::get_if<rtcp::PictureLossIndication>(&p)) {
          // Picture requests count only when read through the video sender, so a packet handed to
          // both readers would not be counted twice.
          if (is_video && pli->media_ssrc == (*video_sender)->ssrc()) ++fb.pli;
        }
      }
    }
  };
  auto browser_stats = [&]() -> json {
    browser.send({{"type", "stats"}});
    auto s = browser.receive("stats", 5s);
    EXPECT_TRUE(s) << "no stats from the page";
    return s ? *s : json::object();
  };

  // Until Chromium asks for a picture, only delta frames go out: the first
  // access unit (the keyframe) is held back.
  bool keyframe_sent = false, key_wanted = false;
  int frames_after_key = 0, audio_packets = 0;
  json at_key;
  const auto start = std::chrono::steady_clock::now();
  // Ticks are scheduled from a fixed start, so small delays in sleeping do not add up. After a
  // slow tick, such as the one that waits for the statistics, sleep_until returns at once until
  // the loop has caught up.
  auto next_frame = start;
  for (int tick = 0; std::chrono::steady_clock::now() - start < 12s; ++tick) {
    next_frame += 20ms;
    std::this_thread::sleep_until(next_frame);
    auto pkt = (*opus)->encode_next();
    ASSERT_TRUE(pkt);
    ASSERT_TRUE(audio->write_sample({*pkt, 20ms}));
    ++audio_packets;
    if (tick % 3 == 0) {  // ~33 fps
      auto au = (*enc)->encode_next(key_wanted);
      ASSERT_TRUE(au);
      bool key = (*enc)->last_was_keyframe();
      // Delta frames always pass; a keyframe passes only once one was requested or already sent.
      // The encoder's opening keyframe is thus encoded but dropped, and after the first request
      // key_wanted lets the next one through.
      if (!key || keyframe_sent || key_wanted) {
        ASSERT_TRUE(video->write_sample({*au, 33ms}));
        if (key) {
          keyframe_sent = true;
          key_wanted = false;
        } else if (keyframe_sent) {
          ++frames_after_key;
        }
      }
    }
    read_feedback(**video_sender, true);
    read_feedback(**audio_sender, false);
    // Only requests before the first keyframe are acted on. Later ones are just counted, so they
    // stay visible in the page's own counter.
    if (fb.pli > 0 && !keyframe_sent) key_wanted = true;
    // Requests sent while the keyframe was still on its way belong in the baseline, hence the wait
    // of 30 delta frames. The count stays at 30 for several ticks, and the null check keeps the
    // page from being asked again in each of them.
    if (keyframe_sent && at_key.is_null() && frames_after_key == 30) at_key = browser_stats()["video"];
    // One video frame per three ticks of 20 ms is one per 60 ms, so 150 delta frames take about 9
    // s and leave some 3 s for the keyframe request.
    if (frames_after_key >= 150) break;
  }
  ASSERT_TRUE(keyframe_sent) << "no PLI from Chromium";
  std::this_thread::sleep_for(1500ms);  // let the last receiver reports come
  read_feedback(**video_sender, true);
  read_feedback(**audio_sender, false);
  json s = browser_stats();
  TLOG_INFO(kLog, "chromium video: {} ({} at 30 frames after the keyframe); audio: {}", s["video"].dump(),
            at_key.dump(), s["audio"].dump());
  TLOG_INFO(kLog, "our senders read {} receiver reports ({} about video, {} about audio), {} PLI, worst loss {}/256",
            fb.receiver_reports, fb.video_reports, fb.audio_reports, fb.pli, fb.worst_fraction_lost);

  const json& v = s["video"];
  EXPECT_GE(v.value("keyFramesDecoded", 0), 1);
  // One frame in ten may be missing, as the last ones can still be in the decoder: of 150 delta
  // frames, 135 must be decoded.
  EXPECT_GE(v.value("framesDecoded", 0), frames_after_key * 9 / 10);
  EXPECT_EQ(v.value("width", 0), 640);
  EXPECT_EQ(v.value("height", 0), 360);
  // Decoding trouble makes Chromium ask for a picture again: no request
  // after the keyframe was in.
  EXPECT_EQ(v.value("pli", 0), at_key.value("pli", -1));
  EXPECT_EQ(v.value("fir", 0), 0);
  EXPECT_EQ(v.value("lost", 0), 0);
  const json& a = s["audio"];
  EXPECT_GE(a.value("packets", 0), audio_packets * 9 / 10);
  EXPECT_GT(a.value("samples", 0), 0);

  EXPECT_GE(fb.pli, 1);
  EXPECT_GE(fb.video_reports, 3);
  EXPECT_GE(fb.audio_reports, 1);
  EXPECT_TRUE(browser.errors().empty());
  peer->close();
  // Compounds that arrived before the close are still handed out; then the
  // reader ends.
  int queued = 0;
  while ((*video_sender)->try_read_rtcp() && queued < 64) ++queued;
  // The cap of 64 turns a reader that never ends into a failed check instead of an endless loop.
  EXPECT_LT(queued, 64);
  EXPECT_FALSE((*video_sender)->try_read_rtcp()) << "the RTCP reader ends with the connection";
}

}  // namespace
}  // namespace tavro::tests::chromium
