/*
 * Plays the part of a screen-capture system whose content, errors and frames the test sets. Starts
 * and content requests are wrapped as closures and pass through when_released(), which sends them
 * to a background queue or keeps them while a hold is on. A start that succeeds adds its sink to
 * the running list; push_frame() and fail_running() then call those sinks on the caller's thread.
 * One mutex guards all of this state, and sinks and handlers are called after it is released, so
 * they may call back in.
 */
#include "platform/synthetic/synthetic_capture.h"

#include <algorithm>

#include "platform/dispatch.h"

namespace tavro::platform::synthetic {

using namespace screen_capture;

class SyntheticSource : public FrameSource {
 public:
  SyntheticSource(std::shared_ptr<SyntheticCapture> owner, ContentFilter filter, StreamConfiguration config)
      : owner_(std::move(owner)), filter_(std::move(filter)), config_(config) {}
  ~SyntheticSource() override { remove(); }

  void start(std::shared_ptr<FrameSink> sink, CompletionHandler done) override {
    auto owner = owner_;
    // A held start may be let go after this source is gone: it works on
    // copies and learns of the source's end through `gone`.
    auto go = [owner, key = static_cast<const void*>(this), gone = gone_, filter = filter_, config = config_,
               sink = std::move(sink), done = std::move(done)] {
      std::optional<Error> err;
      {
        std::lock_guard lk(owner->m_);
        err = owner->start_error_;
        // A source that stopped or was destroyed while its start was held is not registered, yet
        // its handler is still called, without an error.
        if (!err && !*gone) {
          // The id that push_frame() compares with only_target: the window's for a window filter,
          // otherwise the display's.
          const uint32_t target = filter.kind() == ContentFilter::Kind::kWindow ? filter.window().window_id
                                                                                : filter.display().display_id;
          owner->running_.push_back(SyntheticCapture::Running{key, target, sink});
          owner->started_.push_back(SyntheticCapture::StartedStream{filter, config});
        }
      }
      owner->cv_.notify_all();
      done(err);
    };
    owner->when_released(std::move(go));
  }

  // Counts a stop only if the capture was in the running list, so a repeated stop or one after a
  // refused start adds nothing. The handler runs in either case, on the caller's thread.
  void stop(CompletionHandler done) override {
    if (remove()) {
      std::lock_guard lk(owner_->m_);
      ++owner_->stops_;
    }
    if (done) done(std::nullopt);
  }

 private:
  // The flag and the list change under the mutex that a start also takes. A start thus either came
  // first and its entry is erased here, or comes later and sees the flag; no entry can outlive its
  // source. The flag is never cleared, so a stopped source cannot run again.
  bool remove() {
    std::lock_guard lk(owner_->m_);
    *gone_ = true;
    const auto before = owner_->running_.size();
    std::erase_if(owner_->running_, [&](const auto& r) { return r.source == this; });
    return owner_->running_.size() != before;
  }

  std::shared_ptr<SyntheticCapture> owner_;
  ContentFilter filter_;
  StreamConfiguration config_;
  std::shared_ptr<bool> gone_ = std::make_shared<bool>(false);  // guarded by the owner's mutex
};

void SyntheticCapture::set_content(ShareableContent content) {
  std::lock_guard lk(m_);
  content_ = std::move(content);
}

void SyntheticCapture::set_content_error(std::optional<Error> error) {
  std::lock_guard lk(m_);
  content_error_ = std::move(error);
}

void SyntheticCapture::set_start_error(std::optional<Error> error) {
  std::lock_guard lk(m_);
  start_error_ = std::move(error);
}

// Turning the hold off here does not send out what is already waiting; release_held() does that.
void SyntheticCapture::set_hold(bool hold) {
  std::lock_guard lk(m_);
  hold_ = hold;
}

void SyntheticCapture::release_held() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lk(m_);
    held.swap(held_);
    hold_ = false;
  }
  for (auto& fn : held) dispatch::async_background(std::move(fn));
}

void SyntheticCapture::when_released(std::function<void()> fn) {
  {
    // Testing the hold and queueing happen under one lock, otherwise release_held() could empty
    // the list in between and leave this closure stranded.
    std::lock_guard lk(m_);
    if (hold_) {
      held_.push_back(std::move(fn));
      return;
    }
  }
  dispatch::async_background(std::move(fn));
}

// The copied pointers keep the sinks alive during delivery. A capture that stops after the copy is
// made may still be handed this frame.
void SyntheticCapture::push_frame(const std::shared_ptr<PixelBuffer>& picture, MediaTime pts,
                                  std::optional<uint32_t> only_target) {
  std::vector<std::shared_ptr<FrameSink>> sinks;
  {
    std::lock_guard lk(m_);
    for (const auto& r : running_) {
      if (!only_target || r.target == *only_target) sinks.push_back(r.sink);
    }
  }
  for (auto& s : sinks) s->deliver_frame(picture, pts);
}

// Leaves the running list as it is; entries go when their source is stopped or destroyed.
void SyntheticCapture::fail_running(const Error& error) {
  std::vector<std::shared_ptr<FrameSink>> sinks;
  {
    std::lock_guard lk(m_);
    for (const auto& r : running_) sinks.push_back(r.sink);
  }
  for (auto& s : sinks) s->fail(error);
}

int SyntheticCapture::running() const {
  std::lock_guard lk(m_);
  return static_cast<int>(running_.size());
}

int SyntheticCapture::stops() const {
  std::lock_guard lk(m_);
  return stops_;
}

std::vector<SyntheticCapture::StartedStream> SyntheticCapture::started() const {
  std::lock_guard lk(m_);
  return started_;
}

bool SyntheticCapture::wait_running(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] { return static_cast<int>(running_.size()) >= count; });
}

// Content and error are read when the request runs, not when it is made, so a held request sees
// what the test set in the meantime. The handler gets either content or an error. Off-screen
// windows are erased from a copy, and the stored content keeps them.
void SyntheticCapture::get_shareable_content(bool, bool on_screen_windows_only, ShareableContentHandler handler) {
  auto self = shared_from_this();
  when_released([self, on_screen_windows_only, handler = std::move(handler)] {
    std::optional<ShareableContent> content;
    std::optional<Error> err;
    {
      std::lock_guard lk(self->m_);
      if (self->content_error_) {
        err = self->content_error_;
      } else {
        content = self->content_;
        if (on_screen_windows_only) std::erase_if(content->windows, [](const Window& w) { return !w.on_screen; });
      }
    }
    handler(std::move(content), std::move(err));
  });
}

// Nothing counts as running until start() is called on the source.
std::unique_ptr<FrameSource> SyntheticCapture::make_frame_source(const ContentFilter& filter,
                                                                 const StreamConfiguration& config) {
  return std::make_unique<SyntheticSource>(shared_from_this(), filter, config);
}

}  // namespace tavro::platform::synthetic
