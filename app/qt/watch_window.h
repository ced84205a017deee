// A watch window: one room watched through a Viewer, its status texts and
// its newest picture.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/link.h"
#include "app/watch.h"

class QLabel;

namespace tavro::qt {

// What a watch window reads from its watch: the viewer's events, its frame
// counter and its newest picture.
class WatchFeed {
 public:
  virtual ~WatchFeed() = default;
  virtual std::optional<rtc::viewer::ViewerEvent> try_event() = 0;
  virtual std::uint64_t frame_count() const = 0;
  virtual std::optional<rtc::viewer::VideoFrame> take_frame() = 0;
};

// The feed of a running viewer; releasing it ends the watch.
std::unique_ptr<WatchFeed> viewer_feed(rtc::viewer::Viewer viewer);

class WatchWindow : public QWidget {
 public:
  // Releasing the window releases the feed: a viewer's watch ends.
  WatchWindow(std::unique_ptr<WatchFeed> feed, const core::id::RoomCode& room, QWidget* parent = nullptr);

  const watch::WatchState& state() const { return state_; }
  // One tick of the 8 ms frame pump.
  void pump();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void show_status();
  void place_status();

  std::unique_ptr<WatchFeed> feed_;
  watch::WatchState state_;
  QImage image_;
  // The status box over the picture.
  QLabel* status_ = nullptr;
  QTimer timer_;
};

// Opens a watch window for the link with the configured signalling server
// (never a host taken from the link).
WatchWindow* open_watch_window(const WatchLink& link);

}  // namespace tavro::qt
