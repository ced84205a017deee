/*
 * Compresses NV12 pictures to H.264 on one output thread per session. Callers queue frames and
 * change settings under the core's mutex; the output thread takes frames in order, creates the
 * encoder if that has not happened yet, applies pending changes, encodes, and hands the result to
 * the callback with the mutex released. One condition variable serves both directions: it wakes
 * the output thread for new frames or invalidation, and wakes callers waiting for room or for the
 * queue to drain. Creating the encoder fixes the profile, entropy, real-time and colour settings;
 * rates and key-frame intervals can still change afterwards.
 */
#include "platform/linux/openh264_session.h"

#include <wels/codec_api.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_group.h"
#include "platform/convert.h"
#include "platform/thread_name.h"

namespace tavro::platform::linux_backend {

using namespace compression;

// Shared by the back end and its sessions, whose output threads add to it at the same time, hence
// atomics. Shared ownership lets a session go on counting after the back end is gone.
struct OpenH264Backend::Counters {
  std::atomic<uint64_t> frames{0}, encode_ns{0}, encode_cpu_ns{0}, max_encode_ns{0};
};

namespace {

uint64_t clock_ns(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Cores this process may run on (its affinity, not the machine's total).
unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // Reached when the affinity call fails, for instance because the kernel's mask is larger than
  // cpu_set_t. hardware_concurrency() may return 0, so the result is raised to at least 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Frames waiting for the encoder beyond this are dropped, oldest first: a
// real-time session keeps latency low rather than catching up.
constexpr std::size_t kMaxWaitingFrames = 3;

// What the caller has asked for so far. It is read when the encoder is created; later changes must
// also go through the live_ fields of Core to reach the running encoder.
struct Settings {
  ProfileLevel profile = ProfileLevel::kH264BaselineAutoLevel;
  EntropyMode entropy = EntropyMode::kCAVLC;
  bool real_time = false;
  int64_t max_key_frame_interval = 0;         // 0: no limit
  double max_key_frame_interval_duration = 0; // 0: no limit
  double expected_frame_rate = 0;             // 0: not given
  std::optional<ColorStandard> primaries, transfer, matrix;
  int64_t average_bit_rate = 0;               // 0: not given
  int64_t max_bit_rate = 0;                   // from the data-rate limits; 0: none
};

bool is_number(const PropertyValue& v) {
  return std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v);
}
// Gives 0 for a value that is not a number, so callers test is_number() first to tell that from a
// real 0.
double number(const PropertyValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  return 0;
}

// Maps a colour standard to the code points of the H.264 video usability information. The property
// matters only for BT.601, where primaries and transfer/matrix use different codes.
unsigned char vui_code(ColorStandard c, Property p) {
  switch (c) {
    case ColorStandard::kITU_R_709_2:
      return 1;
    case ColorStandard::kITU_R_601_4:
      return p == Property::kColorPrimaries ? 5 : 6;  // bt470bg primaries; smpte170m transfer/matrix
    case ColorStandard::kSMPTE_C:
      return 6;
  }
  // 2 means unspecified, the same value initialise_locked() writes for a colour property that was
  // not set.
  return 2;
}

// A queued picture with its timing. A dropped entry stays in the queue without its picture, so the
// callback still reports it, in order, with its source_refcon.
struct Frame {
  std::shared_ptr<PixelBuffer> picture;
  MediaTime pts, duration;
  bool force_key_frame = false;
  bool dropped = false;
  void* source_refcon = nullptr;
};

// State shared by the session object and its output thread, both of which own it. It therefore
// outlives a session that is destroyed from inside its own callback. Fields from m down to
// output_thread_id are guarded by m, except where noted.
struct Core {
  OpenH264Backend::Mode mode = OpenH264Backend::Mode::kRealTime;
  std::shared_ptr<OpenH264Backend::Counters> counters;
  int width = 0, height = 0;
  OutputCallback callback = nullptr;
  void* refcon = nullptr;

  std::mutex m;
  std::condition_variable cv;
  Settings settings;
  // Set once the encoder is ready and never cleared. From then on set_property() refuses the fixed
  // settings and forwards the others.
  bool prepared = false;
  bool invalidated = false;
  bool busy = false;             // the output thread works on a frame
  std::deque<Frame> frames;
  // Rate and interval changes made while frames flow, applied by the output
  // thread before its next frame.
  std::optional<int64_t> live_bit_rate, live_max_bit_rate, live_intra_period;
  std::optional<double> live_frame_rate;
  // Kept apart from output_thread because that object loses its id once it is joined or moved
  // away, while calls made from the callback still need the comparison.
  std::thread::id output_thread_id;
  std::thread output_thread;

  // Touched only by whoever initialises (under m, before any frame) and by the output thread.
  ISVCEncoder* encoder = nullptr;
  std::vector<uint8_t> chroma;  // the Cb plane, then the Cr plane
  // Taken from the latest frame that carried parameter sets and reused for the frames after it
  // that carry none.
  std::shared_ptr<const FormatDescription> format;

  // Runs once both owners have let go, so the output thread can no longer be using the encoder.
  // invalidate() must have joined or moved output_thread by then, since destroying a joinable
  // std::thread ends the process.
  ~Core() {
    if (encoder) {
      encoder->Uninitialize();
      WelsDestroySVCEncoder(encoder);
    }
  }

  EUsageType usage_type(bool real_time) const {
    if (mode == OpenH264Backend::Mode::kScreenContent) {
      return real_time ? SCREEN_CONTENT_REAL_TIME : SCREEN_CONTENT_NON_REAL_TIME;
    }
    return real_time ? CAMERA_VIDEO_REAL_TIME : CAMERA_VIDEO_NON_REAL_TIME;
  }

  // The shorter of the frame limit and the time limit, in frames; 0 means no limit. An interval of
  // 300 frames with 2 seconds at 30 fps gives min(300, 60) = 60. A very short duration is raised
  // to 1 frame, because rounding it to 0 would switch the limit off.
  int intra_period() const {
    const double fps = settings.expected_frame_rate > 0 ? settings.expected_frame_rate : 30.0;
    int64_t period = settings.max_key_frame_interval;
    if (settings.max_key_frame_interval_duration > 0) {
      const auto by_time = std::max<int64_t>(1, std::llround(settings.max_key_frame_interval_duration * fps));
      period = period > 0 ? std::min(period, by_time) : by_time;
    }
    return static_cast<int>(std::clamp<int64_t>(period, 0, 1 << 30));
  }

  int64_t default_bit_rate() const {
    // About what a hardware encoder picks for screen content when not told.
    return std::max<int64_t>(100'000, static_cast<int64_t>(width) * height * 2);
  }

  // Creates and configures the encoder from the settings. The caller must hold m, so that no
  // setting changes midway and set_property() sees prepared in step with the encoder. A failure
  // leaves encoder null and prepared false, so the next call tries again from the start.
  Status initialise_locked() {
    if (prepared) return kNoErr;
    if (WelsCreateSVCEncoder(&encoder) != 0 || !encoder) {
      encoder = nullptr;
      return kCouldNotFindVideoEncoderErr;
    }
    int quiet = WELS_LOG_QUIET;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

    SEncParamExt p;
    encoder->GetDefaultParams(&p);
    const float fps = static_cast<float>(settings.expected_frame_rate > 0 ? settings.expected_frame_rate : 30.0);
    const int64_t bit_rate = settings.average_bit_rate > 0 ? settings.average_bit_rate : default_bit_rate();
    // A ceiling below the target is raised to it: a 3 Mbit/s limit with a 5 Mbit/s target gives 5
    // Mbit/s for both.
    int64_t max_rate = settings.max_bit_rate > 0 ? std::max(settings.max_bit_rate, bit_rate) : 0;
    p.iUsageType = usage_type(settings.real_time);
    p.iPicWidth = width;
    p.iPicHeight = height;
    p.iRCMode = RC_BITRATE_MODE;
    p.iTargetBitrate = static_cast<int>(std::min<int64_t>(bit_rate, INT32_MAX));
    p.iMaxBitrate = max_rate > 0 ? static_cast<int>(std::min<int64_t>(max_rate, INT32_MAX)) : UNSPECIFIED_BIT_RATE;
    p.fMaxFrameRate = fps;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.uiIntraPeriod = static_cast<unsigned>(intra_period());
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // encode() takes only parameter sets out of the stream, so prefix NAL units would end up in
    // the sample data.
    p.bPrefixNalAddingCtrl = false;
    // Rate limits are met through the quantiser, never by skipping pictures:
    // a skipped picture would also swallow a requested key frame.
    p.bEnableFrameSkip = false;
    // Key frames come when asked for or when the interval says so, as from a
    // hardware session; not whenever the picture changes a lot. (The
    // encoder's screen-content modes force this detection on.)
    p.bEnableSceneChangeDetect = false;
    const bool cabac_profile = settings.profile == ProfileLevel::kH264MainAutoLevel ||
                               settings.profile == ProfileLevel::kH264HighAutoLevel;
    // Baseline does not allow CABAC. A CABAC request made with it is accepted by set_property()
    // but coded as CAVLC here, so profile and entropy mode can be set in either order.
    p.iEntropyCodingModeFlag = (cabac_profile && settings.entropy == EntropyMode::kCABAC) ? 1 : 0;

    const unsigned cores = usable_cores();
    // From 921,600 pixels up, as many threads as usable cores, to a maximum of 4; smaller pictures
    // get one. 1920x1080 on 8 cores uses 4, 640x480 uses 1.
    const int threads = static_cast<long>(width) * height >= 1280L * 720 ? static_cast<int>(std::min(cores, 4u)) : 1;
    p.iMultipleThreadIdc = threads;

    auto& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = width;
    layer.iVideoHeight = height;
    layer.fFrameRate = fps;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iMaxBitrate;
    switch (settings.profile) {
      case ProfileLevel::kH264MainAutoLevel: layer.uiProfileIdc = PRO_MAIN; break;
      case ProfileLevel::kH264HighAutoLevel: layer.uiProfileIdc = PRO_HIGH; break;
      default: layer.uiProfileIdc = PRO_BASELINE; break;
    }
    layer.uiLevelIdc = LEVEL_UNKNOWN;
    // Slices are the unit of parallel work, so there is one for each thread. A picture may thus
    // come out as several slice NAL units, which encode() joins into one sample.
    if (threads > 1) {
      layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
      layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(threads);
    } else {
      layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    }
    // One known colour property is enough to write the description; the others are then marked 2,
    // unspecified.
    if (settings.primaries || settings.transfer || settings.matrix) {
      layer.bVideoSignalTypePresent = true;
      layer.uiVideoFormat = 5;  // unspecified
      layer.bFullRange = false;
      layer.bColorDescriptionPresent = true;
      layer.uiColorPrimaries = settings.primaries ? vui_code(*settings.primaries, Property::kColorPrimaries) : 2;
      layer.uiTransferCharacteristics =
          settings.transfer ? vui_code(*settings.transfer, Property::kTransferFunction) : 2;
      layer.uiColorMatrix = settings.matrix ? vui_code(*settings.matrix, Property::kYCbCrMatrix) : 2;
    }
    if (encoder->InitializeExt(&p) != 0) {
      WelsDestroySVCEncoder(encoder);
      encoder = nullptr;
      return kVideoEncoderMalfunctionErr;
    }
    int format_i420 = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format_i420);
    // Two quarter-size planes for 4:2:0 chroma, allocated once here because a session's picture
    // size never changes.
    chroma.assign(static_cast<std::size_t>(width / 2) * (height / 2) * 2, 0);
    prepared = true;
    return kNoErr;
  }

  // Runs on the output thread between frames, with the encoder already created. Pending values are
  // taken and cleared under m, then applied without it, so callers are not held up. Several
  // changes to one property before a frame collapse into the last one.
  void apply_live_changes() {
    std::optional<int64_t> rate, max_rate, period;
    std::optional<double> fps;
    {
      std::lock_guard lk(m);
      rate = std::exchange(live_bit_rate, std::nullopt);
      max_rate = std::exchange(live_max_bit_rate, std::nullopt);
      period = std::exchange(live_intra_period, std::nullopt);
      fps = std::exchange(live_frame_rate, std::nullopt);
    }
    if (max_rate || rate) {
      // The encoder clamps the target to its maximum: raise the ceiling
      // before the target and lower it after.
      SBitrateInfo target{SPATIAL_LAYER_ALL, static_cast<int>(std::min<int64_t>(rate.value_or(0), INT32_MAX))};
      SBitrateInfo ceiling{SPATIAL_LAYER_ALL, static_cast<int>(std::min<int64_t>(max_rate.value_or(0), INT32_MAX))};
      // Keeps the ceiling at or above a target set in the same batch, as initialise_locked() does:
      // a limit of 3,000,000 with a rate of 5,000,000 becomes 5,000,000.
      if (max_rate && rate && *max_rate < *rate) ceiling.iBitrate = target.iBitrate;
      if (max_rate) encoder->SetOption(ENCODER_OPTION_MAX_BITRATE, &ceiling);
      if (rate) encoder->SetOption(ENCODER_OPTION_BITRATE, &target);
      if (max_rate) encoder->SetOption(ENCODER_OPTION_MAX_BITRATE, &ceiling);
    }
    if (fps) {
      float f = static_cast<float>(*fps);
      encoder->SetOption(ENCODER_OPTION_FRAME_RATE, &f);
    }
    if (period) {
      int idr = static_cast<int>(*period);
      encoder->SetOption(ENCODER_OPTION_IDR_INTERVAL, &idr);
    }
  }

  // Points the encoder's planar input at the picture: luma read in place,
  // chroma split into Cb and Cr. The picture must stay locked while the
  // encoder reads it.
  bool load_picture(PixelBuffer& pb, SSourcePicture& pic) {
    // A picture of another size or pixel format is refused here, and run() then reports the frame
    // as dropped.
    if (pb.width() != width || pb.height() != height) return false;
    if (pb.pixel_format() != PixelFormat::kNV12VideoRange && pb.pixel_format() != PixelFormat::kNV12FullRange) {
      return false;
    }
    const uint8_t* y = pb.base_address_of_plane(0);
    const uint8_t* uv = pb.base_address_of_plane(1);
    if (!y || !uv) return false;
    const int cw = width / 2, ch = height / 2;
    uint8_t* cb = chroma.data();
    // Cr starts right after Cb. At 1280x720 each plane is 640x360, so Cr begins at byte 230,400.
    uint8_t* cr = cb + static_cast<std::size_t>(cw) * ch;
    convert::split_cbcr(uv, pb.bytes_per_row_of_plane(1), cw, ch, cb, cw, cr, cw);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = width;
    pic.iPicHeight = height;
    // Luma keeps the buffer's own row length, so padded rows need no copy; the chroma rows are
    // tightly packed.
    pic.iStride[0] = static_cast<int>(pb.bytes_per_row_of_plane(0));
    pic.iStride[1] = pic.iStride[2] = cw;
    pic.pData[0] = const_cast<uint8_t*>(y);  // only read
    pic.pData[1] = cb;
    pic.pData[2] = cr;
    return true;
  }

  // One compressed frame in the shape callers expect, or nullptr when the
  // encoder produced nothing.
  std::shared_ptr<SampleBuffer> encode(Frame& f) {
    if (!f.picture) return nullptr;
    SFrameBSInfo info{};
    int rc;
    uint64_t wall, cpu;
    {
      // The lock covers loading and encoding, because the encoder reads luma straight from the
      // buffer. It ends with this block, before the output is reshaped.
      PixelBufferLock lock(*f.picture, PixelBuffer::kReadOnly);
      SSourcePicture pic{};
      if (!load_picture(*f.picture, pic)) return nullptr;
      // Applies to the next picture encoded, so it has to come before EncodeFrame.
      if (f.force_key_frame) encoder->ForceIntraFrame(true);
      // The encoder counts in milliseconds, so 1.5 s becomes 1500. The sample built below carries
      // the caller's exact pts, so this rounding does not reach the output.
      pic.uiTimeStamp = f.pts.is_numeric() ? static_cast<long long>(f.pts.seconds() * 1000.0) : 0;
      const uint64_t wall0 = clock_ns(CLOCK_MONOTONIC), cpu0 = clock_ns(CLOCK_THREAD_CPUTIME_ID);
      rc = encoder->EncodeFrame(&pic, &info);
      wall = clock_ns(CLOCK_MONOTONIC) - wall0;
      // This clock covers the calling thread only; work the encoder does on threads of its own is
      // not in the figure.
      cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    }
    counters->frames += 1;
    counters->encode_ns += wall;
    counters->encode_cpu_ns += cpu;
    // Raises the shared maximum without a lock. A failed exchange reloads m with the current
    // value, so the loop ends either when wall is stored or when another session has stored
    // something at least as large.
    for (uint64_t m = counters->max_encode_ns; wall > m && !counters->max_encode_ns.compare_exchange_weak(m, wall);) {
    }
    if (rc != cmResultSuccess) return nullptr;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid ||
        info.iFrameSizeInBytes <= 0) {
      return nullptr;
    }

    std::vector<std::vector<uint8_t>> parameter_sets;
    std::vector<uint8_t> data;
    data.reserve(static_cast<std::size_t>(info.iFrameSizeInBytes) + 64);
    bool idr = info.eFrameType == videoFrameTypeIDR;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      const uint8_t* p = layer.pBsBuf;
      for (int n = 0; n < layer.iNalCount; ++n) {
        const int len = layer.pNalLengthInByte[n];
        const uint8_t* nal = p;
        int nal_len = len;
        // The encoder writes Annex-B start codes; callers of a session get
        // bare units.
        if (nal_len >= 4 && nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1) {
          nal += 4;
          nal_len -= 4;
        } else if (nal_len >= 3 && nal[0] == 0 && nal[1] == 0 && nal[2] == 1) {
          nal += 3;
          nal_len -= 3;
        }
        // Steps by the full length, start code included, since the units of a layer lie back to
        // back. It must come before the continue statements below, or the next unit would be read
        // from the wrong place.
        p += len;
        if (nal_len <= 0) continue;
        // The low five bits of the first byte hold the unit type: 0x67 gives 7 (SPS), 0x68 gives 8
        // (PPS), 0x65 gives 5 (IDR slice). Parameter sets go to the format description, not into
        // the data.
        const int type = nal[0] & 0x1F;
        if (type == 7 || type == 8) {
          parameter_sets.emplace_back(nal, nal + nal_len);
          continue;
        }
        if (type == 5) idr = true;
        const auto n32 = static_cast<uint32_t>(nal_len);
        // A four-byte big-endian length replaces the start code: 300 bytes is written as 00 00 01
        // 2C. The 4 passed to make_h264 below states this prefix size and must match it.
        const uint8_t prefix[4] = {static_cast<uint8_t>(n32 >> 24), static_cast<uint8_t>(n32 >> 16),
                                   static_cast<uint8_t>(n32 >> 8), static_cast<uint8_t>(n32)};
        data.insert(data.end(), prefix, prefix + 4);
        data.insert(data.end(), nal, nal + nal_len);
      }
    }
    if (!parameter_sets.empty()) format = FormatDescription::make_h264(std::move(parameter_sets), 4);
    // Output with parameter sets alone yields no sample, but the new format is kept for later
    // frames.
    if (data.empty()) return nullptr;

    SampleBuffer::Init init;
    init.data = std::make_shared<BlockBuffer>(std::move(data));
    init.format = format;
    init.pts = f.pts;
    init.duration = f.duration;
    init.attachments = std::vector<Attachments>{
        idr ? Attachments{{kAttachmentDependsOnOthers, false}}
            : Attachments{{kAttachmentNotSync, true}, {kAttachmentDependsOnOthers, true}}};
    return std::make_shared<SampleBuffer>(std::move(init));
  }

