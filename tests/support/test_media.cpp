/*
 * Produces and checks media through the real OpenH264 and Opus libraries. Each create() returns a
 * ready object or an error, and the destructors release the library handles, also when create()
 * stops halfway. The encoders draw or compute their own input from a counter that runs on between
 * calls, so output depends on how many frames came before. The decoders keep stream state too, so
 * packets should be fed in order to the same object.
 */
#include "tests/support/test_media.h"

#include <cmath>
#include <cstring>

#include <opus/opus.h>
#include <wels/codec_api.h>

namespace tavro::testing {

using base::Error;

base::Result<std::unique_ptr<H264TestEncoder>> H264TestEncoder::create(int width, int height, int fps, int bitrate) {
  std::unique_ptr<H264TestEncoder> e(new H264TestEncoder(width, height));
  if (WelsCreateSVCEncoder(&e->enc_) != 0 || !e->enc_) return std::unexpected(Error("openh264: no encoder"));
  int quiet = WELS_LOG_QUIET;
  e->enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  e->enc_->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.fMaxFrameRate = float(fps);
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  // Zero turns off periodic keyframes, so a caller that needs one at a given point asks
  // encode_next for it.
  p.uiIntraPeriod = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // With skipping on, rate control could drop a frame and leave an access unit empty.
  p.bEnableFrameSkip = false;
  p.iMultipleThreadIdc = 1;
  p.sSpatialLayers[0].iVideoWidth = width;
  p.sSpatialLayers[0].iVideoHeight = height;
  p.sSpatialLayers[0].fFrameRate = float(fps);
  p.sSpatialLayers[0].iSpatialBitrate = bitrate;
  p.sSpatialLayers[0].uiProfileIdc = PRO_BASELINE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (e->enc_->InitializeExt(&p) != 0) return std::unexpected(Error("openh264: encoder initialisation failed"));
  int format = videoFormatI420;
  e->enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  // I420 needs a full-size luma plane and two quarter-size chroma planes: 640x480 gives 307200 + 2
  // * 76800 = 460800 bytes. Width and height should be even, since the plane offsets in
  // encode_next halve them.
  e->picture_.resize(std::size_t(width) * height * 3 / 2);
  return e;
}

H264TestEncoder::~H264TestEncoder() {
  if (enc_) {
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }
}

base::Result<base::Bytes> H264TestEncoder::encode_next(bool keyframe) {
  // A diagonal gradient that scrolls, and a bright square that moves.
  const int w = width_, h = height_, t = index_;
  std::uint8_t* y = picture_.data();
  std::uint8_t* u = y + w * h;
  std::uint8_t* v = u + (w / 2) * (h / 2);
  // The mask wraps the gradient at 256. Four levels a frame means that the background repeats
  // after 64 frames.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[r * w + c] = std::uint8_t((r + c + t * 4) & 0xFF);
  // The modulus keeps the 40-pixel square inside the picture, so both dimensions must be greater
  // than 40. At 640x480, frame 100 puts it at x = 700 % 600 = 100 and y = 500 % 440 = 60.
  int bx = (t * 7) % (w - 40), by = (t * 5) % (h - 40);
  for (int r = by; r < by + 40; ++r) std::memset(y + r * w + bx, 235, 40);
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      // An amplitude of 50 around the neutral 128 stays within 78 to 178, so the cast to a byte
      // cannot overflow.
      u[r * (w / 2) + c] = std::uint8_t(128 + 50 * std::sin((c + t) * 0.05));
      v[r * (w / 2) + c] = std::uint8_t(128 + 50 * std::cos((r + t) * 0.05));
    }
  SSourcePicture pic{};
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = w;
  pic.iStride[1] = pic.iStride[2] = w / 2;
  pic.pData[0] = y;
  pic.pData[1] = u;
  pic.pData[2] = v;
  pic.uiTimeStamp = std::int64_t(t) * 33;
  // Must come before EncodeFrame to affect this picture.
  if (keyframe) enc_->ForceIntraFrame(true);
  SFrameBSInfo info{};
  if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess) return std::unexpected(Error("openh264: encode failed"));
  // Advances only after a successful encode, so a call after a failure draws the same picture
  // again.
  ++index_;
  std::vector<std::uint8_t> au;
  // The output comes in layers, and parameter sets may have one of their own, so all are joined in
  // order. A layer's NAL units lie back to back in its buffer: lengths 10 and 4 mean 14 bytes to
  // copy.
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t len = 0;
    for (int n = 0; n < layer.iNalCount; ++n) len += std::size_t(layer.pNalLengthInByte[n]);
    au.insert(au.end(), layer.pBsBuf, layer.pBsBuf + len);
  }
  last_key_ = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
  return base::Bytes(std::move(au));
}

