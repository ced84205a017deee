// A watch window: one room watched through a Viewer, its status texts and
// its newest picture.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "app/link.h"
#include "app/watch.h"

namespace tavro::qt {

class WatchWindow : public QWidget {
 public:
  // Starts the viewer at once; releasing the window ends the watch.
  WatchWindow(rtc::viewer::Viewer viewer, const core::id::RoomCode& room, QWidget* parent = nullptr);

  const watch::WatchState& state() const { return state_; }
  // One tick of the 8 ms frame pump.
  void pump();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  rtc::viewer::Viewer viewer_;
  watch::WatchState state_;
  QImage image_;
  QTimer timer_;
};

// Opens a watch window for the link with the configured signalling server
// (never a host taken from the link).
WatchWindow* open_watch_window(const WatchLink& link);

}  // namespace tavro::qt