  // The output thread's loop, which ends on invalidation. Each frame it takes leads to one
  // callback unless the session has been invalidated by then. Encoding and the callback run
  // without m, so callers can queue frames meanwhile and the callback may call back into the
  // session.
  void run() {
    set_current_thread_name("tavro.vt.output");
    std::unique_lock lk(m);
    for (;;) {
      cv.wait(lk, [&] { return invalidated || !frames.empty(); });
      if (invalidated) break;
      Frame f = std::move(frames.front());
      frames.pop_front();
      // Set in the same locked section as the pop; otherwise complete_frames() could see an empty
      // queue and return before this frame was delivered.
      busy = true;
      // Creates the encoder if prepare_to_encode_frames() was not called. On failure the callback
      // gets the error status with the dropped flag, and the next frame tries again.
      Status init_status = initialise_locked();
      lk.unlock();

      std::shared_ptr<SampleBuffer> sample;
      uint32_t flags = kAsynchronous;
      if (!f.dropped && init_status == kNoErr) {
        apply_live_changes();
        sample = encode(f);
      }
      if (!sample) flags |= kFrameDropped;
      f.picture.reset();

      lk.lock();
      // Looks again because the session may have been invalidated while the frame was being
      // encoded; its result is then discarded.
      const bool deliver = !invalidated;
      lk.unlock();
      if (deliver) callback(refcon, f.source_refcon, init_status, flags, sample);
      lk.lock();
      busy = false;
      // Wakes callers waiting for room as well as those in complete_frames().
      cv.notify_all();
    }
    busy = false;
    cv.notify_all();
  }
};

class OpenH264Session : public Session {
 public:
  explicit OpenH264Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~OpenH264Session() override { invalidate(); }

