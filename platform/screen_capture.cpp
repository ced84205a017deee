/*
 * Carries pictures from a back end's frame source to a stream's outputs and keeps the stream's
 * state consistent while several threads call in. start_capture gets a source from the installed
 * back end and gives it a Sink, through which pictures and failures come back to Impl. Each
 * picture is wrapped in one sample and queued for the screen outputs. A mutex guards the state,
 * the outputs and the source, and the state never returns to idle, so a stream can be started
 * once.
 */
#include "platform/screen_capture.h"

#include <atomic>
#include <mutex>

#include "platform/backend_slot.h"

namespace tavro::platform::screen_capture {

namespace {

BackendSlot<Backend> g_backend;

// Completion handlers never run on the thread that asked.
void complete_later(CompletionHandler handler, std::optional<Error> error) {
  if (!handler) return;
  dispatch::async_background([handler = std::move(handler), error = std::move(error)] { handler(error); });
}

}  // namespace

Error make_error(int code, std::string text) { return Error{kErrorDomain, code, std::move(text)}; }

void set_backend(std::shared_ptr<Backend> backend) { g_backend.set(std::move(backend)); }

std::shared_ptr<Backend> backend() { return g_backend.get(); }

void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only,
                           ShareableContentHandler handler) {
  // The local reference keeps this back end alive through the call even if another one is
  // installed meanwhile.
  auto b = backend();
  if (!b) {
    dispatch::async_background([handler = std::move(handler)] {
      handler(std::nullopt, make_error(kErrorNoDisplayServer, "no screen capture back end"));
    });
    return;
  }
  b->get_shareable_content(exclude_desktop_windows, on_screen_windows_only, std::move(handler));
}

ContentFilter ContentFilter::desktop_independent_window(const Window& window) {
  ContentFilter f;
  f.kind_ = Kind::kWindow;
  f.window_ = window;
  return f;
}

ContentFilter ContentFilter::display(const Display& display, std::vector<RunningApplication> excluding_applications,
                                     std::vector<Window> excepting_windows) {
  ContentFilter f;
  f.kind_ = Kind::kDisplay;
  f.display_ = display;
  f.excluded_ = std::move(excluding_applications);
  f.excepted_ = std::move(excepting_windows);
  return f;
}

struct Stream::Impl {
  // The back end's way in; holds the stream weakly so a forgotten stream
  // still goes away.
  struct Sink : FrameSink {
    explicit Sink(std::weak_ptr<Stream> stream) : stream(std::move(stream)) {}
    void deliver_frame(std::shared_ptr<PixelBuffer> picture, MediaTime pts) override {
      // Locking the weak reference keeps the stream alive for the length of the call; once the
      // stream is gone, pictures and failures are ignored.
      if (auto s = stream.lock()) s->impl_->deliver(s, std::move(picture), pts);
    }
    void fail(Error error) override {
      if (auto s = stream.lock()) s->impl_->fail(s, std::move(error));
    }
    std::weak_ptr<Stream> stream;
  };

  // A normal run passes through these in order. A failed start or a failing capture jumps straight
  // to kStopped.
  enum class State { kIdle, kStarting, kRunning, kStopping, kStopped };
  struct Output {
    std::shared_ptr<StreamOutput> output;
    OutputType type;
    std::shared_ptr<dispatch::SerialQueue> queue;
    // Shared, because deliver copies each Output into its queued task and all copies must count on
    // the same number.
    std::shared_ptr<std::atomic<int>> waiting;  // pictures queued and not yet handled
  };

  ContentFilter filter;
  StreamConfiguration config;
  std::weak_ptr<StreamDelegate> delegate;

  std::mutex m;
  State state = State::kIdle;
  std::vector<Output> outputs;
  std::shared_ptr<FrameSource> source;

  ~Impl() {
    // A stream released while capturing ends its capture in the background:
    // the last reference may go on the capture's own thread.
    if (source) {
      // The task owns the source, so it outlives this Impl until stop has been called on it.
      dispatch::async_background([source = std::move(source)] { source->stop([](std::optional<Error>) {}); });
    }
  }

  void deliver(const std::shared_ptr<Stream>& stream, std::shared_ptr<PixelBuffer> picture, MediaTime pts) {
    std::vector<Output> targets;
    {
      std::lock_guard lk(m);
      // Pictures are accepted while starting because the first may arrive before the source
      // reports that it runs.
      if (state != State::kRunning && state != State::kStarting) return;
      // Copied so that the lock is not held while queueing, and outputs can be added meanwhile.
      targets = outputs;
    }
    SampleBuffer::Init init;
    init.image = std::move(picture);
    // The size is read through init.image because picture was emptied by the move above.
    init.format = FormatDescription::make_video(init.image->width(), init.image->height());
    init.pts = pts;
    // The configured minimum interval, not a measured one; it stays invalid when none was
    // configured.
    init.duration = config.minimum_frame_interval;
    init.attachments = std::vector<Attachments>{Attachments{{kAttachmentFrameStatus, std::string("complete")}}};
    auto sample = std::make_shared<SampleBuffer>(std::move(init));
    // A depth of zero or less would drop every picture, so it counts as 1.
    const int depth = config.queue_depth > 0 ? config.queue_depth : 1;
    for (const auto& out : targets) {
      if (out.type != OutputType::kScreen) continue;
      // fetch_add returns the count before adding. At depth 8 with 8 waiting it returns 8, so the
      // addition is undone and the picture dropped. The picture being handled still counts, as the
      // count falls only after the output returns.
      if (out.waiting->fetch_add(1) >= depth) {
        out.waiting->fetch_sub(1);
        continue;  // the output is behind: this picture is dropped
      }
      // Holding the stream in the task keeps the reference passed to the output valid.
      out.queue->async([stream, out, sample] {
        out.output->stream_did_output_sample_buffer(*stream, sample, out.type);
        out.waiting->fetch_sub(1);
      });
    }
  }

