/*
 * Runs the X11 display code against a real private Xvfb server, with a painter client supplying
 * windows of known place, colour and owner. The single test goes from monitor facts to window
 * lists and then pictures, and ends by checking what happens with no server. DISPLAY carries the
 * choice of server to the code under test, so it has to be set before the calls that connect. The
 * later steps build on windows made earlier, so their order matters.
 */
#include "platform/linux/x11_displays.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/x11_painter.h"
#include "platform/linux/xvfb.h"

namespace tavro::platform::linux_backend {
namespace {

using namespace displays;

// A display number with no X server, kept so while this lives: its lock
// file is ours, as a server's would be, and X servers (the ones other tests
// start meanwhile among them) pass over a number whose lock is held.
class DeadDisplay {
 public:
  DeadDisplay() {
    for (int n = 9000; n < 9100; ++n) {
      // An existing socket file suggests that a server uses the number, even where no lock file is
      // found.
      if (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0) continue;
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      // O_EXCL makes creation fail if the file exists, so of several processes trying the same
      // number just one gets it.
      const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
      if (fd < 0) continue;
      char pid[16];
      // X lock files hold the pid right-aligned in ten columns plus a newline, 11 bytes here. A
      // server finding the lock checks whether that process lives, so our own pid keeps it valid.
      const int len = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
      const bool written = len > 0 && write(fd, pid, static_cast<std::size_t>(len)) == len;
      close(fd);
      if (!written) {
        unlink(lock.c_str());
        continue;
      }
      // Set only once the lock is fully written. The destructor thus removes no lock of another
      // process, and ok() stays false if all hundred numbers fail.
      lock_ = lock;
      name_ = ":" + std::to_string(n);
      return;
    }
  }
  ~DeadDisplay() {
    if (!lock_.empty()) unlink(lock_.c_str());
  }
  DeadDisplay(const DeadDisplay&) = delete;
  DeadDisplay& operator=(const DeadDisplay&) = delete;
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  std::string lock_, name_;
};

TEST(X11Displays, ListsModesWindowsAndPictures) {
  std::string why;
  auto server = XvfbServer::start(800, 600, &why);
  ASSERT_TRUE(server) << why;
  // Must come before the first query and before the painter is made, as both find the server
  // through this variable.
  setenv("DISPLAY", server->display().c_str(), 1);
  X11Displays d;
  EXPECT_TRUE(d.preflight_screen_capture_access()) << "granted when the display opens";

  auto ids = d.active_display_list(16);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(d.main_display_id(), ids->front());
  EXPECT_EQ(d.display_pixels_wide(ids->front()), 800);
  EXPECT_EQ(d.display_pixels_high(0), 600) << "0 stands for the main display";
  auto mode = d.display_mode(ids->front());
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->pixel_width, 800);
  // Only one monitor exists, so an id this far from its own matches nothing.
  EXPECT_FALSE(d.display_mode(ids->front() + 1000));
  EXPECT_FALSE(d.main_screen_maximum_frames_per_second()) << "Xvfb's mode has no timing";

