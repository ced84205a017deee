#include "app/qt/application.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/ranges.h>

#include "app/diag.h"
#include "app/discord.h"
#include "app/link.h"
#include "app/open_url.h"
#include "app/preview.h"
#include "app/process.h"
#include "app/qt/command_port.h"
#include "app/qt/host_window.h"
#include "app/qt/style.h"
#include "app/qt/watch_window.h"
#include "app/sfx.h"
#include "app/ui/settings_files.h"
#include "app/update/macos.h"
#include "app/update/update.h"
#include "base/log.h"
#include "base/settings.h"
#include "core/urls.h"
#include "media/display.h"
#include "media/targets.h"
#include "platform/linux/rtaudio_output.h"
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

// SIGINT and SIGTERM end the application loop as a quit would: the handler
// only writes a byte that the loop reads.
int quit_pipe[2] = {-1, -1};

void on_quit_signal(int) {
  char c = 1;
  [[maybe_unused]] auto n = ::write(quit_pipe[1], &c, 1);
}

std::unique_ptr<QSocketNotifier> watch_quit_signals() {
  if (::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  auto n = std::make_unique<QSocketNotifier>(quit_pipe[0], QSocketNotifier::Read);
  QObject::connect(n.get(), &QSocketNotifier::activated, [] {
    char buf[16];
    while (::read(quit_pipe[0], buf, sizeof buf) > 0) {
    }
    QApplication::quit();
  });
  return n;
}

std::string display_name() {
  for (const char* var : {"USER", "USERNAME"})
    if (const char* v = std::getenv(var); v && *v) return v;
  return "host";
}

// The names of the process's other threads once those that are finishing
// have ended (waits at most `limit` for none to be left). Qt's own service
// threads (named after their classes: "QDBusConnection" ...) live until
// static destruction and are not counted.
std::vector<std::string> settle_threads(std::chrono::milliseconds limit) {
  auto others = [] {
    auto names = process::other_thread_names();
    std::erase_if(names, [](const std::string& n) { return n.starts_with('Q'); });
    return names;
  };
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto names = others();
  while (!names.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    names = others();
  }
  return names;
}

}  // namespace

HostWindowDeps production_deps(rtc::engine::Engine& engine, CommandPort& port) {
  // The desktop services of one host window: the updater's pass and the
  // presence thread start with the window; its release stops the presence,
  // asks the pass to stop, and joins both and every chirp still playing.
  struct Services {
    std::optional<sfx::Player> sounds;
    std::jthread updater;
    std::optional<discord::PresenceThread> presence;
  };
  auto services = std::make_shared<Services>();

  HostWindowDeps d;
  auto& e = d.env;
  e.send = [&port](ui::EngineCommand c) { port.send(std::move(c)); };
  e.play_sound = [services](float a, float b, float s) {
    if (services->sounds) services->sounds->play(a, b, s);
  };
  e.display_mode = [] { return media::display::main_display_mode(); };
  e.list_sources = [] { return media::targets::list_capture_sources(); };
  e.load_live = [] { return ui::load_live_room(); };
  e.save_live = [](const ui::LiveRoom& r) { ui::save_live_room(r); };
  e.gpu_plus_offered = false;
  // System audio is the default sink's monitor: one mix of every
  // application, with nothing to leave out.
  e.can_exclude_discord_audio = false;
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

  e.newer_update_staged = [] { return update::newer_update_staged(); };

  d.on_open = [services] {
    services->sounds.emplace();
    services->updater = update::spawn_updater();
    services->presence.emplace();
  };
  d.on_close = [services] {
    services->presence.reset();
    services->updater = {};
    services->sounds.reset();
  };
  e.presence_set = [services](const ui::PresenceInfo& p) {
    if (services->presence)
      services->presence->send(discord::PresenceUpdate::set({p.link, p.image, p.viewers, p.on_air_start}));
  };
  e.presence_clear = [services] {
    if (services->presence) services->presence->send(discord::PresenceUpdate::clear());
  };
  d.grab_preview = [](const media::targets::CaptureTarget& t) { return preview::grab_jpeg(t); };
  d.upload_preview = [](const std::string& origin, const std::string& room, const std::string& token,
                        const std::vector<std::uint8_t>& jpeg, std::stop_token stop) {
    auto r = preview::upload(origin, room, token, jpeg, std::move(stop));
    return std::make_pair(r.ok, r.version);
  };
  d.install_update = [] { update::macos::install_staged(); };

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

int run_app(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto link = find_watch_link(args, base::settings::kWebDomain, core::urls::watch_origin(core::urls::signal_url()));
  const bool watch_process = link.has_value();
  diag::start(watch_process, link ? std::optional(link->room) : std::nullopt);
  // Sounds and watch audio play through the machine's default output.
  platform::linux_backend::install_audio_output();

  std::optional<rtc::engine::Engine> engine;
  if (!watch_process) {
    // A stage left from an older run that is not newer than this program
    // would only be offered again: remove it.
    if (auto staged = update::staged_version();
        staged && update::parse_version(*staged) <= update::parse_version(base::settings::kAppVersion))
      update::clear_stage();
    engine.emplace(rtc::engine::Engine::start());
  }

  int status = 0;
  {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tavro");
    QApplication::setDesktopFileName("tavro");
    install_theme();
    QuitFilter quit_filter;
    app.installEventFilter(&quit_filter);
    auto quit_signals = watch_quit_signals();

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
  auto left = settle_threads(std::chrono::milliseconds(1000));
  if (left.empty())
    TLOG_INFO("tavro", "quit threads=1");
  else
    TLOG_INFO("tavro", "quit threads={} left={}", left.size() + 1, fmt::join(left, ","));
  return status;
}

}  // namespace tavro::qt
