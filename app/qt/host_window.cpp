/*
 * Builds the host's window in code and keeps its widgets in step with the state held by ui::Host.
 * Clicks that change that state go through act, which runs the change and then refresh; refresh
 * renders one HostView and copies it into the widgets. A repeating timer feeds the engine's events
 * into the same host object. A single-shot timer starts the preview work on a thread of its own,
 * whose result is posted back to the GUI thread, so host_ and the widgets are touched from that
 * thread only.
 */
#include "app/qt/host_window.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <thread>

#include "app/qt/picker_popup.h"
#include "app/qt/style.h"
#include "base/log.h"
#include "base/settings.h"
#include "platform/thread_name.h"

namespace tavro::qt {
namespace {

using namespace ui::colour;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Labels show their text as it is: names, errors and notices can carry a
// peer's or a server's text, which must never style the window.
QLabel* text_label(const QString& text, ui::Rgb colour, int px, QWidget* parent = nullptr) {
  // Without a parent the label has no owner until it is added to a layout that sits on a widget;
  // that widget then deletes it.
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; background: transparent;").arg(css(colour)).arg(px));
  return l;
}

QLabel* icon_label(const char* path, int px, ui::Rgb colour) {
  auto* l = new QLabel;
  l->setPixmap(icon_pixmap(path, px, colour));
  l->setFixedSize(px, px);
  l->setStyleSheet("background: transparent;");
  return l;
}

QToolButton* icon_button(const char* id, const char* path, int px) {
  auto* b = new QToolButton;
  b->setObjectName(id);
  b->setIcon(icon(path, px, kText));
  b->setIconSize(QSize(px, px));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// A link-like text button: underlined, pointing hand, a lighter colour
// under the pointer.
QPushButton* link_button(const char* id, const QString& text, ui::Rgb colour, ui::Rgb hover, bool underline = true) {
  auto* b = new QPushButton(text);
  b->setObjectName(id);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  // The three-argument arg() fills the markers by their number in a single pass, so %3 may stand
  // before %2 in the text.
  b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 0 4px;"
                                  " font-size: 12px; text-decoration: %3; text-align: left; }"
                                  "QPushButton:hover { color: %2; }")
                       .arg(css(colour), css(hover), underline ? "underline" : "none"));
  return b;
}

QString accept_button_css() {
  return QStringLiteral(
      "QPushButton { background: #6ea0f0; border: 1px solid #6ea0f0; color: #161616; padding: 6px 10px; }"
      "QPushButton:hover { background: #82b0f5; border-color: #82b0f5; }"
      "QPushButton:pressed { background: #5b8de0; border-color: #5b8de0; }");
}

QWidget* caption_line(const char* icon_path, const QString& caption) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(6);
  h->addWidget(icon_label(icon_path, 12, kMuted));
  h->addWidget(text_label(caption, kMuted, 11));
  h->addStretch(1);
  return w;
}

}  // namespace

// The order of the steps matters. host_ is made from deps_.env and must exist before the panels,
// because the main panel reads the password from it. The layers and panels must exist before
// refresh, which writes to their widgets without checking for null. The timers fire only from the
// event loop, so neither can run before the constructor is done.
HostWindow::HostWindow(HostWindowDeps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  host_ = std::make_unique<ui::Host>(deps_.env);
  setObjectName("host");
  setWindowTitle("Tavro");
  setMinimumSize(390, 370);
  resize(390, 370);
  setAutoFillBackground(true);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(build_titlebar());

  body_ = new QStackedWidget;
  body_->setObjectName("body");
  main_panel_ = build_main_panel();
  settings_panel_ = build_settings_panel();
  body_->addWidget(main_panel_);
  body_->addWidget(settings_panel_);
  column->addWidget(body_, 1);
  build_layers();

  deps_.on_open();

  connect(&pump_timer_, &QTimer::timeout, this, [this] { pump(); });
  // A period of 32 ms gives about 31 passes a second.
  pump_timer_.start(32);
  // Single shot, because each check arms the next one itself: the wait is counted from the end of
  // a check or upload, and a slow upload cannot pile up further checks.
  preview_timer_.setSingleShot(true);
  connect(&preview_timer_, &QTimer::timeout, this, [this] { preview_check(); });
  schedule_preview(deps_.first_preview_ms);
  refresh();
}