  X11Painter p;
  // X puts a new window on top of its siblings, so creating "low" first makes "top" the front one
  // and entry 0 of the list.
  const uint32_t low = p.create_window(0, 0, 300, 200, "low", "lowapp", getpid());
  const uint32_t top = p.create_window(100, 50, 64, 32, "top", "topapp", 0);
  p.fill(top, 64, 32, 255, 0, 0);
  auto info = d.window_list_info(kOptionOnScreenOnly | kOptionExcludeDesktopElements, 0);
  ASSERT_TRUE(info);
  ASSERT_GE(info->size(), 2u);
  EXPECT_EQ(std::get<int64_t>(info->at(0).at(kWindowNumber)), p.number(top));
  EXPECT_EQ(std::get<std::string>(info->at(0).at(kWindowName)), "top");
  EXPECT_EQ(std::get<std::string>(info->at(0).at(kWindowOwnerName)), "topapp");
  EXPECT_FALSE(info->at(0).count(kWindowOwnerPID)) << "a client that gave no pid has none";
  EXPECT_EQ(std::get<int64_t>(info->at(1).at(kWindowOwnerPID)), getpid());
  // Including is the only relative flag here, which exercises the lookup of a single window rather
  // than the full listing.
  auto including = d.window_list_info(kOptionOnScreenOnly | kOptionIncludingWindow, p.number(low));
  ASSERT_TRUE(including);
  ASSERT_EQ(including->size(), 1u);
  EXPECT_EQ(std::get<int64_t>(including->at(0).at(kWindowNumber)), p.number(low));
  EXPECT_EQ(std::get<std::string>(including->at(0).at(kWindowName)), "low");
  EXPECT_EQ(std::get<int64_t>(including->at(0).at(kWindowBoundsWidth)), 300);
  // One window asked for by itself, as it leaves the screen and closes.
  const uint32_t passing = p.create_window(10, 10, 50, 40, "passing", "t", 0);
  // Fetched while the window exists, so the same number can be asked for after it is unmapped and
  // destroyed.
  const auto passing_number = p.number(passing);
  auto listed = [&](uint32_t options) {
    auto one = d.window_list_info(options | kOptionIncludingWindow, passing_number);
    // -1 keeps a failed query apart from a successful one that found no window.
    return one ? static_cast<int>(one->size()) : -1;
  };
  EXPECT_EQ(listed(kOptionOnScreenOnly), 1);
  p.unmap_window(passing);
  EXPECT_EQ(listed(kOptionAll), 1) << "minimised";
  EXPECT_EQ(listed(kOptionOnScreenOnly), 0) << "minimised";
  p.destroy_window(passing);
  EXPECT_EQ(listed(kOptionAll), 0) << "closed";

  auto shot =
      d.window_image(p.number(top), kOptionIncludingWindow, kImageBoundsIgnoreFraming | kImageNominalResolution);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 64);
  EXPECT_EQ(shot->height, 32);
  // Pure red tells the channels apart: had the blue and red bytes not been swapped, this one would
  // be 0.
  EXPECT_EQ(shot->rgba[0], 255);
  EXPECT_EQ(shot->rgba[1], 0);
  EXPECT_EQ(shot->rgba[3], 255);
  auto screen = d.display_image(0);
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->width, 800);
  // Root point (110, 60) lies inside "top", which covers x 100 to 163 and y 50 to 81. Its red byte
  // is at (60 * 800 + 110) * 4 = 192440.
  EXPECT_EQ(screen->rgba[(60 * 800 + 110) * 4], 255) << "the red window on the screen";
  EXPECT_FALSE(d.window_image(0x7FFFFF, kOptionIncludingWindow, 0));

  // Hanging over the bottom-right corner: the part off the screen is opaque black.
  const uint32_t corner = p.create_window(780, 590, 40, 20, "corner", "t", 0);
  p.fill(corner, 40, 20, 0, 255, 0);
  auto hanging = d.window_image(p.number(corner), kOptionIncludingWindow, 0);
  ASSERT_TRUE(hanging);
  ASSERT_EQ(hanging->width, 40);
  ASSERT_EQ(hanging->height, 20);
  auto pixel = [&](int x, int y) {
    const uint8_t* q = &hanging->rgba[(y * 40 + x) * 4];
    return std::vector<int>{q[0], q[1], q[2], q[3]};
  };
  EXPECT_EQ(pixel(0, 0), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(pixel(19, 9), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(pixel(20, 9), (std::vector<int>{0, 0, 0, 255})) << "right of the screen";
  EXPECT_EQ(pixel(19, 10), (std::vector<int>{0, 0, 0, 255})) << "below the screen";

  // The server goes; its number may be taken at once by a server another
  // test starts, so the display asked afterwards is one held dead.
  server.reset();
  // Has to stay in scope until the last query, because its destructor gives the number back.
  DeadDisplay dead;
  ASSERT_TRUE(dead.ok());
  setenv("DISPLAY", dead.name().c_str(), 1);
  EXPECT_FALSE(d.active_display_list(16)) << "no server, no list";
  EXPECT_FALSE(d.preflight_screen_capture_access());
  unsetenv("DISPLAY");
}

}  // namespace
}  // namespace tavro::platform::linux_backend
