// What the end-to-end tests of the windows share: a local signalling server,
// the real engine, the program's own surroundings for the host window, and
// a way to wait while the Qt loop runs.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "app/qt/application.h"
#include "app/qt/host_window.h"
#include "app/qt/style.h"
#include "app/qt/wait_until.h"
#include "app/qt/watch_window.h"
#include "tests/signal_dev/server.h"

namespace tavro::qt::testing {

inline void click(QWidget& root, const char* id) {
  auto* w = root.findChild<QAbstractButton*>(id);
  ASSERT_NE(w, nullptr) << id;
  ASSERT_TRUE(w->isVisibleTo(&root)) << id;
  QTest::mouseClick(w, Qt::LeftButton);
}

inline bool shown(QWidget& root, const std::string& id) {
  auto* w = root.findChild<QWidget*>(QString::fromStdString(id));
  return w && w->isVisibleTo(&root);
}

// A host process's pieces without its main(): signalling server, engine,
// command port, files in a temporary home.
class LiveFixture {
 public:
  LiveFixture() {
    char tmpl[] = "/tmp/tavro-app-XXXXXX";
    home_ = mkdtemp(tmpl);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
      setenv(var, (home_ / var).c_str(), 1);
    // Nothing of the product's own servers: updates from a closed local port.
    setenv("TAVRO_UPDATE_URL", "http://127.0.0.1:9/updates/latest.json", 1);
    setenv("TAVRO_NO_AUDIO", "1", 1);
    setenv("TAVRO_SCK_LIB", TAVRO_TEST_SCK_LIB, 1);
    auto server = signal_dev::Server::start({});
    if (server) server_ = std::move(*server);
    if (server_) setenv("TAVRO_SIGNAL_URL", server_->base_url().c_str(), 1);
    engine_.emplace(rtc::engine::Engine::start());
    port_ = std::make_unique<CommandPort>(engine_->commands());
  }
  ~LiveFixture() {
    port_.reset();
    engine_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  bool ok() const { return server_ != nullptr; }
  HostWindowDeps deps() {
    auto d = production_deps(*engine_, *port_);
    d.first_preview_ms = 3600000;
    return d;
  }
  std::filesystem::path home() const { return home_; }

 private:
  std::filesystem::path home_;
  std::unique_ptr<signal_dev::Server> server_;
  std::optional<rtc::engine::Engine> engine_;
  std::unique_ptr<CommandPort> port_;
};

}  // namespace tavro::qt::testing