HostWindow::~HostWindow() {
  // Assigning an empty jthread asks the running preview to stop and joins it, so closing lasts
  // until the current grab or upload returns. This comes before on_close, so that no preview work
  // is under way when the services are released. A result already posted finds its QPointer null
  // and does nothing.
  preview_task_ = {};
  deps_.on_close();
}

// Runs f at once and returns only after it, so callers may pass lambdas that capture their locals
// by reference. The full refresh afterwards means that a handler need not know which widgets its
// change affects.
void HostWindow::act(const std::function<void()>& f) {
  f();
  refresh();
}

QWidget* HostWindow::build_titlebar() {
  auto* bar = new QWidget;
  bar->setObjectName("titlebar");
  bar->setFixedHeight(34);
  bar->setStyleSheet("#titlebar { background: #161616; }");
  // The status row, the title and the update button all share cell 0,0 and so lie over one
  // another. This centres the title on the whole bar, whatever the width of the viewers button,
  // and lets the update button take the title's place.
  auto* grid = new QGridLayout(bar);
  grid->setContentsMargins(0, 0, 0, 0);

  auto* status_row = new QWidget;
  auto* h = new QHBoxLayout(status_row);
  h->setContentsMargins(80, 0, 12, 0);
  h->setSpacing(12);
  h->addStretch(1);
  starting_ = text_label("INICIANDO", kDim, 12);
  starting_->setObjectName("starting");
  h->addWidget(starting_);
  viewers_ = new QPushButton;
  viewers_->setObjectName("viewers");
  viewers_->setFlat(true);
  viewers_->setIconSize(QSize(16, 16));
  // QPushButton has no signal for the pointer entering or leaving, so these events are caught in
  // eventFilter.
  viewers_->installEventFilter(this);
  h->addWidget(viewers_);
  grid->addWidget(status_row, 0, 0);

  title_ = new QWidget;
  title_->setObjectName("title");
  auto* t = new QHBoxLayout(title_);
  t->setContentsMargins(0, 0, 0, 0);
  t->setSpacing(4);
  auto* mark = new QLabel;
  mark->setPixmap(icon_pixmap("icons/tavro.svg", 16, kMuted));
  t->addWidget(mark);
  t->addWidget(text_label("Tavro", kMuted, 14));
  // The version is passed with its length; given the pointer alone, fromUtf8 would read on to a
  // null byte.
  t->addWidget(text_label(QString::fromUtf8(base::settings::kAppVersion.data(),
                                            static_cast<qsizetype>(base::settings::kAppVersion.size())),
                          kDim, 12));
  grid->addWidget(title_, 0, 0, Qt::AlignCenter);

  update_ = link_button("update", "Atualizar", kWarning, kWarningLight);
  // Goes straight to the dependency without act: host_ is not involved, so there is nothing to
  // refresh.
  connect(update_, &QPushButton::clicked, this, [this] { deps_.install_update(); });
  grid->addWidget(update_, 0, 0, Qt::AlignCenter);
  return bar;
}

