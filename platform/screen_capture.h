// Screen capture: what can be captured, and a stream that delivers captured
// pictures to outputs on serial queues.
//
//   screen_capture::get_shareable_content(false, true, [](auto content, auto error) {...});
//   auto filter = ContentFilter::display(content->displays[0], {}, {});
//   auto stream = Stream::make(filter, config, delegate);      // delegate held weakly
//   stream->add_stream_output(output, OutputType::kScreen, queue);
//   stream->start_capture([](std::optional<Error> error) {...});
//
// Completion handlers run on a background thread, never on the caller's.
// Pictures are delivered only when the content changed, in the configured
// size and pixel format, with the host-clock time at which they were taken;
// at most queue_depth of them wait for an output at once (later ones are
// dropped). A stream that fails after it started calls its delegate once and
// delivers nothing more.
//
// The machine's implementation comes from a Backend (linux/ for X11,
// synthetic/ for tests), installed with set_backend.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace tavro::platform::screen_capture {

struct Error {
  std::string domain;
  int code = 0;
  std::string description;
  const std::string& localized_description() const { return description; }
};

inline constexpr const char* kErrorDomain = "tavro.platform.capture";
enum ErrorCode : int {
  kErrorNoDisplayServer = 1,
  kErrorContentUnavailable = 2,
  kErrorInvalidParameter = 3,
  kErrorAlreadyRunning = 4,
  kErrorNotRunning = 5,
  kErrorTargetGone = 6,
  kErrorCaptureFailed = 7,
};
// An error of this domain.
Error make_error(int code, std::string text);

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct RunningApplication {
  int32_t process_id = 0;
  std::string application_name;
  std::string bundle_identifier;
};

struct Display {
  uint32_t display_id = 0;
  int width = 0;   // in pixels
  int height = 0;
  Rect frame;      // position on the desktop
};

struct Window {
  uint32_t window_id = 0;  // never the number of another window, not even of one that closed
  std::string title;
  Rect frame;
  int32_t window_layer = 0;
  bool on_screen = true;
  std::optional<RunningApplication> owning_application;
};

struct ShareableContent {
  std::vector<Display> displays;
  std::vector<Window> windows;  // front to back
  std::vector<RunningApplication> applications;
};

using ShareableContentHandler = std::function<void(std::optional<ShareableContent>, std::optional<Error>)>;
using CompletionHandler = std::function<void(std::optional<Error>)>;

void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only,
                           ShareableContentHandler handler);

class ContentFilter {
 public:
  enum class Kind { kWindow, kDisplay };

  // One window, whatever covers it or wherever it moves.
  static ContentFilter desktop_independent_window(const Window& window);
  // A whole display, minus the windows of the given applications, plus the
  // given windows back again.
  static ContentFilter display(const Display& display, std::vector<RunningApplication> excluding_applications,
                               std::vector<Window> excepting_windows);

  Kind kind() const { return kind_; }
  const Window& window() const { return window_; }
  const Display& display() const { return display_; }
  const std::vector<RunningApplication>& excluded_applications() const { return excluded_; }
  const std::vector<Window>& excepted_windows() const { return excepted_; }

 private:
  Kind kind_ = Kind::kDisplay;
  Window window_;
  Display display_;
  std::vector<RunningApplication> excluded_;
  std::vector<Window> excepted_;
};

enum class OutputType { kScreen, kAudio, kMicrophone };

struct StreamConfiguration {
  int width = 1920;
  int height = 1080;
  // Shortest time between two delivered pictures; invalid or zero: as fast
  // as the content changes.
  MediaTime minimum_frame_interval = MediaTime::invalid();
  PixelFormat pixel_format = PixelFormat::kBGRA;
  bool shows_cursor = true;
  int queue_depth = 8;
  bool captures_audio = false;
};

class Stream;

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void stream_did_output_sample_buffer(Stream& stream, const std::shared_ptr<SampleBuffer>& sample,
                                               OutputType type) = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void stream_did_stop_with_error(Stream& stream, const Error& error) = 0;
};

// --- back end -----------------------------------------------------------

// Where a back end's capture delivers its pictures.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void deliver_frame(std::shared_ptr<PixelBuffer> picture, MediaTime pts) = 0;
  // The capture ended on its own; nothing is delivered after this.
  virtual void fail(Error error) = 0;
};

// One stream's capture in a back end.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Calls done once, from any thread, when the capture runs or could not start.
  virtual void start(std::shared_ptr<FrameSink> sink, CompletionHandler done) = 0;
  // Calls done once the capture has ended and delivers nothing more.
  virtual void stop(CompletionHandler done) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only,
                                     ShareableContentHandler handler) = 0;
  virtual std::unique_ptr<FrameSource> make_frame_source(const ContentFilter& filter,
                                                         const StreamConfiguration& config) = 0;
};

void set_backend(std::shared_ptr<Backend> backend);
// The installed back end, or nullptr.
std::shared_ptr<Backend> backend();

// --- stream -------------------------------------------------------------

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  struct Impl;

  static std::shared_ptr<Stream> make(ContentFilter filter, StreamConfiguration config,
                                      const std::shared_ptr<StreamDelegate>& delegate);
  ~Stream();

  // Refused with an error for an output type this stream cannot deliver.
  std::optional<Error> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                         std::shared_ptr<dispatch::SerialQueue> queue);
  void start_capture(CompletionHandler handler);
  void stop_capture(CompletionHandler handler);

  const ContentFilter& filter() const;
  const StreamConfiguration& configuration() const;

 private:
  Stream() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavro::platform::screen_capture
