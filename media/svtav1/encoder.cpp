#include "media/svtav1/encoder.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "media/svtav1/obu.h"

namespace tavro::media::svtav1 {

namespace {

constexpr const char* kTarget = "tavro_media::svtav1::ffi";
constexpr std::uint32_t kKeyPicture = 3;
constexpr std::uint32_t kIntraOnlyPicture = 2;
constexpr std::uint32_t kNonRefPicture = 4;
constexpr std::uint32_t kAnyPicture = 255;
constexpr std::uint32_t kEndOfStream = 1;
constexpr std::uint32_t kRateChangeNode = 4;
constexpr std::uint32_t kMaxRateBps = 100'000'000;
constexpr auto kDrainLimit = std::chrono::milliseconds(200);
// How long a version-1 library may take to hand out the picture before the
// one just sent; past this the output is collected at a later call.
constexpr auto kV1OutputWait = std::chrono::seconds(1);
constexpr auto kPollStep = std::chrono::microseconds(200);

// Serialises creation and release of every instance in the process.
std::mutex& creation_lock() {
  static std::mutex m;
  return m;
}

// Byte layouts of the library's records for one interface generation.
struct Layout {
  std::size_t header_size;
  std::size_t pic_type_at;
  std::size_t flags_at;
  std::size_t picture_size;
  std::size_t strides_at;  // luma, Cr, Cb strides, then width, height, origin x, origin y, format, depth
};

Layout layout_of(const SvtAv1Api& api) {
  if (api.v4_layout) return {144, 76, 104, 60, 24};
  // Version 1 keeps three pointers for 10-bit extension planes before the strides.
  if (api.v1_layout) return {136, 68, 96, 88, 48};
  return {136, 68, 96, 60, 24};
}

struct alignas(16) Record {
  std::array<std::uint8_t, 160> bytes{};
  void u32(std::size_t at, std::uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
  void i64(std::size_t at, std::int64_t v) { std::memcpy(&bytes[at], &v, 8); }
  void ptr(std::size_t at, const void* p) { std::memcpy(&bytes[at], &p, sizeof p); }
  void* data() { return bytes.data(); }
};

std::uint32_t read_u32(const void* rec, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(rec) + at, 4);
  return v;
}
const std::uint8_t* read_ptr(const void* rec, std::size_t at) {
  const std::uint8_t* p;
  std::memcpy(&p, static_cast<const std::uint8_t*>(rec) + at, sizeof p);
  return p;
}

Error failure(std::string text) { return Error::message(std::move(text)); }

int processors_for_library() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  int n = CPU_COUNT(&set);
  return n < 1 ? 2 : n;
}

}  // namespace

struct SvtAv1Encoder::Instance {
  void* handle = nullptr;
  bool initialized = false;
  std::vector<std::uint8_t> seq_header;
  std::uint32_t kbps = 0;
  std::uint32_t in_flight = 0;  // pictures whose output has not been taken
  std::uint32_t width = 0, height = 0;
  std::uint64_t pictures = 0;   // pictures sent to this instance
  bool ended = false;           // end of stream sent
};

