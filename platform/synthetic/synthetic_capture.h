// A screen-capture back end for tests: the test decides what content exists,
// how starts end, and which pictures the running captures deliver.
//
//   auto cap = std::make_shared<synthetic::SyntheticCapture>();
//   cap->set_content({.displays = {{.display_id = 7, .width = 640, .height = 480}}});
//   screen_capture::set_backend(cap);
//   ... start a stream ...
//   cap->push_frame(picture, MediaTime::from_nanoseconds(1'500'000'000));
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen_capture.h"

namespace tavro::platform::synthetic {

class SyntheticCapture : public screen_capture::Backend, public std::enable_shared_from_this<SyntheticCapture> {
 public:
  struct StartedStream {
    screen_capture::ContentFilter filter;
    screen_capture::StreamConfiguration config;
  };

  void set_content(screen_capture::ShareableContent content);
  // The next content requests fail with this error (nullopt: answer again).
  void set_content_error(std::optional<screen_capture::Error> error);
  // Starts fail with this error.
  void set_start_error(std::optional<screen_capture::Error> error);
  // Starts (and content requests) wait until release_held() while set.
  void set_hold(bool hold);
  void release_held();

  // Delivers a picture to every running capture (of the given display or
  // window id only, when one is given).
  void push_frame(const std::shared_ptr<PixelBuffer>& picture, MediaTime pts,
                  std::optional<uint32_t> only_target = std::nullopt);
  // Ends every running capture with an error, as a lost display would.
  void fail_running(const screen_capture::Error& error);

  int running() const;
  int stops() const;
  std::vector<StartedStream> started() const;
  // Waits until `count` captures run; false after the limit.
  bool wait_running(int count, std::chrono::milliseconds limit) const;

  // screen_capture::Backend
  void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only,
                             screen_capture::ShareableContentHandler handler) override;
  std::unique_ptr<screen_capture::FrameSource> make_frame_source(
      const screen_capture::ContentFilter& filter, const screen_capture::StreamConfiguration& config) override;

 private:
  friend class SyntheticSource;
  struct Running {
    const void* source;
    uint32_t target;
    std::shared_ptr<screen_capture::FrameSink> sink;
  };
  void when_released(std::function<void()> fn);

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  screen_capture::ShareableContent content_;
  std::optional<screen_capture::Error> content_error_;
  std::optional<screen_capture::Error> start_error_;
  bool hold_ = false;
  std::vector<std::function<void()>> held_;
  std::vector<Running> running_;
  std::vector<StartedStream> started_;
  int stops_ = 0;
};

}  // namespace tavro::platform::synthetic