  // Checks the value's type before anything else, so a wrong type gives kParameterErr even when
  // the property is already read-only. Accepted values go into the settings; once the encoder
  // exists, those it can change while running are also left for apply_live_changes().
  Status set_property(Property key, const PropertyValue& v) override {
    std::lock_guard lk(core_->m);
    if (core_->invalidated) return kInvalidSessionErr;
    Settings& s = core_->settings;
    const bool live = core_->prepared;
    switch (key) {
      case Property::kProfileLevel: {
        auto* p = std::get_if<ProfileLevel>(&v);
        if (!p) return kParameterErr;
        if (live) return kPropertyReadOnlyErr;
        s.profile = *p;
        return kNoErr;
      }
      case Property::kH264EntropyMode: {
        auto* e = std::get_if<EntropyMode>(&v);
        if (!e) return kParameterErr;
        if (live) return kPropertyReadOnlyErr;
        s.entropy = *e;
        return kNoErr;
      }
      case Property::kRealTime: {
        auto* b = std::get_if<bool>(&v);
        if (!b) return kParameterErr;
        if (live) return kPropertyReadOnlyErr;
        s.real_time = *b;
        return kNoErr;
      }
      case Property::kAllowFrameReordering: {
        auto* b = std::get_if<bool>(&v);
        if (!b) return kParameterErr;
        // The encoder never reorders frames.
        return *b ? kPropertyNotSupportedErr : kNoErr;
      }
      case Property::kMaxFrameDelayCount:
        // Every frame leaves the encoder before the next one enters.
        return is_number(v) && number(v) >= 0 ? kNoErr : kParameterErr;
      case Property::kBaseLayerFrameRateFraction:
        // No temporal layering in this encoder.
        return kPropertyNotSupportedErr;
      case Property::kMaxKeyFrameInterval:
        if (!is_number(v) || number(v) < 0) return kParameterErr;
        s.max_key_frame_interval = static_cast<int64_t>(number(v));
        if (live) core_->live_intra_period = core_->intra_period();
        return kNoErr;
      case Property::kMaxKeyFrameIntervalDuration:
        if (!is_number(v) || number(v) < 0) return kParameterErr;
        s.max_key_frame_interval_duration = number(v);
        if (live) core_->live_intra_period = core_->intra_period();
        return kNoErr;
      case Property::kExpectedFrameRate:
        if (!is_number(v) || number(v) <= 0) return kParameterErr;
        s.expected_frame_rate = number(v);
        if (live) core_->live_frame_rate = s.expected_frame_rate;
        return kNoErr;
      case Property::kColorPrimaries:
      case Property::kTransferFunction:
      case Property::kYCbCrMatrix: {
        auto* c = std::get_if<ColorStandard>(&v);
        if (!c) return kParameterErr;
        if (live) return kPropertyReadOnlyErr;
        (key == Property::kColorPrimaries ? s.primaries : key == Property::kTransferFunction ? s.transfer : s.matrix) = *c;
        return kNoErr;
      }
      case Property::kAverageBitRate:
        if (!is_number(v) || number(v) <= 0 || number(v) > INT32_MAX) return kParameterErr;
        s.average_bit_rate = static_cast<int64_t>(number(v));
        if (live) core_->live_bit_rate = s.average_bit_rate;
        return kNoErr;
      case Property::kDataRateLimits: {
        auto* limits = std::get_if<std::vector<double>>(&v);
        if (!limits || limits->empty() || limits->size() % 2 != 0) return kParameterErr;
        // The encoder keeps one ceiling: the tightest bits per second of the pairs.
        double tightest = 0;
        for (std::size_t i = 0; i < limits->size(); i += 2) {
          // Pairs are bytes and seconds. {250000, 1, 1000000, 5} means 2,000,000 and 1,600,000
          // bits per second, so 1,600,000 is kept. One invalid pair rejects the whole list and
          // leaves the old limit in place.
          const double bytes = (*limits)[i], seconds = (*limits)[i + 1];
          if (bytes <= 0 || seconds <= 0) return kParameterErr;
          const double bps = bytes * 8.0 / seconds;
          tightest = tightest == 0 ? bps : std::min(tightest, bps);
        }
        s.max_bit_rate = static_cast<int64_t>(std::min<double>(tightest, INT32_MAX));
        if (live) core_->live_max_bit_rate = s.max_bit_rate;
        return kNoErr;
      }
    }
    return kPropertyNotSupportedErr;
  }