QWidget* HostWindow::build_main_panel() {
  auto* panel = new QWidget;
  panel->setObjectName("main-panel");
  auto* v = new QVBoxLayout(panel);
  v->setContentsMargins(16, 16, 16, 16);
  v->setSpacing(8);

  v->addWidget(caption_line("icons/link.svg", "link"));
  auto* link_row = new QHBoxLayout;
  link_ = new QLineEdit;
  link_->setObjectName("link");
  // textEdited is emitted for the user's typing but not for setText, so the text that refresh
  // writes here does not come back as input. Typing does not go through act either; the host just
  // stores or handles the text.
  connect(link_, &QLineEdit::textEdited, this, [this](const QString& t) { host_->set_link_input(t.toStdString()); });
  link_row->addWidget(link_, 1);
  shuffle_ = icon_button("shuffle", "icons/reload.svg", 16);
  connect(shuffle_, &QToolButton::clicked, this, [this] { act([this] { host_->shuffle_room(); }); });
  link_row->addWidget(shuffle_);
  auto* copy = icon_button("copy", "icons/copy.svg", 16);
  connect(copy, &QToolButton::clicked, this, [this] { act([this] { host_->copy_link(); }); });
  link_row->addWidget(copy);
  v->addLayout(link_row);

  v->addWidget(caption_line("icons/lock.svg", "senha"));
  auto* pass_row = new QHBoxLayout;
  password_ = new QLineEdit;
  password_->setObjectName("password");
  password_->setPlaceholderText("opcional");
  // The password text is written here once. refresh changes only the echo mode of this field, so a
  // value changed elsewhere in the host would not appear in it.
  password_->setText(q(host_->password_input()));
  connect(password_, &QLineEdit::textEdited, this,
          [this](const QString& t) { host_->set_password_input(t.toStdString()); });
  pass_row->addWidget(password_, 1);
  toggle_pass_ = icon_button("toggle-pass", "icons/eye-off.svg", 16);
  connect(toggle_pass_, &QToolButton::clicked, this, [this] { act([this] { host_->toggle_password_mask(); }); });
  pass_row->addWidget(toggle_pass_);
  v->addLayout(pass_row);

  v->addWidget(caption_line("icons/monitor.svg", "tela"));
  screen_ = new QPushButton;
  screen_->setObjectName("screen");
  screen_->setFixedHeight(32);
  screen_->setStyleSheet(
      "QPushButton { text-align: left; padding: 0 8px; border: 1px solid #3c3c3c; background: #1e1e1e; }");
  screen_->setIcon(icon("icons/chevron.svg", 16, kMuted));
  // The reversed direction moves the chevron to the right end, after the text.
  screen_->setLayoutDirection(Qt::RightToLeft);
  connect(screen_, &QPushButton::clicked, this, [this] { open_source_menu(); });
  v->addWidget(screen_);

  summary_ = text_label("", kMuted, 11);
  summary_->setObjectName("summary");
  v->addWidget(summary_);
  v->addStretch(1);

  auto* buttons = new QHBoxLayout;
  // This button and stop_ share the row with equal stretch. refresh shows exactly one of them, and
  // the visible one takes the free width.
  go_ = new QPushButton(icon("icons/screen.svg", 16, kGround), "compartilhar tela");
  go_->setObjectName("go");
  go_->setCursor(Qt::PointingHandCursor);
  go_->setStyleSheet(accept_button_css());
  connect(go_, &QPushButton::clicked, this, [this] { act([this] { host_->start_sharing(); }); });
  buttons->addWidget(go_, 1);
  stop_ = new QPushButton(icon("icons/stop.svg", 16, kLiveRed), "parar");
  stop_->setObjectName("stop");
  stop_->setCursor(Qt::PointingHandCursor);
  stop_->setStyleSheet(
      "QPushButton { background: #161616; color: #e02020; border: 1px solid rgba(224,32,32,140); padding: 6px 10px; }"
      "QPushButton:hover { background: #1e1e1e; } QPushButton:pressed { background: #2b2b2b; }");
  // The same handler serves both captions of the button, "parar" and "cancelar".
  connect(stop_, &QPushButton::clicked, this, [this] { act([this] { host_->stop_sharing(); }); });
  buttons->addWidget(stop_, 1);
  auto* settings = icon_button("settings", "icons/settings.svg", 16);
  connect(settings, &QToolButton::clicked, this, [this] { act([this] { host_->open_settings(); }); });
  buttons->addWidget(settings);
  v->addLayout(buttons);
  return panel;
}

QPushButton* HostWindow::option_trigger(const char* id, int width) {
  auto* b = new QPushButton;
  b->setObjectName(id);
  b->setFixedSize(width, 32);
  b->setIcon(icon("icons/chevron.svg", 16, kMuted));
  b->setLayoutDirection(Qt::RightToLeft);
  b->setStyleSheet(
      "QPushButton { text-align: left; padding: 0 8px; border: 1px solid #3c3c3c; background: #1e1e1e; }");
  // The id has three uses: object name, selector of the list in open_option_menu, and the key
  // given to Host::select. A changed id must be changed there too. The string is a copy because
  // the click comes long after this call.
  std::string key = id;
  connect(b, &QPushButton::clicked, this, [this, b, key] { open_option_menu(b, key); });
  return b;
}

