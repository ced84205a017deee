/*
 * Imitates a video encoder: sessions log each request in a Record, and an output thread per
 * session turns queued frames into tiny samples for the caller's callback. State is shared between
 * the session object, the back end's list and the thread, so records stay readable after a session
 * is gone. The back end's mutex guards the records and settings, each session's own mutex guards
 * its queue and flags, and the two are never held together. The callback runs with neither held.
 */
#include "platform/synthetic/synthetic_compression.h"

#include <deque>
#include <thread>

#include "base/thread_group.h"

namespace tavro::platform::synthetic {

using namespace compression;

struct SyntheticCompression::SessionState {
  Record record;
  OutputCallback callback = nullptr;
  void* refcon = nullptr;
  // Output thread.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<EncodedCall, int64_t>> queue;
  // True from taking a frame off the queue until its callback has returned; an empty queue alone
  // does not mean the output is finished.
  bool busy = false;
  bool stop = false;
  std::thread thread;
  // Kept apart from the thread object, whose own id is lost once it is joined or moved away.
  std::thread::id thread_id;
  int64_t frame_number = 0;
};

namespace {

std::shared_ptr<SampleBuffer> stand_in_frame(const SyntheticCompression::EncodedCall& call, int64_t n, bool key) {
  SampleBuffer::Init init;
  std::vector<uint8_t> data;
  // The last two bytes are the low 16 bits of the frame number, high byte first: frame 300 ends in
  // 0x01 0x2C, and frame 65536 looks like frame 0 again.
  const uint8_t slice[] = {static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)};
  // The slice length as four big-endian bytes, here 4, goes before the slice.
  data = {0, 0, 0, sizeof slice};
  data.insert(data.end(), slice, slice + sizeof slice);
  init.data = std::make_shared<BlockBuffer>(std::move(data));
  init.format = FormatDescription::make_h264({{0x67, 66, 0x80, 0x1E, 0xAB}, {0x68, 0xCE, 0x38, 0x80}}, 4);
  init.pts = call.pts;
  init.duration = call.duration;
  if (!key) init.attachments = std::vector<Attachments>{Attachments{{kAttachmentNotSync, true}}};
  return std::make_shared<SampleBuffer>(std::move(init));
}

}  // namespace

// Holds a plain pointer to the back end and locks its mutex even on destruction, so the back end
// must outlive its sessions.
class SyntheticSession : public Session {
 public:
  SyntheticSession(SyntheticCompression* owner, std::shared_ptr<SyntheticCompression::SessionState> s)
      : owner_(owner), s_(std::move(s)) {}
  ~SyntheticSession() override { invalidate(); }

  // Refuses on either ground: the property itself is refused, or the value is a refused profile. A
  // refused setting is logged by key only and does not appear among the accepted properties.
  Status set_property(Property key, const PropertyValue& value) override {
    std::lock_guard lk(owner_->m_);
    bool refuse = owner_->refused_properties_.count(key) > 0;
    if (auto* p = std::get_if<ProfileLevel>(&value); p && owner_->refused_profiles_.count(*p)) refuse = true;
    if (refuse) {
      s_->record.refused.push_back(key);
      return kPropertyNotSupportedErr;
    }
    s_->record.properties.emplace_back(key, value);
    return kNoErr;
  }

  Status prepare_to_encode_frames() override {
    std::lock_guard lk(owner_->m_);
    s_->record.prepared = true;
    return kNoErr;
  }

  // A null picture is accepted and logged with zero size and no luma bytes. The frame is logged
  // before it is queued, so wait_frames() may return before its output exists.
  Status encode_frame(const std::shared_ptr<PixelBuffer>& picture, MediaTime pts, MediaTime duration,
                      const FrameOptions& options, void*, uint32_t* info_flags_out) override {
    if (info_flags_out) *info_flags_out = kAsynchronous;
    SyntheticCompression::EncodedCall call{pts, duration, options.force_key_frame, 0, 0, {}};
    if (picture) {
      call.width = picture->width();
      call.height = picture->height();
      PixelBufferLock lock(*picture, PixelBuffer::kReadOnly);
      if (const uint8_t* y = picture->base_address_of_plane(0)) {
        // Copies eight bytes at most, fewer if a row is shorter.
        call.luma_head.assign(y, y + std::min<std::size_t>(8, picture->bytes_per_row_of_plane(0)));
      }
    }
    bool auto_output;
    {
      std::lock_guard lk(owner_->m_);
      if (s_->record.invalidated) return kInvalidSessionErr;
      s_->record.frames.push_back(call);
      auto_output = owner_->auto_output_;
    }
    owner_->cv_.notify_all();
    if (auto_output) {
      std::lock_guard lk(s_->m);
      // Numbers are given only to frames queued here; those encoded while automatic output is off
      // do not use one up.
      s_->queue.emplace_back(call, s_->frame_number++);
      s_->cv.notify_all();
    }
    return kNoErr;
  }

  // Ignores the time and waits for all queued frames, or until the session is invalidated.
  Status complete_frames(MediaTime) override {
    {
      std::lock_guard lk(owner_->m_);
      ++s_->record.completes;
    }
    std::unique_lock lk(s_->m);
    // Called from inside the output callback, the wait would be for that very callback to return
    // and would never end.
    if (std::this_thread::get_id() == s_->thread_id) return kNoErr;
    s_->cv.wait(lk, [&] { return s_->stop || (s_->queue.empty() && !s_->busy); });
    return kNoErr;
  }

