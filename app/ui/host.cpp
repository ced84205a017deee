/*
 * Holds the state behind the host window and turns it into a HostView for drawing. User actions
 * change that state and send commands to the engine; the engine's answers come back through
 * apply(), and render() derives the view from the result. An attempt is tracked by requested_,
 * starting_, live_ and generation_: the generation ties events to the current attempt, and 0 means
 * none is known yet. Stopping resets this state at once, without waiting for the engine, so late
 * events have to be recognised and dropped. Storage, display, clipboard, sound and presence are
 * all reached through env_.
 */
#include "app/ui/host.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "base/text.h"
#include "core/protocol.h"
#include "core/urls.h"
#include "base/utf8.h"

namespace tavro::ui {
namespace {

using core::id::RoomCode;

Select make_select(std::vector<std::string> labels, std::size_t index) { return Select{std::move(labels), index}; }

}  // namespace

// Reduces an error to its first line, trimmed and at most 140 characters long. A line of 140 stays
// whole; one of 141 becomes its first 139 plus the ellipsis.
std::string error_line(std::string_view text) {
  auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = base::utf8::trim(line);
  // More than 140 characters: the first 140 are not the whole line.
  if (base::utf8::prefix_chars(line, 140).size() < line.size())
    return std::string(base::utf8::prefix_chars(line, 139)) + "…";
  return std::string(line);
}

std::string viewer_label(const ViewerRow& row) {
  std::string_view name = base::utf8::trim(row.name);
  // These generic names would not tell viewers apart, so the end of the id stands in: "abcdef12"
  // shows as "ef12". The length check keeps size() - 4 from wrapping below zero on short ids.
  if (name.empty() || name == "web" || name == "guest" || name == "browser") {
    const std::string& id = row.id;
    return id.size() <= 4 ? id : id.substr(id.size() - 4);
  }
  return std::string(name);
}

Host::Host(HostEnv env) : env_(std::move(env)) {
  display_name_ = env_.display_name();

  // Room, password and consent from live.txt; a fresh room is saved at once.
  std::optional<std::string> saved_password;
  if (auto saved = env_.load_live(); saved.room) {
    room_ = *saved.room;
    saved_password = saved.password;
    consent_given_ = saved.consent;
  } else {
    room_ = RoomCode::generate();
    // Saved without a password and without consent, so the next run finds the same room.
    env_.save_live(LiveRoom{std::nullopt, *room_, false});
  }
  link_ = core::urls::watch_url(env_.signal_base, *room_);

  // Has to run before the option lists are built, since they depend on the panel's size and
  // refresh rate.
  read_display_mode();

  // Defaults, then what prefs.txt remembers.
  auto res_offered = resolution_options(panel_w_, panel_h_);
  auto offered = [](const std::vector<std::string>& l, std::string_view v) {
    return std::find(l.begin(), l.end(), v) != l.end();
  };
  std::string res = offered(res_offered, "1080p") ? "1080p" : offered(res_offered, "720p") ? "720p" : res_offered.front();
  std::string fps = fps_options(panel_hz_).front();
  std::string quality = "médio";
  std::string encoder = env_.default_encoder;
  bool exclude = true;
  if (auto prefs = env_.load_prefs()) {
    // A remembered resolution that this panel does not offer falls back to the last one offered,
    // not to the default chosen above.
    if (prefs->resolution) res = offered(res_offered, *prefs->resolution) ? *prefs->resolution : res_offered.back();
    if (prefs->frame_rate) fps = pick_fps(*prefs->frame_rate, panel_hz_);
    quality = prefs->quality;
    if (prefs->encoder) encoder = *prefs->encoder;
    exclude = prefs->exclude_discord;
    // GPU+ may have been saved when it was offered; if it no longer is, the default encoder is
    // used.
    if (!offered(encoder_labels(env_.gpu_plus_offered), encoder)) encoder = env_.default_encoder;
  }
  exclude_discord_ = exclude;

  // The indexes follow the order of the label lists; an unknown resolution lands on index 2, an
  // unknown rate on 0 and an unknown quality on 1.
  res_ = make_select(kResolutionLabels, res == "480p" ? 0 : res == "720p" ? 1 : res == "1440p" ? 3 : 2);
  fps_sel_ = make_select(kFpsLabels, fps == "60" ? 1 : fps == "120" ? 2 : 0);
  quality_ = make_select(kQualityLabels, quality == "baixo" ? 0 : quality == "alto" ? 2 : 1);
  {
    auto labels = encoder_labels(env_.gpu_plus_offered);
    auto it = std::find(labels.begin(), labels.end(), encoder);
    std::size_t idx = it == labels.end() ? 1 : static_cast<std::size_t>(it - labels.begin());
    encoder_ = make_select(std::move(labels), idx);
  }

  source_ = env_.primary;
  link_input_ = link_;
  if (saved_password) password_input_ = *saved_password;
  update_ready_ = env_.newer_update_staged();
}

void Host::read_display_mode() {
  if (auto mode = env_.display_mode()) {
    panel_w_ = mode->width;
    panel_h_ = mode->height;
    panel_hz_ = mode->refresh;
  } else {
    // With no mode reported, a common panel is assumed so that the option lists can still be
    // built.
    panel_w_ = 1920, panel_h_ = 1080, panel_hz_ = 60;
  }
}

void Host::save_live_room() {
  if (room_) env_.save_live(LiveRoom{password(), *room_, consent_given_});
}

// ---------------------------------------------------------------- events

bool Host::apply(const EngineEvent& event) {
  using E = EngineEvent;
  if (auto* e = event.get_if<E::Started>()) {
    // Without a request pending this belongs to an attempt already stopped, and must not bring its
    // room back.
    if (!requested_) return true;
    generation_ = e->generation;
    room_ = e->room;
    link_ = core::urls::watch_url(env_.signal_base, e->room);
  } else if (auto* e = event.get_if<E::Published>()) {
    // Generation 0 accepts any value, so a Published still counts when no Started was taken in
    // before it.
    if (!requested_ || (generation_ != 0 && generation_ != e->generation)) return true;
    generation_ = e->generation;
    room_ = e->room;
    link_ = core::urls::watch_url(env_.signal_base, e->room);
    upload_token_ = e->token;
    presence_image_.reset();
    live_ = true;
    starting_ = false;
    error_notice_.reset();
    // Set only once per live, so publishing again does not restart the elapsed time. The clock
    // value is raised to at least 1.
    if (!on_air_start_) on_air_start_ = std::max<std::uint64_t>(env_.unix_now(), 1);
    // Has to follow live_ and on_air_start_, because push_presence() clears the presence unless
    // both are set.
    push_presence();
    if (!e->reachable) nat_notice_ = true;
  } else if (auto* e = event.get_if<E::PeerJoined>()) {
    if (e->role != core::protocol::Role::Guest) return true;
    // A client text is no proof of who joined: any guest can copy one from
    // the room. The row of an earlier connection goes only with the
    // engine's PeerLeft for it, once that connection is really replaced.
    bool known = std::any_of(rows_.begin(), rows_.end(), [&](const ViewerRow& r) { return r.id == e->id; });
    // A repeated join for the same id adds no second row and plays no second sound.
    if (!known) {
      rows_.push_back({e->id, e->name, e->client, 1});
      env_.play_sound(740.0f, 980.0f, 0.09f);
    }
  } else if (auto* e = event.get_if<E::PeerLeft>()) {
    // The leave sound depends on the connection having been up; a viewer who joined but never
    // connected leaves silently.
    bool was_connected = connected_.erase(e->id) > 0;
    std::erase_if(rows_, [&](const ViewerRow& r) { return r.id == e->id; });
    isolated_.erase(e->id);
    if (was_connected) env_.play_sound(560.0f, 280.0f, 0.11f);
  } else if (auto* e = event.get_if<E::Viewers>()) {
    viewer_count_ = e->count;
    if (e->count == 0) isolated_.clear();
    push_presence();
  } else if (auto* e = event.get_if<E::Connection>()) {
    using S = rtc::peer::ConnState;
    // The states not named here, such as one still connecting, leave the set as it was.
    if (e->state == S::Connected) connected_.insert(e->id);
    else if (e->state == S::Disconnected || e->state == S::Failed || e->state == S::Closed) connected_.erase(e->id);
  } else if (auto* e = event.get_if<E::PeerIsolated>()) {
    // Only the lowest bit of the level counts: 1 and 3 mark the viewer isolated, 0 and 2 clear it.
    if (e->level & 1) isolated_.insert(e->id);
    else isolated_.erase(e->id);
  } else if (auto* e = event.get_if<E::Nat>()) {
    if (busy()) nat_notice_ = !e->reachable;
  } else if (auto* e = event.get_if<E::ViewerUnreachable>()) {
    // Counts failures rather than distinct viewers, and stops at the maximum instead of wrapping
    // to 0, which would hide the notice.
    if (busy() && !connected_.contains(e->id) && failed_viewers_ < std::numeric_limits<std::uint32_t>::max())
      ++failed_viewers_;
  } else if (auto* e = event.get_if<E::Log>()) {
    TLOG_INFO("tavro::ui", "{}", base::escape_controls(e->text));
  } else if (auto* e = event.get_if<E::Error>()) {
    TLOG_ERROR("tavro::ui", "{}", base::escape_controls(e->text));
    error_notice_ = error_line(e->text);
    // An error before the live is up ends the attempt. The notice is set first and survives,
    // because reset_live_state() leaves it alone. During a live the sharing goes on, and render()
    // holds the notice back while busy() is true.
    if (!live_) {
      reset_live_state();
      env_.send(EngineCommand::Stop{});
    }
  } else if (auto* e = event.get_if<E::Stopped>()) {
    // The engine stops only when told to, and the window resets its live as
    // it sends Stop: a Stopped that finds no live of its generation here
    // belongs to one already ended. Applying it would wipe the notice of a
    // failed attempt, or reset a share started again before it came.
    if (requested_ && generation_ != 0 && generation_ == e->generation) {
      error_notice_.reset();
      reset_live_state();
    }
  }
  // Audio, Stats and Bitrate change nothing.
  return true;
}

// Reports a change if the staged update appeared or went away since the last tick, and otherwise
// passes on what the events reported.
bool Host::finish_tick(bool events_applied) {
  bool staged = env_.newer_update_staged();
  if (staged != update_ready_) {
    update_ready_ = staged;
    return true;
  }
  return events_applied;
}

// Returns to the idle state but keeps the room, the link and error_notice_; callers that want the
// notice gone reset it themselves. With requested_ false and generation_ 0, later Started,
// Published and Stopped events of the old attempt are ignored.
void Host::reset_live_state() {
  live_ = starting_ = requested_ = false;
  on_air_start_.reset();
  upload_token_.clear();
  viewer_count_ = 0;
  generation_ = 0;
  presence_image_.reset();
  env_.presence_clear();
  rows_.clear();
  connected_.clear();
  isolated_.clear();
  button_hovered_ = popover_hovered_ = false;
  settings_open_ = false;
  nat_notice_ = nat_dismissed_ = false;
  failed_viewers_ = 0;
}

// Called after each change that the presence shows: going live, the viewer count, the preview
// image. An image not uploaded yet is sent as empty text.
void Host::push_presence() {
  if (live_ && on_air_start_) {
    env_.presence_set(PresenceInfo{link_, presence_image_.value_or(""), viewer_count_, *on_air_start_});
  } else {
    env_.presence_clear();
  }
}

// ---------------------------------------------------------------- main panel

std::optional<std::string> Host::password() const { return core::protocol::sanitize_pass(password_input_); }

void Host::start_sharing() {
  // A second click while starting or live does nothing, so only one Start goes out per attempt.
  if (live_ || starting_) return;
  if (!consent_given_) {
    // Nothing has been changed or sent yet; accept_consent() calls this method again once consent
    // is given.
    consent_shown_ = true;
    return;
  }
  if (!env_.capture_allowed()) env_.request_capture();

  settings_open_ = false;
  viewer_count_ = 0;
  rows_.clear();
  connected_.clear();
  isolated_.clear();
  nat_notice_ = false;
  failed_viewers_ = 0;
  error_notice_.reset();
  // starting_ ends when the live is published, while requested_ stays true until the reset, so
  // events can still be matched to this attempt.
  starting_ = requested_ = true;
  generation_ = 0;

  // The piece after the last '/' or blank of the link field may name a room.
  std::string_view text = link_input_;
  // From "a/b/CODE" this tries "CODE"; text without a slash or blank is tried whole. If it does
  // not parse, the current room stays.
  auto cut = text.find_last_of("/ \t");
  std::string_view piece = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (auto room = RoomCode::parse(piece)) room_ = *room;
  else if (!room_) room_ = RoomCode::generate();
  link_ = core::urls::watch_url(env_.signal_base, *room_);
  link_input_ = link_;

  auto pass = password();
  env_.save_live(LiveRoom{pass, *room_, consent_given_});

  // The panel may have changed since the last read, so the choices are fitted to it before
  // resolution() and fps() are read for the command.
  read_display_mode();
  refresh_options();

  Size size = resolution();
  // The rate is capped at the panel's refresh, but the cap never drops below 30: a choice of 120
  // becomes 60 on a 60 Hz panel, while 30 stays 30 on a 24 Hz one.
  std::uint32_t fps = std::min(this->fps(), std::max<std::uint32_t>(panel_hz_, 30));
  std::uint32_t kbps = bitrate_kbps();
  std::string enc = encoder_.text_or("GPU");
  bool cpu = enc == "CPU";
  // GPU+ and CPU both mean AV1, so the separate cpu flag is what tells them apart for the engine.
  auto codec = (enc == "GPU+" || enc == "CPU") ? media::VideoCodec::Av1 : media::VideoCodec::H264;

  EngineCommand::Start start;
  start.name = display_name_;
  start.signal_base = env_.signal_base;
  start.password = pass;
  start.target = source_.target;
  start.width = size.width;
  start.height = size.height;
  start.fps = fps;
  start.kbps = kbps;
  start.room = *room_;
  start.testsrc = env_.testsrc();
  start.cpu = cpu;
  start.exclude_discord = exclude_discord_;
  start.codec = codec;
  env_.send(std::move(start));
  TLOG_INFO("tavro::ui", "start {}x{}@{} {}k {}", size.width, size.height, fps, kbps,
            codec == media::VideoCodec::Av1 ? "AV1" : "H.264");
}

void Host::stop_sharing() {
  // Also serves as cancel for an attempt not live yet. The state is reset right away, and the
  // engine's Stopped then finds no request and changes nothing.
  env_.send(EngineCommand::Stop{});
  error_notice_.reset();
  reset_live_state();
}

void Host::shuffle_room() {
  // The room in use must not change under viewers who already have its link.
  if (busy()) return;
  room_ = RoomCode::generate();
  link_ = core::urls::watch_url(env_.signal_base, *room_);
  link_input_ = link_;
  save_live_room();
}

void Host::copy_link() { env_.set_clipboard(link_input_); }

void Host::toggle_password_mask() { password_masked_ = !password_masked_; }

void Host::accept_consent() {
  consent_shown_ = false;
  // Has to be set before start_sharing(), which would otherwise open the consent question again.
  consent_given_ = true;
  save_live_room();
  start_sharing();
}

void Host::cancel_consent() { consent_shown_ = false; }

void Host::kick_viewer(const std::string& id) { env_.send(EngineCommand::Kick{id}); }

// ---------------------------------------------------------------- options

Size Host::resolution() const { return resolution_of(res_.text_or("1080p")); }

std::uint32_t Host::fps() const { return fps_of(fps_sel_.text_or("30")); }

std::string Host::quality_text() const {
  auto t = quality_.text();
  return quality_word(t ? std::optional<std::string_view>(*t) : std::nullopt);
}

std::uint32_t Host::bitrate_kbps() const { return ui::bitrate_kbps(resolution(), fps(), quality_text()); }

// Replaces choices the current panel does not offer: an unoffered resolution becomes the last one
// offered, and the frame rate goes through pick_fps().
void Host::refresh_options() {
  auto offered = resolution_options(panel_w_, panel_h_);
  std::string res = res_.text_or("1080p");
  if (std::find(offered.begin(), offered.end(), res) == offered.end()) res = offered.back();
  res_.select_label(res);
  fps_sel_.select_label(pick_fps(fps_sel_.text_or("30"), panel_hz_));
}

void Host::open_settings() {
  read_display_mode();
  refresh_options();
  // Taken after the choices were fitted to the panel, so going back restores values that were
  // valid on opening.
  snapshot_ = SettingsSnapshot{res_.text_or("1080p"), fps_sel_.text_or("30"), quality_text(), encoder_.text_or("GPU"),
                               exclude_discord_};
  settings_open_ = true;
}

void Host::settings_back() {
  // The exchange empties snapshot_, so a second call only closes the panel. The panel may have
  // been read again since, so the saved values are checked against what it offers now.
  if (auto snap = std::exchange(snapshot_, std::nullopt)) {
    auto offered = resolution_options(panel_w_, panel_h_);
    res_.select_label(std::find(offered.begin(), offered.end(), snap->resolution) != offered.end() ? snap->resolution
                                                                                                   : offered.back());
    fps_sel_.select_label(pick_fps(snap->fps, panel_hz_));
    quality_.select_label(snap->quality);
    bool ok = snap->encoder == "CPU" || snap->encoder == "GPU" || (env_.gpu_plus_offered && snap->encoder == "GPU+");
    encoder_.select_label(ok ? snap->encoder : "GPU");
    exclude_discord_ = snap->exclude_discord;
  }
  settings_open_ = false;
}

void Host::save_settings() {
  refresh_options();
  std::string enc = encoder_.text_or("GPU");
  env_.save_prefs(PrefsChoice{res_.text_or("1080p"), fps_sel_.text_or("30"), quality_text(), enc, exclude_discord_});
  // Preferences are stored either way; a running or starting share also gets the new values at
  // once, while otherwise the next start reads them from the pickers.
  if (busy()) {
    Size size = resolution();
    EngineCommand::ApplySettings apply;
    apply.width = size.width;
    apply.height = size.height;
    apply.fps = std::min(fps(), std::max<std::uint32_t>(panel_hz_, 30));
    apply.kbps = bitrate_kbps();
    apply.codec = (enc == "CPU" || enc == "GPU+") ? media::VideoCodec::Av1 : media::VideoCodec::H264;
    apply.cpu = enc == "CPU";
    apply.exclude_discord = exclude_discord_;
    env_.send(std::move(apply));
  }
  // Dropped so that a later settings_back() cannot undo what was just saved.
  snapshot_.reset();
  settings_open_ = false;
}

void Host::toggle_exclude_discord() { exclude_discord_ = !exclude_discord_; }

// Changes only the picker; the engine hears of it through save_settings() or the next start. An
// unknown picker id is ignored.
void Host::select(const std::string& picker_id, const std::string& label) {
  if (picker_id == "res") res_.select_label(label);
  else if (picker_id == "fps") fps_sel_.select_label(label);
  else if (picker_id == "rate") quality_.select_label(label);
  else if (picker_id == "codec") encoder_.select_label(label);
}

// ---------------------------------------------------------------- sources

std::vector<Host::MenuItem> Host::source_menu() const {
  // Sorted into two groups so that displays come first whatever order the sources arrive in.
  // Headings and separators carry no source, and an empty group gets no heading.
  std::vector<CaptureSource> displays, windows;
  for (auto& s : env_.list_sources()) (s.target.is_display() ? displays : windows).push_back(s);
  std::vector<MenuItem> menu;
  if (!displays.empty()) {
    menu.push_back({MenuItem::Kind::Section, "monitores", std::nullopt});
    for (auto& d : displays) menu.push_back({MenuItem::Kind::Source, d.name, d});
  }
  if (!windows.empty()) {
    if (!menu.empty() && menu.back().kind != MenuItem::Kind::Separator)
      menu.push_back({MenuItem::Kind::Separator, "", std::nullopt});
    menu.push_back({MenuItem::Kind::Section, "janelas", std::nullopt});
    for (auto& w : windows) menu.push_back({MenuItem::Kind::Source, w.name, w});
  }
  return menu;
}

void Host::switch_capture(const CaptureSource& source) {
  // Picking the current target again sends nothing. When idle, the new source just waits in
  // source_ for the next start.
  if (source.target == source_.target) return;
  source_ = source;
  if (busy()) env_.send(EngineCommand::SwitchCapture{source.target});
}

// ---------------------------------------------------------------- chrome

void Host::open_web_page(const std::string& path) { env_.open_url(env_.web_origin + path); }
void Host::dismiss_error() { error_notice_.reset(); }
// Holds for the rest of this live; reset_live_state() clears it, so the next one can show the
// notice again.
void Host::dismiss_nat_notice() { nat_dismissed_ = true; }
void Host::hover_viewers_button(bool hovered) { button_hovered_ = hovered; }
void Host::hover_viewers_popover(bool hovered) { popover_hovered_ = hovered; }

// ---------------------------------------------------------------- preview

bool Host::preview_due(std::string* origin) const {
  // An upload needs a live, its token and a room. The origin is written only when the answer is
  // true, and callers may pass null for it.
  if (!live_ || upload_token_.empty() || !room_) return false;
  std::string o = core::urls::watch_origin(env_.signal_base);
  if (!o.starts_with("https://")) return false;
  if (origin) *origin = o;
  return true;
}

void Host::preview_uploaded(const std::string& origin, const RoomCode& room, std::uint64_t version) {
  uploaded_once_ = true;
  std::string url = fmt::format("{}/p/{}.jpg?v={}", origin, room.str(), version);
  TLOG_INFO("tavro::ui", "discord preview {}", url);
  // The live may have ended or moved to another room during the upload; its image must not then
  // appear in the presence. The version in the address makes each new preview a different address.
  if (live_ && room_ == room) {
    presence_image_ = url;
    push_presence();
  }
}

// ---------------------------------------------------------------- render

HostView Host::render() {
  // While busy the field follows the room really in use, so this drops typed text and picks up a
  // room the engine reported.
  if (busy() && link_input_ != link_) link_input_ = link_;

  HostView v;
  v.starting_label = !live_ && (starting_ || requested_);
  v.viewers_button = live_;
  v.viewer_count = std::to_string(viewer_count_);
  v.status_colour = isolated_.empty() ? colour::kLiveRed : colour::kWarning;
  v.update_button = update_ready_;
  v.settings_open = settings_open_;

  v.link_text = link_input_;
  v.link_enabled = !busy();
  v.password_masked = password_masked_;
  v.eye_icon = password_masked_ ? "icons/eye-off.svg" : "icons/eye.svg";
  v.screen_label = source_.name;
  v.summary = fmt::format("{} · {} fps · {}", res_.text_or("1080p"), fps_sel_.text_or("30"), quality_text());
  v.main_button = live_ ? HostView::MainButton::Stop : busy() ? HostView::MainButton::Cancel : HostView::MainButton::Go;

  v.exclude_discord = exclude_discord_;
  v.discord_hint = env_.can_exclude_discord_audio ? "silenciar no stream" : "neste sistema não silencia";
  v.res_options = resolution_options(panel_w_, panel_h_);
  v.fps_options = fps_options(panel_hz_);
  v.rate_options = kQualityLabels;
  v.res_label = res_.text_or("");
  v.fps_label = fps_sel_.text_or("");
  v.rate_label = quality_.text_or("");
  v.codec_label = encoder_.text_or("GPU");
  for (auto& label : encoder_labels(env_.gpu_plus_offered))
    v.encoder_menu.push_back({label, (label == "CPU" || label == "GPU+") ? "av1" : "h264"});

  v.consent = consent_shown_;
  std::string privacy = env_.web_origin + "/privacy";
  if (auto p = privacy.find("://"); p != std::string::npos) privacy = privacy.substr(p + 3);
  v.consent_text = env_.can_exclude_discord_audio
                       ? "quem tiver o link vê sua tela e ouve o áudio do PC (exceto Discord se estiver mutado). "
                         "privacidade: " + privacy
                       : "quem tiver o link vê sua tela e ouve todo o áudio do PC, discord incluído. privacidade: " +
                             privacy;

  // One failed viewer may have a problem of its own; two failures with nobody connected point to
  // this side. The direct report from the engine is enough alone, and it also decides which text
  // is shown.
  bool nat_cause = nat_notice_ || (failed_viewers_ >= 2 && connected_.empty());
  v.nat_notice = nat_cause && !nat_dismissed_ && busy() && !settings_open_;
  if (nat_notice_) {
    v.nat_title = "quem está fora da sua rede pode não entrar";
    v.nat_body = "sua conexão pode estar bloqueando o acesso direto. na mesma wifi ainda costuma funcionar.";
  } else {
    v.nat_title = "quem tenta assistir não consegue conectar";
    v.nat_body =
        "libere o tavro no firewall e no antivírus e desligue a vpn. quem assiste pode abrir o link com o tavro "
        "instalado no pc.";
  }
  v.error_notice = error_notice_.has_value() && !busy() && !settings_open_;
  v.error_text = error_notice_.value_or("");

  // Both flags count, so the list stays open while the pointer rests on either the button or the
  // list itself.
  v.popover = live_ && (button_hovered_ || popover_hovered_);
  if (!rows_.empty() && !connected_.empty()) {
    // Walks rows_ to keep the order of joining, and lists only viewers whose connection is up, so
    // this list can be shorter than viewer_count_.
    for (const auto& r : rows_)
      if (connected_.contains(r.id)) v.popover_rows.push_back({r.id, viewer_label(r), isolated_.contains(r.id)});
  }
  return v;
}

}  // namespace tavro::ui