  void fail(const std::shared_ptr<Stream>& stream, Error error) {
    std::shared_ptr<FrameSource> ended;
    {
      std::lock_guard lk(m);
      // Whichever comes first wins: a failure reported after stop_capture began, or a second
      // failure, does not reach the delegate.
      if (state != State::kRunning && state != State::kStarting) return;
      state = State::kStopped;
      ended = std::move(source);
    }
    // Runs in the background because fail may be called on the capture's own thread, and the
    // delegate is called without the lock held.
    dispatch::async_background([stream, ended = std::move(ended), error = std::move(error)] {
      if (ended) ended->stop([](std::optional<Error>) {});
      if (auto d = stream->impl_->delegate.lock()) d->stream_did_stop_with_error(*stream, error);
    });
  }
};

std::shared_ptr<Stream> Stream::make(ContentFilter filter, StreamConfiguration config,
                                     const std::shared_ptr<StreamDelegate>& delegate) {
  std::shared_ptr<Stream> s(new Stream());
  s->impl_ = std::make_shared<Impl>();
  s->impl_->filter = std::move(filter);
  s->impl_->config = config;
  s->impl_->delegate = delegate;
  return s;
}

Stream::~Stream() = default;

const ContentFilter& Stream::filter() const { return impl_->filter; }
const StreamConfiguration& Stream::configuration() const { return impl_->config; }

std::optional<Error> Stream::add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                               std::shared_ptr<dispatch::SerialQueue> queue) {
  if (!output) return make_error(kErrorInvalidParameter, "no stream output given");
  // Applies to kMicrophone as well as kAudio.
  if (type != OutputType::kScreen && !impl_->config.captures_audio) {
    return make_error(kErrorInvalidParameter, "the stream does not capture audio");
  }
  // Each output added without a queue gets its own, so a slow one does not hold up the others.
  if (!queue) queue = dispatch::SerialQueue::make("tavro.capture.out");
  std::lock_guard lk(impl_->m);
  impl_->outputs.push_back(Impl::Output{std::move(output), type, std::move(queue), std::make_shared<std::atomic<int>>(0)});
  return std::nullopt;
}

void Stream::start_capture(CompletionHandler handler) {
  auto b = backend();
  std::shared_ptr<FrameSource> source;
  {
    std::lock_guard lk(impl_->m);
    if (impl_->state != Impl::State::kIdle) {
      complete_later(std::move(handler), make_error(kErrorAlreadyRunning, "the stream was already started"));
      return;
    }
    if (!b) {
      // This uses up the single start; a new stream is needed once a back end is installed.
      impl_->state = Impl::State::kStopped;
      complete_later(std::move(handler), make_error(kErrorNoDisplayServer, "no screen capture back end"));
      return;
    }
    impl_->state = Impl::State::kStarting;
    impl_->source = b->make_frame_source(impl_->filter, impl_->config);
    source = impl_->source;
  }
  auto self = shared_from_this();
  // Called without the lock, since a source may call done or deliver a picture before start
  // returns, and both lock the same mutex.
  source->start(std::make_shared<Impl::Sink>(self),
                [self, handler = std::move(handler)](std::optional<Error> error) mutable {
                  {
                    std::lock_guard lk(self->impl_->m);
                    // A failure may already have stopped the stream; its state must not be set
                    // back to running.
                    if (self->impl_->state == Impl::State::kStarting) {
                      self->impl_->state = error ? Impl::State::kStopped : Impl::State::kRunning;
                      if (error) self->impl_->source.reset();
                    }
                  }
                  complete_later(std::move(handler), std::move(error));
                });
}

void Stream::stop_capture(CompletionHandler handler) {
  std::shared_ptr<FrameSource> source;
  {
    std::lock_guard lk(impl_->m);
    // A stream that is still starting is refused too, so stop has to wait for the start handler to
    // report success.
    if (impl_->state != Impl::State::kRunning || !impl_->source) {
      complete_later(std::move(handler), make_error(kErrorNotRunning, "the stream is not running"));
      return;
    }
    impl_->state = Impl::State::kStopping;
    // Taking the source out leaves nothing for ~Impl to stop a second time.
    source = std::move(impl_->source);
  }
  auto self = shared_from_this();
  // The source is released on a background thread: its destructor may join
  // its capture thread.
  source->stop([self, source, handler = std::move(handler)](std::optional<Error> error) mutable {
    {
      std::lock_guard lk(self->impl_->m);
      self->impl_->state = Impl::State::kStopped;
    }
    dispatch::async_background([source = std::move(source)]() mutable { source.reset(); });
    complete_later(std::move(handler), std::move(error));
  });
}

}  // namespace tavro::platform::screen_capture