QWidget* HostWindow::build_settings_panel() {
  auto* panel = new QWidget;
  panel->setObjectName("settings-panel");
  auto* v = new QVBoxLayout(panel);
  v->setContentsMargins(16, 16, 16, 16);
  v->setSpacing(8);

  // Appends one line to the panel, so the order of the calls is the order on screen. The hint
  // label is returned for the one row whose hint changes later; the other callers drop it.
  auto row = [&](const char* icon_path, const char* caption, const char* hint, QWidget* control) {
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    h->addWidget(icon_label(icon_path, 16, kMuted));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    texts->addWidget(text_label(caption, kMuted, 11));
    auto* hint_label = text_label(hint, kDim, 11);
    texts->addWidget(hint_label);
    h->addLayout(texts, 1);
    h->addWidget(control);
    v->addWidget(w);
    return hint_label;
  };

  discord_switch_ = new QPushButton;
  discord_switch_->setObjectName("exclude-discord");
  discord_switch_->setFixedSize(28, 16);
  discord_switch_->setCursor(Qt::PointingHandCursor);
  // The knob is a plain child outside any layout, because refresh moves it by hand. It has no
  // member of its own and is found again by its object name.
  auto* knob = new QWidget(discord_switch_);
  knob->setObjectName("exclude-discord-knob");
  knob->setFixedSize(12, 12);
  knob->setStyleSheet("background: #161616;");
  connect(discord_switch_, &QPushButton::clicked, this, [this] { act([this] { host_->toggle_exclude_discord(); }); });
  discord_hint_ = row("icons/discord.svg", "discord", "", discord_switch_);
  discord_hint_->setObjectName("exclude-discord-hint");

  auto* sep = new QWidget;
  sep->setFixedHeight(1);
  sep->setStyleSheet("background: #3c3c3c;");
  v->addWidget(sep);

  res_ = option_trigger("res", 140);
  row("icons/resolution.svg", "captura", "tamanho da imagem", res_);
  fps_ = option_trigger("fps", 140);
  row("icons/fps.svg", "fps", "quadros por segundo", fps_);
  rate_ = option_trigger("rate", 140);
  row("icons/bitrate.svg", "bitrate", "bits por segundo", rate_);
  codec_ = option_trigger("codec", 140);
  row("icons/codec.svg", "codec", "encode de vídeo", codec_);
  v->addStretch(1);

  auto* bottom = new QHBoxLayout;
  auto* back = link_button("settings-back", "voltar", kMuted, kText, false);
  back->setIcon(icon("icons/back.svg", 16, kMuted));
  connect(back, &QPushButton::clicked, this, [this] { act([this] { host_->settings_back(); }); });
  bottom->addWidget(back);
  bottom->addStretch(1);
  auto* save = new QPushButton("salvar");
  save->setObjectName("settings-save");
  save->setStyleSheet(accept_button_css());
  connect(save, &QPushButton::clicked, this, [this] { act([this] { host_->save_settings(); }); });
  bottom->addWidget(save);
  v->addLayout(bottom);
  return panel;
}

// The choices come from a render made at the click, so the menu shows the state of that moment and
// not the one at the last refresh. An id that matches none of the four lists gives a menu without
// choices.
void HostWindow::open_option_menu(QPushButton* trigger, const std::string& id) {
  auto v = host_->render();
  std::vector<std::pair<std::string, std::string>> items;  // label, hint
  if (id == "res") for (auto& l : v.res_options) items.emplace_back(l, "");
  if (id == "fps") for (auto& l : v.fps_options) items.emplace_back(l, "");
  if (id == "rate") for (auto& l : v.rate_options) items.emplace_back(l, "");
  if (id == "codec") for (auto& e : v.encoder_menu) items.emplace_back(e.label, e.hint);

  auto* menu = new PickerPopup(this, q(id + "-menu"), id == "codec" ? 160 : 148);
  for (auto& [label, hint] : items) {
    // The label is both the text shown and the value handed to select, so the two must stay equal.
    // id and label are captured by copy because the choice is made after this function has
    // returned.
    menu->add_choice(q(id + ":" + label), q(label), q(hint),
                     [this, id, label] { act([&] { host_->select(id, label); }); });
  }
  menu->open_under(trigger, trigger->width());
}