namespace {

using Instance = SvtAv1Encoder::Instance;

// One output record as a packet, when it carries data.
void take_packet(const void* hdr, const Layout& lay, const std::vector<std::uint8_t>& seq_header,
                 std::vector<Av1Packet>& out) {
  const std::uint8_t* data = read_ptr(hdr, 8);
  const std::uint32_t len = read_u32(hdr, 16);
  if (!data || !len) return;
  const std::uint32_t type = read_u32(hdr, lay.pic_type_at);
  std::span<const std::uint8_t> tu(data, len);
  Av1Packet p;
  p.keyframe = type == kIntraOnlyPicture || type == kKeyPicture;
  p.data = p.keyframe ? obu::ensure_keyframe_sequence_header(tu, seq_header) : base::Bytes::copy_from(tu);
  p.non_ref = type == kNonRefPicture;
  out.push_back(std::move(p));
}

// Takes what the library has ready. `allowance` pictures may stay inside;
// with `poll` the queue is polled (never waited on) until the others are out
// or kV1OutputWait has passed.
Result<void> collect(const SvtAv1Api& api, Instance& inst, std::uint32_t allowance, bool poll,
                     std::vector<Av1Packet>& out) {
  const Layout lay = layout_of(api);
  const auto deadline = std::chrono::steady_clock::now() + kV1OutputWait;
  while (inst.in_flight > allowance || poll) {
    void* hdr = nullptr;
    std::int32_t r = api.svt_av1_enc_get_packet(inst.handle, &hdr, poll ? 0 : 1);
    if (r == kEmptyQueue) {
      if (!poll || inst.in_flight <= allowance || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kPollStep);
      continue;
    }
    if (r != 0) return std::unexpected(failure(fmt::format("svt_av1_enc_get_packet failed: 0x{:x}", std::uint32_t(r))));
    if (!hdr) break;
    if (inst.in_flight > 0) --inst.in_flight;
    take_packet(hdr, lay, inst.seq_header, out);
    api.svt_av1_enc_release_out_buffer(&hdr);
  }
  return {};
}

// Sends end of stream and takes the output until the library reports its
// end or 200 ms have passed. Packets go to `keep` when given.
void end_stream(const SvtAv1Api& api, Instance& inst, std::vector<Av1Packet>* keep) {
  const Layout lay = layout_of(api);
  inst.ended = true;
  Record eos;
  eos.u32(0, lay.header_size);
  eos.u32(lay.pic_type_at, kAnyPicture);
  eos.u32(lay.flags_at, kEndOfStream);
  if (api.svt_av1_enc_send_picture(inst.handle, eos.data()) != 0) return;
  // A version-1 library may never answer a waiting call; poll it instead.
  const bool wait = !api.v1_layout;
  const auto until = std::chrono::steady_clock::now() + kDrainLimit;
  while (std::chrono::steady_clock::now() < until) {
    void* hdr = nullptr;
    std::int32_t r = api.svt_av1_enc_get_packet(inst.handle, &hdr, wait ? 1 : 0);
    if (r == kEmptyQueue) {
      std::this_thread::sleep_for(kPollStep);
      continue;
    }
    if (r != 0 || !hdr) break;
    const bool last = read_u32(hdr, lay.flags_at) & kEndOfStream;
    if (keep) take_packet(hdr, lay, inst.seq_header, *keep);
    api.svt_av1_enc_release_out_buffer(&hdr);
    if (last) break;
  }
  inst.in_flight = 0;
}

// Sends one picture to an instance; the description points into `picture`.
Result<void> send_picture(const SvtAv1Api& api, Instance& inst, const EncoderParams& p,
                          std::span<const std::uint8_t> picture, std::int64_t stamp, bool key,
                          std::optional<std::uint32_t> rate_bps) {
  const Layout lay = layout_of(api);
  const std::uint32_t w = p.width, h = p.height;
  const std::uint32_t luma = w * h, chroma = (w / 2) * (h / 2);

  Record desc;
  desc.ptr(0, picture.data());
  desc.ptr(8, picture.data() + luma);
  desc.ptr(16, picture.data() + luma + chroma);
  const std::size_t s = lay.strides_at;
  desc.u32(s + 0, w);
  desc.u32(s + 4, w / 2);
  desc.u32(s + 8, w / 2);
  desc.u32(s + 12, w);
  desc.u32(s + 16, h);
  desc.u32(s + 20, 0);
  desc.u32(s + 24, 0);
  desc.u32(s + 28, 1);  // 4:2:0
  desc.u32(s + 32, 8);

  Record node;
  std::uint32_t rate_data[2] = {0, rate_bps.value_or(0)};
  Record hdr;
  hdr.u32(0, lay.header_size);
  hdr.ptr(8, desc.data());
  hdr.u32(16, w * h * 3 / 2);
  hdr.u32(20, w * h * 3 / 2);
  if (rate_bps) {
    node.u32(0, kRateChangeNode);
    node.ptr(8, rate_data);
    node.u32(16, sizeof rate_data);
    hdr.ptr(24, node.data());
  }
  hdr.i64(48, stamp);
  hdr.i64(56, stamp);
  hdr.u32(lay.pic_type_at, key ? kKeyPicture : kAnyPicture);

  std::int32_t r = api.svt_av1_enc_send_picture(inst.handle, hdr.data());
  ++inst.pictures;
  if (r != 0) return std::unexpected(failure(fmt::format("svt_av1_enc_send_picture failed: 0x{:x}", std::uint32_t(r))));
  if (inst.in_flight < std::numeric_limits<std::uint32_t>::max()) ++inst.in_flight;
  return {};
}

// End of stream when the instance was initialised, then the library's
// teardown. The caller holds the creation lock.
void teardown_locked(const SvtAv1Api& api, Instance& inst) {
  if (!inst.handle) return;
  if (inst.initialized && api.v1_layout && inst.pictures == 0 && !inst.ended) {
    // A version-1 library's teardown waits for ever on an instance that
    // never got a picture: give it a blank one first.
    std::vector<std::uint8_t> blank(std::size_t(inst.width) * inst.height * 3 / 2, 128);
    EncoderParams p{inst.width, inst.height, 1, inst.kbps, 1};
    (void)send_picture(api, inst, p, blank, 0, true, std::nullopt);
  }
  if (inst.initialized) {
    if (!inst.ended) end_stream(api, inst, nullptr);
    api.svt_av1_enc_deinit(inst.handle);
  }
  api.svt_av1_enc_deinit_handle(inst.handle);
  inst.handle = nullptr;
}

void release_instance(const SvtAv1Api& api, Instance& inst) {
  std::lock_guard lock(creation_lock());
  teardown_locked(api, inst);
}

Result<Instance> create_instance(const SvtAv1Api& api, const EncoderParams& p) {
  std::lock_guard lock(creation_lock());
  struct Config {
    void* area = std::aligned_alloc(16, 4096);
    ~Config() { std::free(area); }
  } config;
  if (!config.area) return std::unexpected(failure("svt_av1_enc_init_handle failed: 0x0"));
  std::memset(config.area, 0, 4096);

  Instance inst;
  inst.kbps = p.kbps;
  inst.width = p.width;
  inst.height = p.height;
  std::int32_t r = api.svt_av1_enc_init_handle(&inst.handle, api.v4_layout ? config.area : nullptr, config.area);
  if (r != 0 || !inst.handle) {
    inst.handle = nullptr;
    return std::unexpected(failure(fmt::format("svt_av1_enc_init_handle failed: 0x{:x}", std::uint32_t(r))));
  }
  auto fail = [&](std::string text) -> Result<Instance> {
    teardown_locked(api, inst);
    return std::unexpected(failure(std::move(text)));
  };

  for (const auto& np : encoder_parameters(p, api, processors_for_library())) {
    r = api.svt_av1_enc_parse_parameter(config.area, np.name.c_str(), np.value.c_str());
    if (r != 0 && np.required)
      return fail(fmt::format("svt_av1_enc_parse_parameter({}={}) failed: 0x{:x}", np.name, np.value, std::uint32_t(r)));
  }
  r = api.svt_av1_enc_set_parameter(inst.handle, config.area);
  if (r != 0) return fail(fmt::format("svt_av1_enc_set_parameter failed: 0x{:x}", std::uint32_t(r)));
  r = api.svt_av1_enc_init(inst.handle);
  if (r != 0) return fail(fmt::format("svt_av1_enc_init failed: 0x{:x}", std::uint32_t(r)));
  inst.initialized = true;

  void* hdr = nullptr;
  if (api.svt_av1_enc_stream_header(inst.handle, &hdr) == 0 && hdr) {
    const std::uint8_t* data = read_ptr(hdr, 8);
    const std::uint32_t len = read_u32(hdr, 16);
    if (data && len) inst.seq_header.assign(data, data + len);
  }
  if (hdr) api.svt_av1_enc_stream_header_release(hdr);
  return inst;
}

}  // namespace

