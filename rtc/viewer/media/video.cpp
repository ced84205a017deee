/*
 * Turns one H.264 track into BGRA pictures with two parts joined by a bounded queue.
 * h264_track_task builds access units on the async side and pushes them without waiting;
 * decode_thread pops them and runs decode_into_slot, which decodes, converts and publishes. Two
 * shared counters carry the outcome back: from decoded and trouble, KeyframePacer judges on the
 * task's side whether a keyframe request is due. When the task ends, its sender goes away, and
 * that lets the thread finish.
 */
#include "rtc/viewer/media/video.h"

#include <wels/codec_api.h>

#include <functional>

#include "base/log.h"
#include "platform/thread_name.h"
#include "rtc/viewer/media/tracks.h"
#include "webrtc/codec/sample_builder.h"
#include "webrtc/interceptor/nack.h"
#include "webrtc/media/track.h"

namespace tavro::rtc::viewer::media {

namespace {
constexpr std::string_view kLog = "tavro_rtc::viewer::media";
}

// An early error return destroys d, so the destructor does the cleanup: it skips a null dec_ and
// still releases a decoder whose Initialize failed.
base::Result<std::unique_ptr<H264Decoder>> H264Decoder::create() {
  std::unique_ptr<H264Decoder> d(new H264Decoder);
  if (WelsCreateDecoder(&d->dec_) != 0 || !d->dec_) {
    d->dec_ = nullptr;
    return std::unexpected(base::Error("decoder creation failed"));
  }
  int quiet = WELS_LOG_QUIET;
  d->dec_->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  int threads = 0;
  d->dec_->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads);
  SDecodingParam p{};
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  // With concealment off, a damaged unit comes back as an error instead of a patched-up picture,
  // and the trouble count depends on those errors.
  p.eEcActiveIdc = ERROR_CON_DISABLE;
  if (long rc = d->dec_->Initialize(&p); rc != 0) {
    return std::unexpected(base::Error::msg("decoder initialisation failed ({})", rc));
  }
  return d;
}

H264Decoder::~H264Decoder() {
  if (dec_) {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }
}

base::Result<std::optional<I420View>> H264Decoder::decode(std::span<const std::uint8_t> unit) {
  std::uint8_t* planes[3] = {};
  SBufferInfo info{};
  const DECODING_STATE st = dec_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
  // Any state but dsErrorFree discards the unit's output, even if a picture came with it.
  if (st != dsErrorFree) return std::unexpected(base::Error::msg("decoding state {:#x}", static_cast<int>(st)));
  if (info.iBufferStatus != 1) {
    // A stream with reordering may hold its picture back: ask for it.
    info = SBufferInfo{};
    // The return value is not looked at: iBufferStatus, cleared just above, tells whether a
    // picture came out.
    dec_->FlushFrame(planes, &info);
  }
  if (info.iBufferStatus != 1) return std::nullopt;
  const auto& sys = info.UsrData.sSystemBuffer;
  I420View v;
  // The planes stay in the decoder's memory; the view only points at them, hence its short life.
  v.y = planes[0];
  v.u = planes[1];
  v.v = planes[2];
  v.stride_y = static_cast<std::size_t>(sys.iStride[0]);
  v.stride_u = v.stride_v = static_cast<std::size_t>(sys.iStride[1]);
  v.width = static_cast<std::uint32_t>(sys.iWidth);
  v.height = static_cast<std::uint32_t>(sys.iHeight);
  return v;
}

// trouble_at_last_ moves only when a request is granted, so trouble that grows within the blocked
// second is not forgotten: it makes the first call after that second return true.
bool KeyframePacer::due(Clock::time_point now, std::uint64_t decoded, std::uint64_t trouble) {
  if (decoded != 0 && trouble <= trouble_at_last_) return false;
  if (now - last_ < std::chrono::seconds(1)) return false;
  trouble_at_last_ = trouble;
  last_ = now;
  return true;
}