void HostWindow::open_source_menu() {
  auto* menu = new PickerPopup(this, "screen-menu", 148);
  // Numbers the choices alone: in a menu of heading, choice, separator, choice the object names
  // are source-0 and source-1.
  int n = 0;
  for (auto& item : host_->source_menu()) {
    using K = ui::Host::MenuItem::Kind;
    if (item.kind == K::Separator) {
      menu->add_separator();
    } else if (item.kind == K::Section) {
      menu->add_heading(q("section-" + item.text), q(item.text));
    } else {
      // Every kind other than a separator or a section must carry a source, since it is
      // dereferenced here without a test. The copy lets the handler outlive the list.
      auto source = *item.source;
      menu->add_choice(QStringLiteral("source-%1").arg(n++), q(item.text), {},
                       [this, source] { act([&] { host_->switch_capture(source); }); });
    }
  }
  // 358 is the window's initial width of 390 less the panel's 16 px margin on each side.
  menu->open_under(screen_, 358);
}

// The layers are direct children of the window and belong to no layout, so they can cover the
// panels. refresh decides which are visible, and place_layers sets their geometry and stacking.
void HostWindow::build_layers() {
  // Consent dialog: a backdrop over the whole window with a card.
  consent_ = new QWidget(this);
  consent_->setObjectName("consent");
  consent_->setAttribute(Qt::WA_StyledBackground);
  // The id selector keeps the rule on this widget; without a selector the background would pass on
  // to its children, the card and its buttons included.
  consent_->setStyleSheet("#consent { background: #161616; }");
  auto* outer = new QVBoxLayout(consent_);
  outer->setContentsMargins(12, 0, 12, 0);
  outer->addStretch(1);
  auto* card = new QWidget;
  card->setObjectName("consent-card");
  card->setAttribute(Qt::WA_StyledBackground);
  card->setStyleSheet("#consent-card { background: #1e1e1e; border: 1px solid #3c3c3c; }");
  auto* cv = new QVBoxLayout(card);
  cv->setContentsMargins(12, 12, 12, 12);
  cv->setSpacing(8);
  cv->addWidget(text_label("transmitir", kText, 14));
  consent_text_ = text_label("", kMuted, 12);
  consent_text_->setWordWrap(true);
  cv->addWidget(consent_text_);
  auto* links = new QHBoxLayout;
  auto* privacy = link_button("privacy", "privacidade", kMuted, kText);
  connect(privacy, &QPushButton::clicked, this, [this] { act([this] { host_->open_web_page("/privacy"); }); });
  auto* rules = link_button("rules", "regras", kMuted, kText);
  connect(rules, &QPushButton::clicked, this, [this] { act([this] { host_->open_web_page("/regras"); }); });
  links->addWidget(privacy);
  links->addWidget(rules);
  links->addStretch(1);
  cv->addLayout(links);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(4);
  auto* cancel = new QPushButton("cancelar");
  cancel->setObjectName("consent-cancel");
  cancel->setStyleSheet("QPushButton { background: transparent; border: 1px solid #3c3c3c; padding: 6px 10px; }"
                        "QPushButton:hover { background: #333333; }");
  connect(cancel, &QPushButton::clicked, this, [this] { act([this] { host_->cancel_consent(); }); });
  auto* ok = new QPushButton("transmitir");
  ok->setObjectName("consent-ok");
  ok->setStyleSheet(accept_button_css());
  connect(ok, &QPushButton::clicked, this, [this] { act([this] { host_->accept_consent(); }); });
  buttons->addWidget(cancel, 1);
  buttons->addWidget(ok, 1);
  cv->addLayout(buttons);
  outer->addWidget(card);
  outer->addStretch(1);

  // Makes the frame that both notices share: a wrapping title with a close button beside it. The
  // two labels go out through reference parameters; the caller names and connects the close
  // button, then adds its own content below.
  auto notice = [&](const char* id, ui::Rgb border, QLabel*& title, QPushButton*& close) {
    auto* box = new QWidget(this);
    box->setObjectName(id);
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("#%1 { background: #1e1e1e; border: 1px solid %2; }").arg(id, css(border)));
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(8, 8, 8, 8);
    v->setSpacing(4);
    auto* top = new QHBoxLayout;
    title = text_label("", border, 12);
    title->setWordWrap(true);
    top->addWidget(title, 1, Qt::AlignTop);
    close = link_button("", "×", kMuted, kText, false);
    top->addWidget(close, 0, Qt::AlignTop);
    v->addLayout(top);
    return box;
  };

  QPushButton* nat_close = nullptr;
  nat_ = notice("nat-notice", kWarning, nat_title_, nat_close);
  nat_close->setObjectName("nat-dismiss");
  connect(nat_close, &QPushButton::clicked, this, [this] { act([this] { host_->dismiss_nat_notice(); }); });
  nat_body_ = text_label("", kMuted, 12);
  nat_body_->setWordWrap(true);
  // layout() is the vertical box made in the helper, so widgets added to it land under the title
  // row.
  nat_->layout()->addWidget(nat_body_);
  auto* help = link_button("nat-help", "como resolver", kWarning, kWarningLight);
  connect(help, &QPushButton::clicked, this, [this] { act([this] { host_->open_web_page("/roteador"); }); });
  nat_->layout()->addWidget(help);

  QPushButton* error_close = nullptr;
  error_ = notice("error-notice", kLiveRed, error_text_, error_close);
  error_close->setObjectName("error-dismiss");
  error_text_->setObjectName("error-text");
  connect(error_close, &QPushButton::clicked, this, [this] { act([this] { host_->dismiss_error(); }); });
  auto* logs = link_button("error-logs", "abrir logs", kMuted, kText);
  connect(logs, &QPushButton::clicked, this, [this] { deps_.open_logs(); });
  error_->layout()->addWidget(logs);

  popover_ = new QWidget(this);
  popover_->setObjectName("viewers-pop");
  popover_->setAttribute(Qt::WA_StyledBackground);
  popover_->setStyleSheet("#viewers-pop { background: #1e1e1e; border: 1px solid #3c3c3c; }");
  popover_rows_ = new QVBoxLayout(popover_);
  popover_rows_->setContentsMargins(4, 4, 4, 4);
  popover_rows_->setSpacing(4);
  // The popover reports the pointer too, so the host hears of it when the pointer moves from the
  // viewers button onto the list.
  popover_->installEventFilter(this);
}

