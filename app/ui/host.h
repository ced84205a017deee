// The host window's whole state and everything that changes it: the engine
// events, the panels' actions and the timers' decisions. It touches the
// world only through HostEnv, so the window logic runs without a window,
// an engine or desktop services; the widgets only show what render() says.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ui/options.h"
#include "app/ui/settings_files.h"
#include "core/id.h"
#include "media/display.h"
#include "media/targets.h"
#include "rtc/engine/events.h"

namespace tavro::ui {

using media::targets::CaptureSource;
using rtc::engine::EngineCommand;
using rtc::engine::EngineEvent;

struct ViewerRow {
  std::string id;
  std::string name;
  std::optional<std::string> client;
  std::uint8_t role = 0;  // bit 0: guest
};

struct SettingsSnapshot {
  std::string resolution;
  std::string fps;
  std::string quality;
  std::string encoder;
  bool exclude_discord = true;
};

// What the Discord presence shows.
struct PresenceInfo {
  std::string link;
  std::string image;  // picture URL, empty when none
  std::uint64_t viewers = 0;
  std::uint64_t on_air_start = 0;  // Unix seconds
};

struct HostEnv {
  // Blocking send to the engine; a closed channel is ignored.
  std::function<void(EngineCommand)> send = [](EngineCommand) {};
  std::function<void(const PresenceInfo&)> presence_set = [](const PresenceInfo&) {};
  std::function<void()> presence_clear = [] {};
  // A rising or falling chirp.
  std::function<void(float from_hz, float to_hz, float seconds)> play_sound = [](float, float, float) {};
  std::function<std::optional<media::display::DisplayMode>()> display_mode = [] {
    return std::optional<media::display::DisplayMode>();
  };
  std::function<std::vector<CaptureSource>()> list_sources = [] { return std::vector<CaptureSource>(); };
  std::function<bool()> newer_update_staged = [] { return false; };
  std::function<StoredLive()> load_live = [] { return StoredLive(); };
  std::function<void(const LiveRoom&)> save_live = [](const LiveRoom&) {};
  std::function<std::optional<StoredPrefs>()> load_prefs = [] { return std::optional<StoredPrefs>(); };
  std::function<void(const PrefsChoice&)> save_prefs = [](const PrefsChoice&) {};
  std::function<std::uint64_t()> unix_now = [] { return std::uint64_t{1}; };
  std::function<void(const std::string&)> open_url = [](const std::string&) {};
  std::function<void(const std::string&)> set_clipboard = [](const std::string&) {};
  // Screen-capture permission: asked, and requested without waiting when
  // missing.
  std::function<bool()> capture_allowed = [] { return true; };
  std::function<void()> request_capture = [] {};
  // TAVRO_TESTSRC is set (the empty text included).
  std::function<bool()> testsrc = [] { return false; };
  std::function<std::string()> display_name = [] { return std::string("host"); };
  std::string signal_base;
  std::string web_origin;  // the product's web pages
  bool gpu_plus_offered = false;
  // Whether the system-audio capture can leave the Discord client out. Where
  // it records one mix of every application, the window says so instead of
  // promising it.
  bool can_exclude_discord_audio = true;
  CaptureSource primary;
  std::string default_encoder = "GPU";
};

// Colours of the host window, opaque RGB.
struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
namespace colour {
inline constexpr Rgb kGround{22, 22, 22};
inline constexpr Rgb kRaised{30, 30, 30};
inline constexpr Rgb kLine{60, 60, 60};
inline constexpr Rgb kText{228, 228, 228};
inline constexpr Rgb kMuted{138, 138, 138};
inline constexpr Rgb kDim{110, 110, 110};
inline constexpr Rgb kLiveRed{224, 32, 32};
inline constexpr Rgb kWarning{251, 146, 60};
inline constexpr Rgb kWarningLight{255, 176, 112};
inline constexpr Rgb kAccept{110, 160, 240};
inline constexpr Rgb kSwitchGreen{61, 214, 140};
}  // namespace colour

// Everything the host window shows, by element id.
struct HostView {
  // Title bar.
  bool starting_label = false;  // "INICIANDO"
  bool viewers_button = false;  // "viewers"
  std::string viewer_count;
  Rgb status_colour = colour::kLiveRed;
  bool update_button = false;  // "update" instead of the product title

  bool settings_open = false;

  // Main panel.
  std::string link_text;
  bool link_enabled = true;  // also "shuffle"
  bool password_masked = true;
  std::string eye_icon;  // "icons/eye-off.svg" while masked
  std::string screen_label;
  std::string summary;
  enum class MainButton { Go, Cancel, Stop } main_button = MainButton::Go;

  // Settings panel.
  bool exclude_discord = true;
  std::string discord_hint;
  std::vector<std::string> res_options, fps_options, rate_options;
  std::string res_label, fps_label, rate_label, codec_label;
  struct EncoderItem {
    std::string label;
    std::string hint;
  };
  std::vector<EncoderItem> encoder_menu;

  // Layers.
  bool consent = false;
  std::string consent_text;
  bool nat_notice = false;
  std::string nat_title, nat_body;
  bool error_notice = false;
  std::string error_text;
  bool popover = false;
  struct PopoverRow {
    std::string id;
    std::string label;
    bool rede = false;
  };
  std::vector<PopoverRow> popover_rows;  // empty: "ninguém ainda"
};

class Host {
 public:
  explicit Host(HostEnv env);