base::Result<std::unique_ptr<H264TestDecoder>> H264TestDecoder::create() {
  auto d = std::make_unique<H264TestDecoder>();
  if (WelsCreateDecoder(&d->dec_) != 0 || !d->dec_) return std::unexpected(Error("openh264: no decoder"));
  int quiet = WELS_LOG_QUIET;
  d->dec_->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam p{};
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (d->dec_->Initialize(&p) != 0) return std::unexpected(Error("openh264: decoder initialisation failed"));
  return d;
}

H264TestDecoder::~H264TestDecoder() {
  if (dec_) {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }
}

base::Result<bool> H264TestDecoder::decode(std::span<const std::uint8_t> au) {
  std::uint8_t* planes[3] = {};
  SBufferInfo info{};
  DECODING_STATE st = dec_->DecodeFrameNoDelay(au.data(), int(au.size()), planes, &info);
  if (st != dsErrorFree) return std::unexpected(Error(fmt::format("openh264: decoding state {:#x}", int(st))));
  // No picture yet is not an error. The stored width and height stay those of the last picture
  // delivered.
  if (info.iBufferStatus != 1) return false;
  width_ = info.UsrData.sSystemBuffer.iWidth;
  height_ = info.UsrData.sSystemBuffer.iHeight;
  return true;
}

base::Result<std::unique_ptr<OpusTestEncoder>> OpusTestEncoder::create() {
  auto e = std::make_unique<OpusTestEncoder>();
  int err = 0;
  e->enc_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK) return std::unexpected(Error(fmt::format("opus: {}", opus_strerror(err))));
  return e;
}

OpusTestEncoder::~OpusTestEncoder() {
  if (enc_) opus_encoder_destroy(enc_);
}

base::Result<base::Bytes> OpusTestEncoder::encode_next() {
  std::int16_t pcm[960 * 2];
  // sample_ runs on across calls to keep the tone's phase continuous. A packet holds 440 * 0.02 =
  // 8.8 cycles, so starting from zero each time would put a jump at every packet boundary.
  for (int i = 0; i < 960; ++i, ++sample_) {
    auto s = std::int16_t(8000 * std::sin(2 * M_PI * 440.0 * double(sample_) / 48000.0));
    pcm[2 * i] = pcm[2 * i + 1] = s;
  }
  // 4000 bytes is only the upper limit given to the encoder; the buffer is cut to the real size
  // afterwards.
  std::vector<std::uint8_t> out(4000);
  int n = opus_encode(enc_, pcm, 960, out.data(), int(out.size()));
  if (n < 0) return std::unexpected(Error(fmt::format("opus: {}", opus_strerror(n))));
  out.resize(std::size_t(n));
  return base::Bytes(std::move(out));
}

base::Result<std::unique_ptr<OpusTestDecoder>> OpusTestDecoder::create() {
  auto d = std::make_unique<OpusTestDecoder>();
  int err = 0;
  d->dec_ = opus_decoder_create(48000, 2, &err);
  if (err != OPUS_OK) return std::unexpected(Error(fmt::format("opus: {}", opus_strerror(err))));
  return d;
}

OpusTestDecoder::~OpusTestDecoder() {
  if (dec_) opus_decoder_destroy(dec_);
}

base::Result<int> OpusTestDecoder::decode(std::span<const std::uint8_t> packet) {
  // 5760 samples per channel is 120 ms at 48 kHz, the longest an Opus packet can last, and pcm_
  // has room for twice that because the output is stereo.
  int n = opus_decode_float(dec_, packet.data(), opus_int32(packet.size()), pcm_.data(), 5760, 0);
  if (n < 0) return std::unexpected(Error(fmt::format("opus: {}", opus_strerror(n))));
  return n;
}

}  // namespace tavro::testing
