#include "app/qt/application.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <unistd.h>

#include "app/diag.h"
#include "app/link.h"
#include "app/open_url.h"
#include "app/qt/command_port.h"
#include "app/qt/host_window.h"
#include "app/qt/style.h"
#include "app/qt/watch_window.h"
#include "app/sfx.h"
#include "app/ui/settings_files.h"
#include "base/log.h"
#include "base/settings.h"
#include "core/urls.h"
#include "media/display.h"
#include "media/targets.h"
#include "rtc/engine/engine.h"

namespace tavro::qt {
namespace {

// ctrl-q (and the command key's q where a keyboard has one) quits from any
// window.
class QuitFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() == QEvent::KeyPress) {
      auto* k = static_cast<QKeyEvent*>(e);
      if (k->key() == Qt::Key_Q && (k->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) {
        QApplication::quit();
        return true;
      }
    }
    return QObject::eventFilter(obj, e);
  }
};

std::string display_name() {
  for (const char* var : {"USER", "USERNAME"})
    if (const char* v = std::getenv(var); v && *v) return v;
  return "host";
}

HostWindowDeps production_deps(rtc::engine::Engine& engine, CommandPort& port) {
  HostWindowDeps d;
  auto& e = d.env;
  e.send = [&port](ui::EngineCommand c) { port.send(std::move(c)); };
  e.play_sound = [](float a, float b, float s) { sfx::play(a, b, s); };
  e.display_mode = [] { return media::display::main_display_mode(); };
  e.list_sources = [] { return media::targets::list_capture_sources(); };
  e.load_live = [] { return ui::load_live_room(); };
  e.save_live = [](const ui::LiveRoom& r) { ui::save_live_room(r); };
  e.gpu_plus_offered = false;
  e.load_prefs = [gpu = e.gpu_plus_offered] { return ui::load_prefs(gpu); };
  e.save_prefs = [](const ui::PrefsChoice& c) { ui::save_prefs(c); };
  e.unix_now = [] {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(s.count(), 1));
  };
  e.open_url = [](const std::string& u) { open_url(u); };
  e.set_clipboard = [](const std::string& t) { QGuiApplication::clipboard()->setText(QString::fromStdString(t)); };
  e.testsrc = [] { return std::getenv("TAVRO_TESTSRC") != nullptr; };
  e.display_name = [] { return display_name(); };
  e.signal_base = core::urls::signal_url();
  e.web_origin = std::string(base::settings::kWebOrigin);
  e.primary = media::targets::primary_capture();
  e.default_encoder = ui::default_encoder(e.gpu_plus_offered);

  d.drain_events = [&engine] {
    std::vector<ui::EngineEvent> out;
    while (auto ev = engine.try_event()) out.push_back(std::move(*ev));
    return out;
  };
  d.open_logs = [] {
    if (auto dir = diag::log_dir()) open_url(dir->string());
  };
  return d;
}

}  // namespace

int run_app(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto link = find_watch_link(args, base::settings::kWebDomain);
  const bool watch_process = link.has_value();
  diag::start(watch_process, link ? std::optional(link->room) : std::nullopt);

  std::optional<rtc::engine::Engine> engine;
  if (!watch_process) engine.emplace(rtc::engine::Engine::start());

  int status = 0;
  {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tavro");
    QApplication::setDesktopFileName("tavro");
    install_theme();
    QuitFilter quit_filter;
    app.installEventFilter(&quit_filter);

    std::unique_ptr<CommandPort> port;
    QPointer<HostWindow> host_window;  // at most one per process
    LinkQueue links;
    LinkPoller poller(400);
    QTimer poll_timer;

    auto open_host = [&] {
      if (host_window) {
        host_window->show();
        host_window->raise();
        host_window->activateWindow();
        return;
      }
      host_window = new HostWindow(production_deps(*engine, *port));
      host_window->setAttribute(Qt::WA_DeleteOnClose);
      host_window->show();
    };

    if (watch_process) {
      open_watch_window(*link);
    } else {
      port = std::make_unique<CommandPort>(engine->commands());
      QObject::connect(&poll_timer, &QTimer::timeout, [&] {
        auto tick = poller.tick(links.take());
        for (auto& l : tick.links) open_watch_window(l);
        if (tick.open_host) open_host();
      });
      poll_timer.start(LinkPoller::kTickMs);
    }
    status = app.exec();
    poll_timer.stop();
    delete host_window.data();
    if (port) port->flush(std::chrono::milliseconds(500));
    port.reset();
  }
  // Releasing the engine sends Shutdown and waits for it at most 2 s.
  engine.reset();
  TLOG_INFO("tavro", "quit");
  return status;
}

}  // namespace tavro::qt