EncoderParams EncoderParams::clamped(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t kbps,
                                     std::uint32_t gop) {
  auto side = [](std::uint32_t v) { return (v <= 64 ? 64u : v) & ~1u; };
  return {side(width), side(height), std::max(fps, 1u), std::max(kbps, 100u), std::max(gop, 1u)};
}

std::vector<NamedParameter> encoder_parameters(const EncoderParams& p, const SvtAv1Api& api, int processors) {
  std::vector<NamedParameter> out = {
      {"preset", "12", true},
      {"width", std::to_string(p.width), true},
      {"height", std::to_string(p.height), true},
      {"fps-num", std::to_string(p.fps), true},
      {"fps-denom", "1", true},
      {"input-depth", "8", true},
      {"color-format", "1", true},
      {"profile", "0", true},
      {"rc", "2", true},
      {"tbr", std::to_string(p.kbps), true},
      {"min-qp", "20", true},
      {"max-qp", "52", true},
      {"keyint", std::to_string(p.gop - 1), true},
      {"irefresh-type", "2", true},
      {"pred-struct", "1", true},
      {"lookahead", "0", true},
      {"enable-tf", "0", true},
      {"preset", "13", false},
  };
  if (api.v4_layout) {
    for (const char* n : {"rtc", "fast-decode"}) out.push_back({n, "1", false});
    for (const char* n : {"enable-kf-tf", "enable-dg"}) out.push_back({n, "0", false});
  } else {
    out.push_back({"enable-tpl-la", "0", false});
  }
  for (const char* n : {"enable-restoration", "enable-cdef", "enable-dlf", "enable-mfmv", "enable-qm", "scm", "scd"})
    out.push_back({n, "0", false});
  out.push_back({"lp", std::to_string(std::min(processors, 3)), false});
  return out;
}