  Status prepare_to_encode_frames() override {
    std::lock_guard lk(core_->m);
    if (core_->invalidated) return kInvalidSessionErr;
    return core_->initialise_locked();
  }

  Status encode_frame(const std::shared_ptr<PixelBuffer>& picture, MediaTime pts, MediaTime duration,
                      const FrameOptions& options, void* source_refcon, uint32_t* info_flags_out) override {
    if (info_flags_out) *info_flags_out = 0;
    if (!picture || picture->width() != core_->width || picture->height() != core_->height) return kParameterErr;
    {
      std::unique_lock lk(core_->m);
      const auto waiting_frames = [&] {
        // Dropped entries hold no picture and need no encoding, so they do not count against the
        // limit.
        std::size_t waiting = 0;
        for (const auto& q : core_->frames) waiting += q.dropped ? 0 : 1;
        return waiting;
      };
      // Never from the output thread itself: it is the one that makes room.
      if (options.wait_for_room && std::this_thread::get_id() != core_->output_thread_id) {
        core_->cv.wait(lk, [&] { return core_->invalidated || waiting_frames() < kMaxWaitingFrames; });
      }
      if (core_->invalidated) return kInvalidSessionErr;
      Frame f{picture, pts, duration, options.force_key_frame, false, source_refcon};
      // With A, B and C waiting, a new D marks A as dropped and leaves B, C and D. One drop is
      // enough, since each call adds a single frame and the count never passes the limit.
      if (waiting_frames() >= kMaxWaitingFrames) {
        for (auto& q : core_->frames) {
          if (q.dropped) continue;
          q.dropped = true;
          q.picture.reset();
          // A requested key frame survives the frame that carried it.
          f.force_key_frame = f.force_key_frame || q.force_key_frame;
          break;
        }
      }
      core_->frames.push_back(std::move(f));
    }
    core_->cv.notify_all();
    if (info_flags_out) *info_flags_out = kAsynchronous;
    return kNoErr;
  }

