// The watch window's handle on one watch session: the guest side of a room.
//
//   auto v = viewer::Viewer::start(signal_url(), room, resume_token);
//   // every ~8 ms, on the UI thread:
//   while (auto ev = v.try_event()) show(*ev);            // Status / Ended texts
//   if (v.frame_count() != seen) { seen = v.frame_count(); if (auto f = v.take_frame()) draw(*f); }
//   // dropping `v` ends the watch and waits for the viewer's threads.
//
// Everything runs off the UI thread: the thread "tavro-watch-{ROOM}" with a
// two-worker async runtime (signalling, WebRTC, track tasks), the decode
// thread "tavro-watch-h264" and the audio-output thread "tavro-watch-audio".
// The handle owns the watch thread; the watch thread owns the runtime's
// tasks and the media threads, and ends only after all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/queue.h"
#include "base/task_group.h"
#include "base/thread_group.h"
#include "core/id.h"
#include "signal/signal.h"

namespace tavro::platform::audio_output {
class Backend;
}

namespace tavro::rtc::viewer {

// The viewer's only message to the window.
struct ViewerEvent {
  enum class Kind : std::uint8_t {
    // A status line shown in place of the picture; empty means connected.
    Status,
    // The final message: the viewer has stopped for good.
    Ended,
  };
  Kind kind = Kind::Status;
  std::string text;

  static ViewerEvent status(std::string t) { return {Kind::Status, std::move(t)}; }
  static ViewerEvent ended(std::string t) { return {Kind::Ended, std::move(t)}; }
  bool operator==(const ViewerEvent&) const = default;
};

// One decoded picture: width × height pixels of 4 bytes in the order B, G,
// R, A, rows top-down, tightly packed.
struct VideoFrame {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Holds at most the newest picture; a picture nobody took is replaced.
class FrameSlot {
 public:
  void put(VideoFrame f) {
    std::lock_guard lock(mu_);
    frame_ = std::move(f);
  }
  std::optional<VideoFrame> take() {
    std::lock_guard lock(mu_);
    std::optional<VideoFrame> out;
    out.swap(frame_);
    return out;
  }

 private:
  std::mutex mu_;
  std::optional<VideoFrame> frame_;
};

// Test seams; the defaults are the product's.
struct WatchOptions {
  signal::Options join;
  std::chrono::milliseconds backoff_start{1000};
  std::chrono::milliseconds backoff_max{15000};
  // Where watch audio plays; null: the machine's default output device.
  std::shared_ptr<platform::audio_output::Backend> audio;
};

// The tasks of the viewer's runtime, each started on its executor. Once the
// group is stopped nothing starts any more: callbacks of the WebRTC stack
// may outlive the runtime.
struct RuntimeTasks {
  boost::asio::any_io_executor ex;
  base::TaskGroup group;
  // False once stopped: the task is dropped without running.
  bool spawn(boost::asio::awaitable<void> task) { return group.spawn(ex, std::move(task)); }
};

// The shared handles that the viewer thread hands on to its tasks and
// threads.
struct ViewerShared {
  base::Sender<ViewerEvent> events;
  std::shared_ptr<FrameSlot> frame;
  std::shared_ptr<std::atomic<std::uint64_t>> frame_count;
  std::shared_ptr<std::atomic<bool>> stop;
  // Raised by every new audio track: an older output thread sees it and
  // ends, so a reconnection does not leave a stream playing silence.
  std::shared_ptr<std::atomic<std::uint64_t>> audio_generation;
  std::shared_ptr<RuntimeTasks> runtime;
  std::shared_ptr<const WatchOptions> options;
  // The media threads (decode, audio output). Each ends on the stop flag,
  // when its input closes or when a newer one replaces it; the watch thread
  // joins them all before it ends.
  std::shared_ptr<base::ThreadGroup> threads;

  // A failed send (the window is gone) is ignored.
  void status(std::string text) const;
  void ended(std::string text) const;
  bool stopping() const { return stop->load(); }
};

using StopReceiver = base::Receiver<std::monostate>;

class Viewer {
 public:
  // Never fails and never blocks on the network.
  static Viewer start(std::string base_url, core::id::RoomCode room, std::optional<std::string> resume);
  static Viewer start(std::string base_url, core::id::RoomCode room, std::optional<std::string> resume,
                      WatchOptions options);

  Viewer(Viewer&&) noexcept = default;
  Viewer& operator=(Viewer&&) noexcept;
  // Ends the watch and waits for the watch thread, which winds down within
  // its own limits: at once in a join or a back-off wait, after the bye and
  // 100 ms in a session, after the answer steps or the router's port
  // mapping when one is under way.
  ~Viewer();

  // The newest untaken picture.
  std::optional<VideoFrame> take_frame();
  // Pictures decoded so far; take_frame only when it changed.
  std::uint64_t frame_count() const { return frame_count_->load(); }
  // Never waits.
  std::optional<ViewerEvent> try_event();
  base::Receiver<ViewerEvent>& events() { return events_; }

 private:
  Viewer() = default;
  void release();

  base::Receiver<ViewerEvent> events_;
  std::shared_ptr<FrameSlot> frame_;
  std::shared_ptr<std::atomic<std::uint64_t>> frame_count_;
  std::shared_ptr<std::atomic<bool>> stop_;
  base::Sender<std::monostate> stop_tx_;
  std::jthread thread_;
};

// The body of "tavro-watch-{ROOM}".
void viewer_thread_main(ViewerShared shared, std::string base_url, core::id::RoomCode room,
                        std::optional<std::string> resume, StopReceiver stop_rx);

// Threads of the viewer (the watch, decode and audio-output threads) count
// themselves while they run, so that a test can tell that none is left.
class ThreadTicket {
 public:
  ThreadTicket();
  ~ThreadTicket();
  ThreadTicket(const ThreadTicket&) = delete;
  ThreadTicket& operator=(const ThreadTicket&) = delete;
};
// True when no viewer thread runs any more, waiting at most `limit`.
bool wait_threads_idle(std::chrono::milliseconds limit);

}  // namespace tavro::rtc::viewer