  // Frames still queued are dropped without a callback, while one already being output is finished
  // and waited for. Calling this again is harmless, as the thread is then no longer joinable; the
  // destructor relies on that.
  void invalidate() override {
    {
      std::lock_guard lk(owner_->m_);
      s_->record.invalidated = true;
    }
    {
      std::lock_guard lk(s_->m);
      s_->stop = true;
      s_->queue.clear();
    }
    s_->cv.notify_all();
    if (s_->thread.joinable()) {
      // A thread cannot join itself, so when the callback ends its own session the thread is
      // handed on. The thread's own reference keeps the session state alive until it returns.
      if (std::this_thread::get_id() == s_->thread_id) {
        base::process_threads().adopt(std::move(s_->thread));  // ends when its callback returns
      } else {
        s_->thread.join();
      }
    }
  }

 private:
  SyntheticCompression* owner_;
  std::shared_ptr<SyntheticCompression::SessionState> s_;
};

// Both values stay in force until set again, so repeated create calls keep failing.
void SyntheticCompression::set_create_failures(Status with_spec, Status without_spec) {
  std::lock_guard lk(m_);
  fail_with_spec_ = with_spec;
  fail_without_spec_ = without_spec;
}

void SyntheticCompression::refuse_profile(ProfileLevel profile) {
  std::lock_guard lk(m_);
  refused_profiles_.insert(profile);
}

void SyntheticCompression::refuse_property(Property property) {
  std::lock_guard lk(m_);
  refused_properties_.insert(property);
}

// Read for each encoded frame, so it also affects sessions that already exist.
void SyntheticCompression::set_auto_output(bool on) {
  std::lock_guard lk(m_);
  auto_output_ = on;
}

// Copied when a session is created; existing sessions keep their old delay.
void SyntheticCompression::set_output_delay(std::chrono::milliseconds delay) {
  std::lock_guard lk(m_);
  output_delay_ = delay;
}

int SyntheticCompression::sessions() const {
  std::lock_guard lk(m_);
  return static_cast<int>(sessions_.size());
}

// Indexes follow the order of successful creation and stay valid, since sessions are never removed
// from the list. An index out of range throws std::out_of_range.
SyntheticCompression::Record SyntheticCompression::record(int index) const {
  std::lock_guard lk(m_);
  return sessions_.at(static_cast<std::size_t>(index))->record;
}

// The session need not exist yet: an index beyond the list just counts as not ready.
bool SyntheticCompression::wait_frames(int index, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] {
    return static_cast<std::size_t>(index) < sessions_.size() &&
           sessions_[static_cast<std::size_t>(index)]->record.frames.size() >= count;
  });
}

void SyntheticCompression::emit(int index, Status status, uint32_t flags, const std::shared_ptr<SampleBuffer>& sample) {
  std::shared_ptr<SessionState> s;
  {
    std::lock_guard lk(m_);
    s = sessions_.at(static_cast<std::size_t>(index));
  }
  // Capturing by reference works because the join keeps the locals alive until the callback has
  // returned.
  std::thread([&] { s->callback(s->refcon, nullptr, status, flags, sample); }).join();
}

// A failed call adds no session, takes no index and leaves the output pointer untouched.
Status SyntheticCompression::create_session(int width, int height, Codec, const EncoderSpecification* spec,
                                            OutputCallback callback, void* refcon, std::shared_ptr<Session>* out) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lk(m_);
    if (spec && fail_with_spec_ != 0) return fail_with_spec_;
    if (!spec && fail_without_spec_ != 0) return fail_without_spec_;
    delay = output_delay_;
  }
  auto s = std::make_shared<SessionState>();
  s->record.width = width;
  s->record.height = height;
  s->record.had_specification = spec != nullptr;
  s->callback = callback;
  s->refcon = refcon;
  {
    // The new thread locks this mutex first, so it cannot reach a callback before thread_id is
    // set; complete_frames() and invalidate() compare against it there.
    std::lock_guard lk(s->m);
    s->thread = std::thread([s, delay] {
      std::unique_lock lk(s->m);
      bool keyed = false;
      for (;;) {
        s->cv.wait(lk, [&] { return s->stop || !s->queue.empty(); });
        // Tested before the queue is read, so a stop wins over frames still waiting.
        if (s->stop) break;
        auto [call, n] = s->queue.front();
        s->queue.pop_front();
        s->busy = true;
        lk.unlock();
        // The first frame is a key frame even if not forced; later ones only on request.
        const bool key = call.force_key_frame || !keyed;
        keyed = true;
        auto sample = stand_in_frame(call, n, key);
        // The delay falls within the busy period, so complete_frames() and invalidate() wait it
        // out too.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        s->callback(s->refcon, nullptr, kNoErr, kAsynchronous, sample);
        lk.lock();
        s->busy = false;
        s->cv.notify_all();
      }
      s->busy = false;
      s->cv.notify_all();
    });
    s->thread_id = s->thread.get_id();
  }
  {
    std::lock_guard lk(m_);
    sessions_.push_back(s);
  }
  *out = std::make_shared<SyntheticSession>(this, s);
  return kNoErr;
}

}  // namespace tavro::platform::synthetic