  // Waits for the whole queue, whatever time is passed in, and for the frame in progress including
  // its callback. On the output thread it returns at once, because waiting there would be waiting
  // for itself.
  Status complete_frames(MediaTime) override {
    std::unique_lock lk(core_->m);
    if (std::this_thread::get_id() == core_->output_thread_id) return kNoErr;
    core_->cv.wait(lk, [&] { return core_->invalidated || (core_->frames.empty() && !core_->busy); });
    return core_->invalidated ? kInvalidSessionErr : kNoErr;
  }

  void invalidate() override {
    {
      std::lock_guard lk(core_->m);
      core_->invalidated = true;
      // Frames still waiting are discarded without a callback.
      core_->frames.clear();
    }
    core_->cv.notify_all();
    // A repeated call, such as the destructor's after an explicit invalidate(), finds the thread
    // already joined or moved and stops here.
    if (!core_->output_thread.joinable()) return;
    if (std::this_thread::get_id() == core_->output_thread_id) {
      // Ends when the callback it is in returns; the process's group joins it.
      base::process_threads().adopt(std::move(core_->output_thread));
    } else {
      // Once this returns, no callback is running and none will follow, so the caller may release
      // what refcon points to.
      core_->output_thread.join();
    }
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

OpenH264Backend::OpenH264Backend(Mode mode) : mode_(mode), counters_(std::make_shared<Counters>()) {}

OpenH264Backend::Stats OpenH264Backend::stats() const {
  // The four values are read one after another, so a snapshot taken while sessions are encoding
  // may not include the same frames in each.
  return Stats{counters_->frames.load(), counters_->encode_ns.load(), counters_->encode_cpu_ns.load(),
               counters_->max_encode_ns.load()};
}

Status OpenH264Backend::create_session(int width, int height, Codec codec, const EncoderSpecification* spec,
                                       OutputCallback callback, void* refcon, std::shared_ptr<Session>* out) {
  if (codec != Codec::kH264) return kCouldNotFindVideoEncoderErr;
  // The encoder works on whole macroblock pairs of chroma: even sizes only.
  if (width < 2 || height < 2 || width % 2 || height % 2 || width > 8192 || height > 8192) return kParameterErr;
  (void)spec;  // this encoder serves both a hardware and a software request
  auto core = std::make_shared<Core>();
  core->mode = mode_;
  core->counters = counters_;
  core->width = width;
  core->height = height;
  core->callback = callback;
  core->refcon = refcon;
  {
    // Held until the thread's id is stored. run() takes the same mutex first, so it cannot reach a
    // callback that compares ids before the id is there.
    std::lock_guard lk(core->m);
    core->output_thread = std::thread([core] { core->run(); });
    core->output_thread_id = core->output_thread.get_id();
  }
  *out = std::make_shared<OpenH264Session>(std::move(core));
  return kNoErr;
}

}  // namespace tavro::platform::linux_backend