// Version 1: the standby instance and the one thread that builds and
// releases instances behind the encoder. One job at a time, in order: a
// build queued after a release starts only once that instance is gone, so
// however often a switch is asked for, at most two instances are alive.
struct SvtAv1Encoder::Standby {
  explicit Standby(const SvtAv1Api& api) : api_(api), worker_([this] { work(); }) {}
  // Releases still queued run before the thread ends; a queued build is
  // dropped, a finished one not taken is released.
  ~Standby() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
    if (built_ && *built_) release_instance(api_, **built_);
    if (ready) release_instance(api_, *ready);
  }

  void release_later(std::unique_ptr<Instance> inst) {
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back(std::move(inst));
    }
    cv_.notify_all();
  }
  // Queues a build; none while another is under way or not yet taken.
  void build(const EncoderParams& p) {
    {
      std::lock_guard lock(mu_);
      if (building_) return;
      building_ = true;
      jobs_.emplace_back(p);
    }
    cv_.notify_all();
  }
  bool building() const {
    std::lock_guard lock(mu_);
    return building_;
  }
  // The finished build, taken; none while it runs or when there is none.
  std::optional<Result<Instance>> take_built() {
    std::lock_guard lock(mu_);
    if (!built_) return std::nullopt;
    building_ = false;
    return std::exchange(built_, std::nullopt);
  }
  void wait_built() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !building_ || built_.has_value(); });
  }

  std::unique_ptr<Instance> ready;  // built for ready->kbps
  bool build_failed = false;        // not retried until the target changes or a key frame is asked for

 private:
  using Job = std::variant<std::unique_ptr<Instance>, EncoderParams>;

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      if (stopping_ && std::holds_alternative<EncoderParams>(job)) continue;
      lock.unlock();
      if (auto* inst = std::get_if<std::unique_ptr<Instance>>(&job)) {
        release_instance(api_, **inst);
        // The instance's buffers were freed across the malloc arenas of its
        // many threads, which keep them: hand them back, or every switch
        // leaves the process larger.
        malloc_trim(0);
        lock.lock();
        continue;
      }
      auto made = create_instance(api_, std::get<EncoderParams>(job));
      lock.lock();
      built_ = std::move(made);
      cv_.notify_all();
    }
  }

  const SvtAv1Api& api_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::optional<Result<Instance>> built_;
  bool building_ = false;
  bool stopping_ = false;
  std::jthread worker_;  // last: it starts once the rest is made
};