// Called after each refresh and each resize, because the heights depend on the texts shown and the
// positions on the window's size.
void HostWindow::place_layers() {
  consent_->setGeometry(rect());
  const int w = width() - 32;
  for (QWidget* box : {nat_, error_}) {
    // The wrapped labels make the height depend on the width. heightForWidth gives -1 when a
    // layout has no such dependence, and the size hint is used then.
    int h = box->heightForWidth(w);
    if (h <= 0) h = box->sizeHint().height();
    // The bottom edge stays 72 px above the window's. In a window 370 high, a box of 80 starts at
    // 370 - 72 - 80 = 218. Both notices use the same place, so when both are visible they overlap.
    box->setGeometry(16, height() - 72 - h, w, h);
  }
  popover_->adjustSize();
  // A hint of 320 is cut to 280, which in a window 390 wide puts the left edge at 390 - 8 - 280 =
  // 102.
  int pw = std::clamp(popover_->sizeHint().width(), 200, 280);
  popover_->setGeometry(width() - 8 - pw, 28, pw, popover_->sizeHint().height());
  // The last one raised is on top: the popover lies over the error notice, that one over the NAT
  // notice, and the consent dialog is lowest of the four.
  consent_->raise();
  nat_->raise();
  error_->raise();
  popover_->raise();
}

// The constructor resizes the window before the layers exist, but Qt holds the event of a hidden
// widget back until it is shown, so the pointers used by place_layers are set by then.
void HostWindow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place_layers();
}

bool HostWindow::eventFilter(QObject* obj, QEvent* e) {
  if (e->type() == QEvent::Enter || e->type() == QEvent::Leave) {
    bool in = e->type() == QEvent::Enter;
    if (obj == viewers_) act([&] { host_->hover_viewers_button(in); });
    if (obj == popover_) act([&] { host_->hover_viewers_popover(in); });
  }
  // The event is only observed here and goes on to the widget, which needs it for its own hover
  // drawing.
  return QWidget::eventFilter(obj, e);
}