base::Result<bool> decode_into_slot(H264Decoder& decoder, const ViewerShared& shared,
                                    std::span<const std::uint8_t> unit) {
  auto pic = decoder.decode(unit);
  if (!pic) return std::unexpected(std::move(pic.error()));
  if (!*pic) return false;
  const I420View& v = **pic;
  // Each picture gets a buffer of its own, converted into directly, so the
  // slot hands it to the window without another copy.
  VideoFrame f;
  // Widening width first keeps the product out of 32-bit arithmetic; 1920 x 1080 gives 8,294,400
  // bytes.
  f.data.resize(std::size_t{v.width} * v.height * 4);
  f.width = v.width;
  f.height = v.height;
  i420_to_bgra(v, f.data.data());
  shared.frame->put(std::move(f));
  shared.frame_count->fetch_add(1);
  return true;
}

void decode_thread(ViewerShared shared, base::Receiver<base::Bytes> units, Counter decoded, Counter trouble) {
  ThreadTicket ticket;
  platform::set_current_thread_name("tavro-watch-h264");
  auto decoder = H264Decoder::create();
  if (!decoder) {
    TLOG_ERROR(kLog, "openh264: {}", decoder.error());
    shared.status("não deu pra abrir o decodificador de vídeo");
    return;
  }
  while (auto unit = units.pop_blocking()) {
    // Checked after the pop, so a unit already taken is dropped undecoded once the viewer stops.
    if (shared.stopping()) return;
    auto r = decode_into_slot(**decoder, shared, unit->span());
    // A rejected unit does not end the thread, and a unit that completes no picture changes
    // neither counter.
    if (!r) {
      TLOG_DEBUG(kLog, "h264 decode: {}", r.error());
      trouble->fetch_add(1);
    } else if (*r) {
      decoded->fetch_add(1);
    }
  }
}

boost::asio::awaitable<void> h264_track_task(std::shared_ptr<webrtc::media::TrackRemote> track, ViewerShared shared,
                                             std::weak_ptr<webrtc::pc::PeerConnection> pc) {
  // A lost packet is waited for as long as the viewer asks for it again,
  // and no longer: every later picture waits with it.
  constexpr webrtc::interceptor::NackGeneratorOptions kNack{};
  webrtc::codec::SampleBuilder builder(kVideoMaxLate, webrtc::codec::depacketizer_for("video/H264"), 90000,
                                       kNack.interval * kNack.max_nacks_per_packet);
  auto [tx, rx] = base::bounded<base::Bytes>(kDecodeQueue);
  auto decoded = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto trouble = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The thread ends once this task is gone and it has drained the queue.
  // Without it the queue has no receiver, so every unit counts as trouble.
  shared.threads->spawn([shared, rx = std::move(rx), decoded, trouble]() mutable {
    decode_thread(std::move(shared), std::move(rx), std::move(decoded), std::move(trouble));
  });
  const std::uint32_t ssrc = track->ssrc();
  request_keyframe(pc, ssrc);
  KeyframePacer pacer(KeyframePacer::Clock::now());

  const std::function<void(webrtc::codec::Sample&)> hand_over = [&](webrtc::codec::Sample& sample) {
    // A full queue drops the unit rather than stalling the RTP reader. Later pictures may refer to
    // the lost one, so the drop counts as trouble and leads to a keyframe request.
    if (tx.try_push(std::move(sample.data)) != base::PushStatus::Ok) trouble->fetch_add(1);
  };
  const std::function<void()> check_keyframe = [&] {
    if (pacer.due(KeyframePacer::Clock::now(), decoded->load(), trouble->load())) request_keyframe(pc, ssrc);
  };
  // The callbacks hold references to this coroutine's locals, which stay alive because
  // read_samples is awaited here to its end.
  co_await read_samples(*track, shared, builder, hand_over, check_keyframe);
}

}  // namespace tavro::rtc::viewer::media