Result<SvtAv1Encoder> SvtAv1Encoder::create(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                            std::uint32_t kbps, std::uint32_t gop) {
  const SvtAv1Api* api = load_library();
  if (!api) return std::unexpected(failure("SVT-AV1 library (libSvtAv1Enc) is not available"));
  return create_with(*api, width, height, fps, kbps, gop);
}

Result<SvtAv1Encoder> SvtAv1Encoder::create_with(const SvtAv1Api& api_ref, std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t fps, std::uint32_t kbps, std::uint32_t gop) {
  const SvtAv1Api* api = &api_ref;
  EncoderParams p = EncoderParams::clamped(width, height, fps, kbps, gop);
  LibraryLogHold hold;
  auto inst = create_instance(*api, p);
  if (!inst) return std::unexpected(inst.error());
  SvtAv1Encoder enc;
  enc.log_hold_ = std::move(hold);
  enc.api_ = api;
  enc.params_ = p;
  enc.active_ = std::make_unique<Instance>(std::move(*inst));
  if (api->v1_layout) enc.standby_ = std::make_unique<Standby>(*api);
  enc.width_ = p.width;
  enc.height_ = p.height;
  enc.kbps_ = p.kbps;
  return enc;
}

SvtAv1Encoder::SvtAv1Encoder(SvtAv1Encoder&& o) noexcept { *this = std::move(o); }

SvtAv1Encoder& SvtAv1Encoder::operator=(SvtAv1Encoder&& o) noexcept {
  if (this != &o) {
    release_all();
    log_hold_ = std::move(o.log_hold_);
    api_ = std::exchange(o.api_, nullptr);
    params_ = o.params_;
    active_ = std::move(o.active_);
    standby_ = std::move(o.standby_);
    pending_rate_ = std::exchange(o.pending_rate_, std::nullopt);
    frames_sent_ = o.frames_sent_;
    width_ = o.width_;
    height_ = o.height_;
    kbps_ = o.kbps_;
    force_owed_ = o.force_owed_;
  }
  return *this;
}

SvtAv1Encoder::~SvtAv1Encoder() { release_all(); }

void SvtAv1Encoder::release_all() {
  if (!api_) return;
  standby_.reset();
  if (active_) release_instance(*api_, *active_);
  active_.reset();
}

void SvtAv1Encoder::wait_standby() {
  if (standby_) standby_->wait_built();
}

const std::vector<std::uint8_t>& SvtAv1Encoder::seq_header() const {
  static const std::vector<std::uint8_t> none;
  return active_ ? active_->seq_header : none;
}

Result<std::vector<Av1Packet>> SvtAv1Encoder::encode_i420_pipelined(std::span<const std::uint8_t> picture,
                                                                    bool force_keyframe, std::uint32_t max_in_flight) {
  if (!api_ || !active_) return std::unexpected(failure("SVT-AV1 API unavailable"));
  const std::size_t need = std::size_t(width_) * height_ * 3 / 2;
  if (picture.size() < need)
    return std::unexpected(failure(fmt::format("svtav1: I420 buffer too small ({} < {})", picture.size(), need)));
  if (api_->v1_layout) return encode_v1(picture.first(need), force_keyframe);

  const bool key = force_keyframe || frames_sent_ == 0 || pending_rate_.has_value();
  std::optional<std::uint32_t> rate_bps;
  if (pending_rate_) {
    pending_rate_.reset();
    std::uint64_t bps = std::uint64_t(kbps_) * 1000;
    rate_bps = std::uint32_t(std::min<std::uint64_t>(bps, kMaxRateBps));
  }
  params_.kbps = kbps_;
  auto sent = send_picture(*api_, *active_, params_, picture, std::int64_t(frames_sent_), key, rate_bps);
  ++frames_sent_;
  if (!sent) return std::unexpected(sent.error());
  const std::uint32_t allowance = (api_->v4_layout || key) ? 0 : max_in_flight;
  std::vector<Av1Packet> out;
  if (auto r = collect(*api_, *active_, allowance, false, out); !r) return std::unexpected(r.error());
  return out;
}