// Rebuilds the list only when an id, a label or a mark differs from what is shown. refresh runs
// often, and replacing equal rows each time would take a kick button away between press and
// release.
void HostWindow::rebuild_popover(const ui::HostView& v) {
  std::vector<std::tuple<std::string, std::string, bool>> rows;
  for (auto& r : v.popover_rows) rows.emplace_back(r.id, r.label, r.rede);
  // The flag is needed for the first call: an empty list equals the initial shown_rows_, and
  // without it the "ninguém ainda" line would never be made.
  if (popover_built_ && rows == shown_rows_) return;
  popover_built_ = true;
  shown_rows_ = rows;
  // takeAt hands over the layout item but not the widget in it, so the two are released
  // separately.
  while (auto* item = popover_rows_->takeAt(0)) {
    // A row may be rebuilt from its own kick button's click: detach it now,
    // delete it once the click is over.
    if (auto* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
  if (rows.empty()) {
    auto* none = text_label("ninguém ainda", kDim, 12);
    none->setContentsMargins(8, 4, 8, 4);
    popover_rows_->addWidget(none);
    return;
  }
  for (auto& [id, label, rede] : rows) {
    auto* row = new QWidget;
    row->setObjectName(q("guest-" + id));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(8, 4, 8, 4);
    h->setSpacing(8);
    auto* name = text_label(q(label), kText, 12);
    name->setObjectName("guest-name");
    name->setMinimumWidth(0);
    // With the width hint ignored and no minimum, a long name is cut off instead of widening the
    // row and pushing the kick button out.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    h->addWidget(name, 1);
    if (rede) h->addWidget(text_label("rede", kWarning, 12));
    auto* kick = new QToolButton;
    kick->setObjectName(q("kick-" + id));
    kick->setIcon(icon("icons/kick.svg", 12, kMuted));
    kick->setIconSize(QSize(12, 12));
    kick->setCursor(Qt::PointingHandCursor);
    std::string peer = id;
    connect(kick, &QToolButton::clicked, this, [this, peer] { act([&] { host_->kick_viewer(peer); }); });
    h->addWidget(kick);
    popover_rows_->addWidget(row);
  }
}

// Every widget is filled from a single render, so they agree with one another. Texts and
// visibility are set before place_layers, which measures them.
void HostWindow::refresh() {
  ui::HostView v = host_->render();

  starting_->setVisible(v.starting_label);
  viewers_->setVisible(v.viewers_button);
  viewers_->setText(q(v.viewer_count));
  viewers_->setIcon(icon("icons/viewers.svg", 16, v.status_colour));
  viewers_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                         " padding: 0 4px; font-size: 12px; }")
                              .arg(css(v.status_colour)));
  title_->setVisible(!v.update_button);
  update_->setVisible(v.update_button);

  body_->setCurrentWidget(v.settings_open ? settings_panel_ : main_panel_);

  // Written only when it differs, since setText moves the cursor to the end and would disturb
  // someone typing in the middle of the link.
  if (link_->text() != q(v.link_text)) link_->setText(q(v.link_text));
  link_->setEnabled(v.link_enabled);
  shuffle_->setEnabled(v.link_enabled);
  password_->setEchoMode(v.password_masked ? QLineEdit::Password : QLineEdit::Normal);
  toggle_pass_->setIcon(icon(v.eye_icon.c_str(), 16, kText));
  // A button takes "&" for a shortcut mark; a window's name is shown as it is.
  screen_->setText(q(v.screen_label).replace('&', QStringLiteral("&&")));
  summary_->setText(q(v.summary));
  // Go shows the share button alone. Any other state shows stop_, with "parar" for Stop and
  // "cancelar" for the rest.
  go_->setVisible(v.main_button == ui::HostView::MainButton::Go);
  stop_->setVisible(v.main_button != ui::HostView::MainButton::Go);
  stop_->setText(v.main_button == ui::HostView::MainButton::Stop ? "parar" : "cancelar");

  discord_switch_->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; }")
                                     .arg(css(v.exclude_discord ? kSwitchGreen : kLine)));
  discord_hint_->setText(q(v.discord_hint));
  // When on, the 12 px knob spans 14 to 26 and leaves 2 px of the 28 px switch; when off it starts
  // at 2. The y of 2 centres it in the height of 16.
  if (auto* knob = discord_switch_->findChild<QWidget*>("exclude-discord-knob"))
    knob->move(v.exclude_discord ? 14 : 2, 2);
  res_->setText(q(v.res_label));
  fps_->setText(q(v.fps_label));
  rate_->setText(q(v.rate_label));
  codec_->setText(q(v.codec_label));

  consent_->setVisible(v.consent);
  consent_text_->setText(q(v.consent_text));
  nat_->setVisible(v.nat_notice);
  nat_title_->setText(q(v.nat_title));
  nat_body_->setText(q(v.nat_body));
  error_->setVisible(v.error_notice);
  error_text_->setText(q(v.error_text));
  popover_->setVisible(v.popover);
  rebuild_popover(v);
  // Comes after the rows are rebuilt, because the popover's size is taken from them.
  place_layers();
}

