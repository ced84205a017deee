// The host window on Qt Widgets. Every element carries its id as its object
// name; the widgets only show what ui::Host::render() describes and hand
// clicks back to ui::Host.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/host.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace tavro::qt {

struct HostWindowDeps {
  ui::HostEnv env;
  // Takes every event the engine has queued, without waiting.
  std::function<std::vector<ui::EngineEvent>()> drain_events = [] { return std::vector<ui::EngineEvent>(); };
  // Run on a background thread.
  std::function<std::optional<std::vector<std::uint8_t>>(const media::targets::CaptureTarget&)> grab_preview =
      [](const media::targets::CaptureTarget&) { return std::optional<std::vector<std::uint8_t>>(); };
  // (ok, Unix time the upload began); the window's release asks it to stop.
  std::function<std::pair<bool, std::uint64_t>(const std::string& origin, const std::string& room,
                                               const std::string& token, const std::vector<std::uint8_t>& jpeg,
                                               std::stop_token stop)>
      upload_preview = [](const std::string&, const std::string&, const std::string&,
                          const std::vector<std::uint8_t>&,
                          std::stop_token) { return std::make_pair(false, std::uint64_t{0}); };
  // Installs the staged update and starts it; the process ends on success.
  std::function<void()> install_update = [] {};
  // Started once per window; stopped when the window goes.
  std::function<void()> on_open = [] {};
  std::function<void()> on_close = [] {};
  std::function<void()> open_logs = [] {};
  // The first preview check comes after this long, then every 20 s (900 s
  // once an upload succeeded).
  int first_preview_ms = 8000;
};

class HostWindow : public QWidget {
 public:
  explicit HostWindow(HostWindowDeps deps, QWidget* parent = nullptr);
  ~HostWindow() override;

  ui::Host& host() { return *host_; }
  // Re-reads the state into the widgets.
  void refresh();
  // One tick of the engine-event pump (the 32 ms timer calls it).
  void pump();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* obj, QEvent* e) override;

 private:
  QWidget* build_titlebar();
  QWidget* build_main_panel();
  QWidget* build_settings_panel();
  void build_layers();
  void place_layers();
  void rebuild_popover(const ui::HostView& v);
  void preview_check();
  void schedule_preview(int ms);
  QPushButton* option_trigger(const char* id, int width);
  void open_option_menu(QPushButton* trigger, const std::string& id);
  void open_source_menu();
  void act(const std::function<void()>& f);

  HostWindowDeps deps_;
  std::unique_ptr<ui::Host> host_;
  QTimer pump_timer_;
  QTimer preview_timer_;
  bool preview_running_ = false;

  // Title bar.
  QLabel* starting_ = nullptr;
  QPushButton* viewers_ = nullptr;
  QWidget* title_ = nullptr;
  QPushButton* update_ = nullptr;
  // Body.
  QStackedWidget* body_ = nullptr;
  QWidget* main_panel_ = nullptr;
  QWidget* settings_panel_ = nullptr;
  QLineEdit* link_ = nullptr;
  QToolButton* shuffle_ = nullptr;
  QLineEdit* password_ = nullptr;
  QToolButton* toggle_pass_ = nullptr;
  QPushButton* screen_ = nullptr;
  QLabel* summary_ = nullptr;
  QPushButton* go_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* discord_switch_ = nullptr;
  QLabel* discord_hint_ = nullptr;
  QPushButton* res_ = nullptr;
  QPushButton* fps_ = nullptr;
  QPushButton* rate_ = nullptr;
  QPushButton* codec_ = nullptr;
  // Layers.
  QWidget* consent_ = nullptr;
  QLabel* consent_text_ = nullptr;
  QWidget* nat_ = nullptr;
  QLabel* nat_title_ = nullptr;
  QLabel* nat_body_ = nullptr;
  QWidget* error_ = nullptr;
  QLabel* error_text_ = nullptr;
  QWidget* popover_ = nullptr;
  QVBoxLayout* popover_rows_ = nullptr;
  std::vector<std::tuple<std::string, std::string, bool>> shown_rows_;
  bool popover_built_ = false;
  // The preview grab and upload of the current check; the window's release
  // stops and joins it (last member: it goes first).
  std::jthread preview_task_;
};

}  // namespace tavro::qt