Result<std::vector<Av1Packet>> SvtAv1Encoder::encode_v1(std::span<const std::uint8_t> picture, bool force_keyframe) {
  Standby& sb = *standby_;
  if (auto built = sb.take_built()) {
    if (!*built) {
      TLOG_WARN(kTarget, "svtav1: standby encoder: {}", built->error());
      sb.build_failed = true;
    } else {
      if (sb.ready) sb.release_later(std::move(sb.ready));
      sb.ready = std::make_unique<Instance>(std::move(**built));
    }
  }
  if (pending_rate_) {
    // Carried by switching to an instance made for the new target.
    pending_rate_.reset();
    sb.build_failed = false;
  }
  if (force_keyframe && frames_sent_ > 0) {
    force_owed_ = true;
    sb.build_failed = false;
  }
  if (sb.ready && sb.ready->kbps != kbps_) sb.release_later(std::move(sb.ready));

  std::vector<Av1Packet> out;
  const bool want_switch = force_owed_ || active_->kbps != kbps_;
  if (want_switch && sb.ready) {
    // The old instance still holds the previous picture: end its stream to
    // take that output first, then tear it down in the background.
    end_stream(*api_, *active_, &out);
    sb.release_later(std::move(active_));
    active_ = std::move(sb.ready);
    force_owed_ = false;
  } else if (want_switch && !sb.build_failed) {
    // Built only when a switch is wanted: an instance at 1080p holds some
    // 150 MB and nearly 300 threads, too much to keep one idle beside the
    // active one. Until it is there the active instance goes on.
    EncoderParams p = params_;
    p.kbps = kbps_;
    sb.build(p);
  }

  EncoderParams p = params_;
  p.kbps = active_->kbps;
  const bool key = active_->pictures == 0 || force_keyframe;
  auto sent = send_picture(*api_, *active_, p, picture, std::int64_t(frames_sent_), key, std::nullopt);
  ++frames_sent_;
  if (!sent) return std::unexpected(sent.error());
  if (auto r = collect(*api_, *active_, 1, true, out); !r) return std::unexpected(r.error());
  return out;
}

void fill_test_pattern_i420(std::span<std::uint8_t> buf, std::uint32_t width, std::uint32_t height,
                            std::uint64_t frame_index) {
  const std::size_t W = width, H = height;
  const std::size_t cw = W / 2, ch = H / 2;
  if (buf.size() < W * H + 2 * cw * ch) return;
  const std::uint64_t f = (frame_index * 4) % std::max<std::size_t>(W, 1);
  for (std::size_t y = 0; y < H; ++y) {
    std::uint8_t* row = buf.data() + y * W;
    const std::uint32_t band = 12 * std::uint32_t((8 * y) / H);
    for (std::size_t x = 0; x < W; ++x) row[x] = std::uint8_t(16 + ((x + f) % 256) / 2 + band);
  }
  if (W <= 1) return;
  std::uint8_t* cb = buf.data() + W * H;
  std::uint8_t* cr = cb + cw * ch;
  for (std::size_t y = 0; y < ch; ++y)
    for (std::size_t x = 0; x < cw; ++x) {
      cb[y * cw + x] = std::uint8_t(64 + ((f / 2 + x) % 128));
      cr[y * cw + x] = std::uint8_t(64 + ((y + frame_index) % 128));
    }
}

}  // namespace tavro::media::svtav1