// Applies the waiting events in the order received and redraws at most once for the whole batch.
// finish_tick is called on an empty pass too, so the host can ask for a redraw without any event.
void HostWindow::pump() {
  auto events = deps_.drain_events();
  for (auto& e : events) host_->apply(e);
  if (host_->finish_tick(!events.empty())) refresh();
}

// Starting a running timer restarts it, so there is at most one check pending.
void HostWindow::schedule_preview(int ms) { preview_timer_.start(ms); }

// Runs on the GUI thread and either rearms the timer at once or starts a worker. In the second
// case the timer stays off until the worker's result arrives, and that result arms it.
void HostWindow::preview_check() {
  std::string origin;
  // Checks come every 20 s until the host reports a first upload, and every 15 minutes (900000 ms)
  // after it.
  auto next = [this] { schedule_preview(host_->uploaded_once() ? 900000 : 20000); };
  // While a task runs the host is not asked at all. When the answer is yes, preview_due has also
  // filled in the origin to upload to.
  if (preview_running_ || !host_->preview_due(&origin)) {
    next();
    return;
  }
  preview_running_ = true;
  // What the worker needs is copied here, on the GUI thread, so that it never reads host_ or
  // deps_. The room is dereferenced without a test and must be set whenever preview_due says yes.
  auto target = host_->capture_source().target;
  auto room = *host_->room();
  auto token = host_->upload_token();
  // The worker only carries this pointer along; it is tested and used on the GUI thread, where the
  // window is also destroyed, so it cannot turn null between the test and the use.
  QPointer<HostWindow> self(this);
  auto grab = deps_.grab_preview;
  auto upload = deps_.upload_preview;
  // The previous check's thread has handed its result back by now.
  preview_task_ = std::jthread([self, grab, upload, target, room, token, origin](std::stop_token stop) {
    platform::set_current_thread_name("tavro-preview");
    // Stays empty when there was no frame or a stop came before the upload. The GUI side treats
    // that like a failed upload.
    std::optional<std::pair<bool, std::uint64_t>> result;
    auto jpeg = grab(target);
    if (!jpeg) TLOG_INFO("tavro::ui", "discord preview: no frame");
    else if (!stop.stop_requested()) result = upload(origin, room.to_string(), token, *jpeg, stop);
    // Posted to the application object and not to the window, which may be gone by then. The
    // queued call runs on the GUI thread and does not hold up the worker, so the join in the
    // destructor cannot deadlock on it.
    QMetaObject::invokeMethod(
        qApp,
        [self, result, origin, room] {
          if (!self) return;
          // Cleared whatever the outcome; if a failure left it set, no further preview would be
          // made.
          self->preview_running_ = false;
          if (result && result->first) self->host_->preview_uploaded(origin, room, result->second);
          // The wait is chosen after the upload has been recorded, so the host can take it into
          // account. A failure before any success is tried again in 20 s.
          self->schedule_preview(self->host_->uploaded_once() ? 900000 : 20000);
          self->refresh();
        },
        Qt::QueuedConnection);
  });
}

}  // namespace tavro::qt