  // --- engine events (the 32 ms pump) ---
  // Applies one event; true when the view changed.
  bool apply(const EngineEvent& event);
  // After a tick's events: re-reads whether an update is staged; true when
  // the window must be drawn again (an event was applied, or the answer
  // changed).
  bool finish_tick(bool events_applied);

  void reset_live_state();
  void push_presence();

  // --- main panel ---
  void start_sharing();
  void stop_sharing();
  std::optional<std::string> password() const;
  void shuffle_room();
  void copy_link();
  void toggle_password_mask();
  void accept_consent();
  void cancel_consent();
  void kick_viewer(const std::string& id);

  // --- stream options and settings panel ---
  Size resolution() const;
  std::uint32_t fps() const;
  std::uint32_t bitrate_kbps() const;
  void refresh_options();
  void open_settings();
  void settings_back();
  void save_settings();
  void toggle_exclude_discord();
  void select(const std::string& picker_id, const std::string& label);  // "res", "fps", "rate", "codec"

  // --- capture-source picker ---
  struct MenuItem {
    enum class Kind { Section, Separator, Source } kind;
    std::string text;
    std::optional<CaptureSource> source;
  };
  std::vector<MenuItem> source_menu() const;
  void switch_capture(const CaptureSource& source);

  // --- chrome actions ---
  void open_web_page(const std::string& path);  // "/privacy", "/regras", "/roteador"
  void dismiss_error();
  void dismiss_nat_notice();
  void hover_viewers_button(bool hovered);
  void hover_viewers_popover(bool hovered);

  // --- preview and presence timer ---
  // Whether a preview check may go ahead now; `origin` is the https web
  // origin of the signalling base.
  bool preview_due(std::string* origin) const;
  // An upload of this room's preview succeeded at Unix time `version`.
  void preview_uploaded(const std::string& origin, const core::id::RoomCode& room, std::uint64_t version);
  bool uploaded_once() const { return uploaded_once_; }

  // --- inputs edited by the user ---
  void set_link_input(std::string text) { link_input_ = std::move(text); }
  void set_password_input(std::string text) { password_input_ = std::move(text); }
  const std::string& link_input() const { return link_input_; }
  const std::string& password_input() const { return password_input_; }

  // Keeps the link input equal to the link while a share is starting or on
  // the air, then describes the window.
  HostView render();

  // State, read by tests and the widgets.
  bool busy() const { return live_ || starting_ || requested_; }
  bool live() const { return live_; }
  bool starting() const { return starting_; }
  bool requested() const { return requested_; }
  std::uint64_t generation() const { return generation_; }
  const std::optional<core::id::RoomCode>& room() const { return room_; }
  const std::string& link() const { return link_; }
  const std::string& upload_token() const { return upload_token_; }
  const std::optional<std::string>& error_notice() const { return error_notice_; }
  const std::vector<ViewerRow>& viewer_rows() const { return rows_; }
  const std::set<std::string>& connected() const { return connected_; }
  const std::set<std::string>& isolated() const { return isolated_; }
  std::uint64_t viewer_count() const { return viewer_count_; }
  std::uint32_t failed_viewers() const { return failed_viewers_; }
  bool nat_notice() const { return nat_notice_; }
  bool consent_shown() const { return consent_shown_; }
  bool consent_given() const { return consent_given_; }
  bool settings_open() const { return settings_open_; }
  bool update_ready() const { return update_ready_; }
  bool exclude_discord() const { return exclude_discord_; }
  const CaptureSource& capture_source() const { return source_; }
  const Select& resolution_select() const { return res_; }
  const Select& fps_select() const { return fps_sel_; }
  const Select& quality_select() const { return quality_; }
  const Select& encoder_select() const { return encoder_; }
  std::optional<std::uint64_t> on_air_start() const { return on_air_start_; }
  const std::optional<std::string>& presence_image() const { return presence_image_; }

 private:
  void read_display_mode();
  void save_live_room();
  std::string quality_text() const;

  HostEnv env_;
  std::string link_;
  std::optional<std::uint64_t> on_air_start_;
  std::string display_name_;
  std::vector<ViewerRow> rows_;
  std::string upload_token_;
  std::optional<std::string> error_notice_;
  std::optional<std::string> presence_image_;
  std::optional<SettingsSnapshot> snapshot_;
  CaptureSource source_;
  std::set<std::string> connected_, isolated_;
  Select res_, fps_sel_, quality_, encoder_;
  std::string link_input_, password_input_;
  std::uint64_t viewer_count_ = 0;
  std::uint64_t generation_ = 0;
  std::uint32_t panel_w_ = 1920, panel_h_ = 1080, panel_hz_ = 60;
  std::uint32_t failed_viewers_ = 0;
  std::optional<core::id::RoomCode> room_;
  bool button_hovered_ = false, popover_hovered_ = false;
  bool live_ = false, starting_ = false, requested_ = false;
  bool settings_open_ = false;
  bool consent_shown_ = false, consent_given_ = false;
  bool nat_notice_ = false, nat_dismissed_ = false;
  bool exclude_discord_ = true;
  bool update_ready_ = false;
  bool password_masked_ = true;
  bool uploaded_once_ = false;
};

// The first line of an error, trimmed, at most 140 characters ("…" ends a
// cut one).
std::string error_line(std::string_view text);

// The viewer's label in the popover: its trimmed name, or the last four
// characters of its id for an empty or generic name.
std::string viewer_label(const ViewerRow& row);

}  // namespace tavro::ui
