/*
 * Drives Host through its public calls against a recording HostEnv, then checks the commands,
 * saves, sounds and presence that came out and the view that render() describes. Fake holds both
 * sides: tests set its fields to shape what the window reads and inspect its vectors for what the
 * window did. Small builders make the engine events, so a test feeds them in any order, including
 * orders where a generation no longer matches. A live usually goes through start_sharing(), an
 * optional Started and a Published with the window's current generation. Stored room and
 * preference texts pass through the real parsers, so those formats are exercised here too.
 */
#include "app/ui/host.h"

#include <gtest/gtest.h>
#include <variant>

#include "base/log.h"

namespace tavro::ui {
namespace {

using core::id::RoomCode;
using E = EngineEvent;
namespace display = media::display;

// The parse result is dereferenced unchecked, so pass only text that is a valid room code.
RoomCode room(std::string_view s) { return *RoomCode::parse(s); }

// A host window's surroundings that remember what the window did.
struct Fake {
  // Commands of every kind in the order sent; commands<C>() picks out one kind.
  std::vector<EngineCommand> sent;
  std::vector<std::optional<PresenceInfo>> presence;  // nullopt: cleared
  // Start and end frequency in Hz; the duration is dropped.
  std::vector<std::pair<float, float>> sounds;
  // Room code, password and consent of each save, flattened so that a test can compare them by
  // position.
  std::vector<std::tuple<std::string, std::optional<std::string>, bool>> live_saves;
  // One entry per save, in the order resolution, frame rate, quality, encoder, then "1" or "0" for
  // leaving Discord out.
  std::vector<std::vector<std::string>> pref_saves;
  // The files' texts, set with emplace: g++ 12 takes assigning a literal to
  // an empty optional string for a read of an uninitialised one.
  std::optional<std::string> live_file;   // live.txt's text
  std::optional<std::string> prefs_file;  // prefs.txt's text
  // Read again at each display_mode() call, so a test can swap the display after the Host exists.
  std::optional<display::DisplayMode> mode = display::DisplayMode{1920, 1080, 60};
  std::vector<CaptureSource> sources;
  bool staged = false;
  bool allowed = true;
  int requests = 0;
  std::vector<std::string> urls;
  std::string clipboard;
  // A fixed clock, which lets the on-air start be compared exactly.
  std::uint64_t now = 1700000000;

  // The callbacks capture this Fake by pointer, so it must outlive the Host and stay where it is.
  // In return, fields changed after construction are seen at the window's next call.
  HostEnv env(std::string signal_base = "https://sig.example") {
    HostEnv e;
    e.send = [this](EngineCommand c) { sent.push_back(std::move(c)); };
    e.presence_set = [this](const PresenceInfo& p) { presence.push_back(p); };
    e.presence_clear = [this] { presence.push_back(std::nullopt); };
    e.play_sound = [this](float a, float b, float) { sounds.emplace_back(a, b); };
    e.display_mode = [this] { return mode; };
    e.list_sources = [this] { return sources; };
    e.newer_update_staged = [this] { return staged; };
    // No text stands for nothing stored and yields a default StoredLive; an empty or broken text
    // still goes through the parser.
    e.load_live = [this] { return live_file ? parse_live(*live_file) : StoredLive{}; };
    e.save_live = [this](const LiveRoom& l) { live_saves.emplace_back(l.room.to_string(), l.password, l.consent); };
    // Nullopt means no preferences at all, which is a different case from a text whose lines are
    // all unusable.
    e.load_prefs = [this] { return prefs_file ? std::optional(parse_prefs(*prefs_file, false)) : std::nullopt; };
    e.save_prefs = [this](const PrefsChoice& c) {
      pref_saves.push_back({c.resolution, c.frame_rate, c.quality, c.encoder, c.exclude_discord ? "1" : "0"});
    };
    e.unix_now = [this] { return now; };
    e.open_url = [this](const std::string& u) { urls.push_back(u); };
    e.set_clipboard = [this](const std::string& t) { clipboard = t; };
    e.capture_allowed = [this] { return allowed; };
    e.request_capture = [this] { ++requests; };
    e.display_name = [] { return std::string("ana"); };
    e.signal_base = std::move(signal_base);
    e.web_origin = "https://tavro.example";
    e.primary = CaptureSource{media::targets::CaptureTarget::display(0, 1), "Principal"};
    return e;
  }

  // Copies the commands of kind C in sending order. Where they stood among other kinds is lost, so
  // check sent itself for that.
  template <class C>
  std::vector<C> commands() const {
    std::vector<C> out;
    for (auto& c : sent)
      if (auto* x = c.get_if<C>()) out.push_back(*x);
    return out;
  }
};

// The window accepts this only while a share is requested and when gen equals its current
// generation. Passing reachable as false also raises the NAT notice.
E published(std::uint64_t gen, std::string_view code, bool reachable = true, std::string token = "tok") {
  E::Published p;
  p.generation = gen;
  p.room = room(code);
  p.token = std::move(token);
  p.reachable = reachable;
  return p;
}

// A guest without a client text unless one is given; the client text is what links two ids to the
// same viewer.
E joined(std::string id, std::optional<std::string> client = std::nullopt, std::string name = "bob") {
  return E::PeerJoined{std::move(id), std::move(name), std::move(client), core::protocol::Role::Guest};
}

E conn(std::string id, rtc::peer::ConnState s) { return E::Connection{std::move(id), s}; }

// Overwrites f.live_file with room ABC123, a password and the consent line set, so start_sharing()
// sends Start at once instead of showing the consent layer. The Host keeps pointers into f.
Host consented_host(Fake& f) {
  f.live_file.emplace("ABC123\nsegredo\n1\n");
  return Host(f.env());
}

TEST(HostState, ConstructionReadsTheSavedRoomOrMakesAndSavesOne) {
  {
    Fake f;
    // Case, dash, outer spaces and the carriage return are all normalised away: " abc-123 \r"
    // becomes ABC123. The password loses its control byte and trailing space; the hex escape ends
    // at the "s", which is no hex digit.
    f.live_file.emplace(" abc-123 \r\npa\x01ss \n1\n");
    Host h(f.env("wss://sig.example"));
    EXPECT_EQ(h.room()->to_string(), "ABC123");
    EXPECT_EQ(h.password(), "pass");
    EXPECT_TRUE(h.consent_given());
    // The link is built on the web form of the signalling base, so wss becomes https.
    EXPECT_EQ(h.link(), "https://sig.example/ABC123");
    // A usable stored room is kept as it is and not written back.
    EXPECT_TRUE(f.live_saves.empty());
  }
  {
    Fake f;
    // The consent line says 1, but it belongs to a room that does not parse. The window makes a
    // new room, saves it once and starts without consent.
    f.live_file.emplace("not a room\n\n1\n");
    Host h(f.env());
    ASSERT_EQ(f.live_saves.size(), 1u);
    EXPECT_EQ(std::get<0>(f.live_saves[0]), h.room()->to_string());
    EXPECT_FALSE(h.consent_given());
  }
}

TEST(HostState, PrefsAreValidatedAgainstTheDisplay) {
  Fake f;
  // A 1280x800 display at 60 Hz cannot offer the stored 1080p or 120, so they drop to 720p and 60.
  // The quality and encoder lines are valid and stay, and the leading 0 of the last line turns the
  // Discord exclusion off.
  f.mode = display::DisplayMode{1280, 800, 60};
  f.prefs_file.emplace("1080p\n120\nalto\nCPU\n0:codec\n");
  Host h(f.env());
  EXPECT_EQ(h.resolution_select().text(), "720p");
  EXPECT_EQ(h.fps_select().text(), "60");
  EXPECT_EQ(h.quality_select().text(), "alto");
  EXPECT_EQ(h.encoder_select().text(), "CPU");
  EXPECT_FALSE(h.exclude_discord());

  Fake g;
  // Each line falls back on its own. "ALTO" shows that labels are matched by case, and "x" gives
  // 30, whereas the over-limit 120 above gave 60. The empty last line leaves the exclusion on.
  g.prefs_file = "junk\nx\nALTO\nGPU+\n\n";
  Host d(g.env());
  EXPECT_EQ(d.resolution_select().text(), "1080p");  // the largest offered
  EXPECT_EQ(d.fps_select().text(), "30");
  EXPECT_EQ(d.quality_select().text(), "médio");
  EXPECT_EQ(d.encoder_select().text(), "GPU");  // GPU+ is not offered here
  EXPECT_TRUE(d.exclude_discord());
}

TEST(HostState, ShareNeedsConsentOnceThenSendsStart) {
  Fake f;
  // The consent line is empty, so the first press must stop at the consent layer.
  f.live_file.emplace("ABC123\n\n\n");
  f.allowed = false;
  Host h(f.env());
  h.start_sharing();
  EXPECT_TRUE(h.consent_shown());
  EXPECT_TRUE(f.sent.empty());
  h.cancel_consent();
  EXPECT_FALSE(h.consent_shown());
  EXPECT_TRUE(f.sent.empty());

  // Only the last piece of the path matters: def-456 names the room, while the foreign host is
  // dropped and the link is rebuilt on the window's own base.
  h.set_link_input("https://elsewhere.example/watch/def-456");
  h.set_password_input("  s3nha ");
  h.start_sharing();
  h.accept_consent();
  ASSERT_EQ(f.commands<EngineCommand::Start>().size(), 1u);
  auto s = f.commands<EngineCommand::Start>()[0];
  EXPECT_EQ(s.room.to_string(), "DEF456");
  EXPECT_EQ(s.password, "s3nha");
  EXPECT_EQ(s.name, "ana");
  EXPECT_EQ(s.width, 1920u);
  EXPECT_EQ(s.fps, 30u);
  // The rate for 1080p at 30 fps with the default "médio"; "alto" gives 13600 in the settings test
  // below.
  EXPECT_EQ(s.kbps, 7400u);
  EXPECT_EQ(s.codec, media::VideoCodec::H264);
  EXPECT_FALSE(s.cpu);
  // Two presses, one of them cancelled, led to a single permission request. The missing permission
  // did not hold back Start.
  EXPECT_EQ(f.requests, 1);
  EXPECT_EQ(std::get<2>(f.live_saves.back()), true);
  EXPECT_EQ(h.link(), "https://sig.example/DEF456");
  EXPECT_TRUE(h.starting() && h.requested());

  // A second press sends nothing.
  h.start_sharing();
  EXPECT_EQ(f.commands<EngineCommand::Start>().size(), 1u);
}

TEST(HostState, LinkFieldPiecesThatNameARoom) {
  struct Case {
    std::string field;
    std::string want;  // room after start
  };
  // The piece after the last slash or space decides: "xyz 999999" gives 999999, while "DEF456 "
  // and a trailing slash leave that piece empty. When it is no room code, the share goes on with
  // the stored ABC123 instead of failing.
  const Case cases[] = {
      {"https://x.example/a/DEF456", "DEF456"}, {"def-456", "DEF456"},      {"https://x.example/DEF456/", "ABC123"},
      {"DEF456 ", "ABC123"},                    {"DEF456?x=1", "ABC123"},  {"ABC 123", "ABC123"},
      {"xyz 999999", "999999"},
  };
  for (const auto& c : cases) {
    Fake f;
    Host h = consented_host(f);
    h.set_link_input(c.field);
    h.start_sharing();
    EXPECT_EQ(h.room()->to_string(), c.want) << c.field;
  }
}

TEST(HostState, FrameRateIsCappedByTheDisplayAndTheEncoderPicksTheCodec) {
  {
    Fake f;
    f.mode = display::DisplayMode{1920, 1080, 24};
    f.prefs_file.emplace("1080p\n60\nmédio\nCPU\n1:codec\n");
    Host h = consented_host(f);
    // The display is switched to 144 Hz only around the pick of 120 and is back at 24 Hz when the
    // share starts. Start then carries 30: the pick is capped, but not down to 24.
    f.mode = display::DisplayMode{1920, 1080, 144};
    h.select("fps", "120");
    f.mode = display::DisplayMode{1920, 1080, 24};
    h.start_sharing();
    auto s = f.commands<EngineCommand::Start>().at(0);
    EXPECT_EQ(s.fps, 30u);
    EXPECT_EQ(s.codec, media::VideoCodec::Av1);
    EXPECT_TRUE(s.cpu);
  }
  {
    Fake f;
    f.mode = display::DisplayMode{1920, 1080, 144};
    Host h = consented_host(f);
    h.select("fps", "120");
    h.select("codec", "nonsense");  // nothing selected: H.264
    h.start_sharing();
    auto s = f.commands<EngineCommand::Start>().at(0);
    // With 144 Hz at the press, the picked 120 passes through unchanged.
    EXPECT_EQ(s.fps, 120u);
    EXPECT_EQ(s.codec, media::VideoCodec::H264);
    EXPECT_FALSE(s.cpu);
  }
}

TEST(HostState, EventsMoveTheLiveThroughItsStates) {
  Fake f;
  Host h = consented_host(f);
  // Nothing requested: Started and Published change nothing.
  h.apply(published(3, "ABC123"));
  EXPECT_FALSE(h.live());

  h.start_sharing();
  h.apply(E::Started{7, room("ABC123")});
  // Started only hands over the generation; the window goes on the air with the Published that
  // carries the same number.
  EXPECT_EQ(h.generation(), 7u);
  EXPECT_FALSE(h.live());
  h.apply(published(9, "ABC123"));  // another live's
  EXPECT_FALSE(h.live());
  h.apply(published(7, "ABC123", false, "t0k"));
  EXPECT_TRUE(h.live());
  EXPECT_FALSE(h.starting());
  EXPECT_EQ(h.upload_token(), "t0k");
  EXPECT_EQ(h.on_air_start(), 1700000000u);
  EXPECT_TRUE(h.nat_notice());
  ASSERT_TRUE(f.presence.back());
  EXPECT_EQ(f.presence.back()->link, "https://sig.example/ABC123");

  // An error during the live only shows.
  h.apply(E::Error{"boom\nsecond line"});
  EXPECT_TRUE(h.live());
  EXPECT_EQ(h.error_notice(), "boom");
  EXPECT_TRUE(f.commands<EngineCommand::Stop>().empty());

  // Generation 8 is not the 7 on the air, so the live goes on; the matching Stopped below resets
  // everything, the notice included.
  h.apply(E::Stopped{8});  // another generation
  EXPECT_TRUE(h.live());
  h.apply(E::Stopped{7});
  EXPECT_FALSE(h.live() || h.requested() || h.starting());
  EXPECT_FALSE(h.error_notice());
  EXPECT_EQ(h.generation(), 0u);
  // The last presence entry is nullopt, so the presence was cleared and not merely updated.
  EXPECT_FALSE(f.presence.back());
}

TEST(HostState, AnErrorBeforePublicationEndsTheAttempt) {
  Fake f;
  Host h = consented_host(f);
  h.start_sharing();
  // Before publication an error ends the attempt, and the window itself sends one Stop. The 200
  // characters are cut to 139 plus the ellipsis, 140 in all.
  h.apply(E::Error{std::string(200, 'x')});
  EXPECT_FALSE(h.requested());
  ASSERT_EQ(f.commands<EngineCommand::Stop>().size(), 1u);
  EXPECT_EQ(*h.error_notice(), std::string(139, 'x') + "…");
  auto v = h.render();
  EXPECT_TRUE(v.error_notice);
  // A new share clears the notice.
  h.start_sharing();
  EXPECT_FALSE(h.error_notice());
}

// What a Stopped does depends on whether it ends the live the window shows.
// Each sequence is the engine's own order: it answers every Stop with
// Stopped(generation of the live it ended), and a Start with Started(next).
TEST(HostState, StoppedEndsOnlyTheLiveTheWindowShows) {
  enum Step { kStart, kStop, kDismiss };
  using Item = std::variant<Step, E>;
  struct Case {
    const char* name;
    std::vector<Item> steps;
    bool requested, live;
    std::optional<std::string> notice;
  };
  // A Stopped that matches the shown generation wipes the notice along with the live. After a
  // failed start or a stop, generation 1 is no longer the window's, so Stopped{1} leaves the
  // notice, or a newer attempt, alone. In the last case Stopped{4} is ignored and Stopped{5} ends
  // the live together with its late notice.
  const std::vector<Case> cases = {
      {"a failed start keeps its notice after the Stopped that answers its Stop",
       {kStart, E::Started{1, room("ABC123")}, E::Error{"encoder failed\nat frame 0"}, E::Stopped{1}},
       false, false, "encoder failed"},
      {"the Stopped of an attempt that failed before Started",
       {kStart, E::Error{"transport: bind"}, E::Stopped{1}},
       false, false, "transport: bind"},
      {"the notice goes when closed",
       {kStart, E::Started{1, room("ABC123")}, E::Error{"boom"}, E::Stopped{1}, kDismiss},
       false, false, std::nullopt},
      {"a share started again before the old Stopped came keeps going",
       {kStart, E::Started{1, room("ABC123")}, published(1, "ABC123"), kStop, kStart, E::Stopped{1},
        E::Started{3, room("ABC123")}, published(3, "ABC123")},
       true, true, std::nullopt},
      {"a failed start, then a new one before the Stopped came",
       {kStart, E::Started{1, room("ABC123")}, E::Error{"boom"}, kStart, E::Stopped{1}, E::Started{3, room("ABC123")}},
       true, false, std::nullopt},
      {"the Stopped of the live on the air ends it",
       {kStart, E::Started{5, room("ABC123")}, published(5, "ABC123"), E::Error{"late"}, E::Stopped{4},
        E::Stopped{5}},
       false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    Host h = consented_host(f);
    for (const auto& step : c.steps) {
      if (auto* e = std::get_if<E>(&step)) h.apply(*e);
      else if (std::get<Step>(step) == kStart) h.start_sharing();
      else if (std::get<Step>(step) == kStop) h.stop_sharing();
      else h.dismiss_error();
    }
    EXPECT_EQ(h.requested(), c.requested);
    EXPECT_EQ(h.live(), c.live);
    EXPECT_EQ(h.error_notice(), c.notice);
    auto v = h.render();
    EXPECT_EQ(v.error_notice, c.notice.has_value());
    EXPECT_EQ(v.error_text, c.notice.value_or(""));
  }
}

TEST(HostState, ViewerRowsSetsAndSounds) {
  Fake f;
  Host h = consented_host(f);
  h.start_sharing();
  // No Started was applied, so the window's generation is still its initial 0 and this Published
  // matches.
  h.apply(published(0, "ABC123"));
  using S = rtc::peer::ConnState;

  h.apply(joined("p1", "a94-0123456789"));
  // A repeated id adds neither a row nor a second sound.
  h.apply(joined("p1", "a94-0123456789"));
  EXPECT_EQ(h.viewer_rows().size(), 1u);
  EXPECT_EQ(f.sounds.size(), 1u);
  // The host is a peer of its own room too, but gets no row.
  h.apply(E::PeerJoined{"h0", "host", std::nullopt, core::protocol::Role::Host});
  EXPECT_EQ(h.viewer_rows().size(), 1u);

  h.apply(conn("p1", S::Connected));
  h.apply(E::PeerIsolated{"p1", 1});
  EXPECT_TRUE(h.isolated().contains("p1"));
  // The same client under a new id keeps the old row, its kick and its
  // state: a copier cannot hide a viewer. The engine's PeerLeft, once it
  // has really replaced the old connection, takes the row away.
  h.apply(joined("p2", "a94-0123456789"));
  ASSERT_EQ(h.viewer_rows().size(), 2u);
  EXPECT_EQ(h.viewer_rows()[0].id, "p1");
  EXPECT_TRUE(h.connected().contains("p1"));
  EXPECT_TRUE(h.isolated().contains("p1"));
  h.apply(E::PeerLeft{"p1"});
  ASSERT_EQ(h.viewer_rows().size(), 1u);
  EXPECT_EQ(h.viewer_rows()[0].id, "p2");
  EXPECT_FALSE(h.connected().contains("p1"));
  EXPECT_FALSE(h.isolated().contains("p1"));
  // A short client text does not replace anything.
  h.apply(joined("p3", "a94-"));
  h.apply(joined("p4", "a94-"));
  EXPECT_EQ(h.viewer_rows().size(), 3u);

  // Leaving plays a sound only for a viewer that was connected.
  std::size_t before = f.sounds.size();
  // p3 joined but never reached Connected, so its leaving is silent; p4 below did connect and is
  // heard.
  h.apply(E::PeerLeft{"p3"});
  EXPECT_EQ(f.sounds.size(), before);
  h.apply(conn("p4", S::Connected));
  h.apply(E::PeerLeft{"p4"});
  EXPECT_EQ(f.sounds.size(), before + 1);
  // Leaving is the falling chirp, from 560 down to 280 Hz.
  EXPECT_EQ(f.sounds.back(), std::make_pair(560.0f, 280.0f));

  h.apply(conn("p2", S::Connected));
  h.apply(E::PeerIsolated{"p2", 1});
  // A count of zero empties the isolated set but keeps the rows; p2 stays until its own PeerLeft.
  h.apply(E::Viewers{0});
  EXPECT_TRUE(h.isolated().empty());
  EXPECT_EQ(h.viewer_rows().size(), 1u);
}

TEST(HostState, NatNoticeVariantsAndDismissal) {
  using S = rtc::peer::ConnState;
  Fake f;
  Host h = consented_host(f);
  h.start_sharing();
  h.apply(published(0, "ABC123"));
  EXPECT_FALSE(h.render().nat_notice);
  // One viewer that fails may have a problem of its own, so the notice waits for a second failure
  // while nobody has connected.
  h.apply(E::ViewerUnreachable{"a"});
  EXPECT_FALSE(h.render().nat_notice);
  h.apply(E::ViewerUnreachable{"b"});
  auto v = h.render();
  EXPECT_TRUE(v.nat_notice);
  EXPECT_EQ(v.nat_title, "quem tenta assistir não consegue conectar");
  // A viewer that gets through disproves that nobody can connect, and the notice goes.
  h.apply(conn("c", S::Connected));
  EXPECT_FALSE(h.render().nat_notice);
  // An unreachable network raises the notice even with a viewer connected, under the milder title
  // about people outside the local network.
  h.apply(E::Nat{false});
  v = h.render();
  EXPECT_TRUE(v.nat_notice);
  EXPECT_EQ(v.nat_title, "quem está fora da sua rede pode não entrar");
  // The open settings panel only hides the notice; the dismissal further down is what keeps it
  // away, even after another failure.
  h.open_settings();
  EXPECT_FALSE(h.render().nat_notice);
  h.settings_back();
  h.dismiss_nat_notice();
  h.apply(E::ViewerUnreachable{"d"});
  EXPECT_FALSE(h.render().nat_notice);
  // Stopping also resets the failure count, so the next live starts counting from zero.
  h.stop_sharing();
  EXPECT_EQ(h.failed_viewers(), 0u);
  // Idle: Nat events do nothing.
  h.apply(E::Nat{false});
  EXPECT_FALSE(h.nat_notice());
}

TEST(HostState, SettingsBackRestoresAndSaveWritesAndApplies) {
  Fake f;
  Host h = consented_host(f);
  h.open_settings();
  h.select("res", "720p");
  h.toggle_exclude_discord();
  // Going back restores what was selected when the panel opened and saves nothing, which is why
  // the save below is the only entry in pref_saves.
  h.settings_back();
  EXPECT_EQ(h.resolution_select().text(), "1080p");
  EXPECT_TRUE(h.exclude_discord());
  EXPECT_FALSE(h.settings_open());

  h.open_settings();
  h.select("rate", "alto");
  h.save_settings();
  ASSERT_EQ(f.pref_saves.size(), 1u);
  EXPECT_EQ(f.pref_saves[0], (std::vector<std::string>{"1080p", "30", "alto", "GPU", "1"}));
  EXPECT_TRUE(f.sent.empty());  // idle: nothing sent

  h.start_sharing();
  h.open_settings();
  h.select("codec", "CPU");
  h.save_settings();
  // The share is only starting here, neither Started nor Published having come, and that is
  // already enough for saved settings to go to the engine. The idle save above sent none, hence
  // one command.
  auto a = f.commands<EngineCommand::ApplySettings>();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].codec, media::VideoCodec::Av1);
  EXPECT_TRUE(a[0].cpu);
  EXPECT_EQ(a[0].kbps, 13600u);

  // The end of a live closes the panel.
  h.apply(E::Started{5, room("ABC123")});
  h.open_settings();
  h.apply(E::Stopped{5});
  EXPECT_FALSE(h.settings_open());
}

TEST(HostState, SourceMenuAndSwitching) {
  using media::targets::CaptureTarget;
  Fake f;
  Host h = consented_host(f);
  EXPECT_TRUE(h.source_menu().empty());
  // With windows only, the menu is one heading and one source. No separator or empty monitor
  // section appears.
  f.sources = {{CaptureTarget::window(5), "editor"}};
  auto m = h.source_menu();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].text, "janelas");
  f.sources = {{CaptureTarget::display(0, 1), "Principal"}, {CaptureTarget::window(5), "editor"}};
  m = h.source_menu();
  // Heading, monitor, separator, heading, window: the separator appears only between two filled
  // sections.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].text, "monitores");
  EXPECT_EQ(m[2].kind, Host::MenuItem::Kind::Separator);
  EXPECT_EQ(m[3].text, "janelas");

  h.switch_capture({CaptureTarget::window(5), "editor"});  // idle: nothing sent
  EXPECT_EQ(h.capture_source().name, "editor");
  EXPECT_TRUE(f.sent.empty());
  h.start_sharing();
  h.switch_capture({CaptureTarget::window(5), "editor"});  // the same: nothing
  EXPECT_TRUE(f.commands<EngineCommand::SwitchCapture>().empty());
  // A different source during a share is sent as a switch; no new Start follows.
  h.switch_capture({CaptureTarget::display(0, 1), "Principal"});
  EXPECT_EQ(f.commands<EngineCommand::SwitchCapture>().size(), 1u);
  // The window picked while idle was kept and used as the target of the later Start.
  EXPECT_EQ(f.commands<EngineCommand::Start>().at(0).target, CaptureTarget::window(5));
}

TEST(HostState, RenderFollowsTheState) {
  using S = rtc::peer::ConnState;
  Fake f;
  Host h = consented_host(f);
  auto v = h.render();
  EXPECT_EQ(v.main_button, HostView::MainButton::Go);
  EXPECT_EQ(v.summary, "1080p · 30 fps · médio");
  EXPECT_TRUE(v.link_enabled);
  EXPECT_EQ(v.eye_icon, "icons/eye-off.svg");
  // Two entries because this environment leaves GPU+ off; CPU comes first with av1, then GPU with
  // h264.
  EXPECT_EQ(v.encoder_menu.size(), 2u);
  EXPECT_EQ(v.encoder_menu[0].hint, "av1");
  EXPECT_EQ(v.encoder_menu[1].hint, "h264");
  EXPECT_TRUE(v.consent_text.ends_with("privacidade: tavro.example/privacy")) << v.consent_text;

  // Names no room, so the stored one is used, and render() replaces the typed text with the link
  // while the share runs.
  h.set_link_input("typed");
  h.start_sharing();
  v = h.render();
  EXPECT_EQ(v.main_button, HostView::MainButton::Cancel);
  EXPECT_TRUE(v.starting_label);
  EXPECT_EQ(v.link_text, h.link());
  EXPECT_FALSE(v.link_enabled);

  h.apply(published(0, "ABC123"));
  h.apply(joined("abcdef-xyz", std::nullopt, " web "));
  // Joins but never connects, so it has a row in viewer_rows() and none in the popover.
  h.apply(joined("zz", std::nullopt, ""));
  h.apply(joined("p3", std::nullopt, " Ana "));
  h.apply(conn("abcdef-xyz", S::Connected));
  h.apply(conn("p3", S::Connected));
  // The number on the button comes from this event and not from the rows: 2400 is shown with three
  // rows known.
  h.apply(E::Viewers{2400});
  v = h.render();
  EXPECT_EQ(v.main_button, HostView::MainButton::Stop);
  EXPECT_FALSE(v.starting_label);
  EXPECT_TRUE(v.viewers_button);
  EXPECT_EQ(v.viewer_count, "2400");
  EXPECT_FALSE(v.popover);
  // The pointer moves from the button onto the popover, entering the second before leaving the
  // first. Either hover alone keeps the popover open.
  h.hover_viewers_button(true);
  h.hover_viewers_popover(true);
  h.hover_viewers_button(false);
  v = h.render();
  ASSERT_TRUE(v.popover);
  ASSERT_EQ(v.popover_rows.size(), 2u);
  // " web " trims to a generic name, so the label is the last four characters of the id
  // "abcdef-xyz".
  EXPECT_EQ(v.popover_rows[0].label, "-xyz");
  EXPECT_EQ(v.popover_rows[1].label, "Ana");
  // One isolated viewer is enough to turn the status colour to the warning, and its own row is
  // marked as well.
  h.apply(E::PeerIsolated{"p3", 1});
  v = h.render();
  EXPECT_EQ(v.status_colour, colour::kWarning);
  EXPECT_TRUE(v.popover_rows[1].rede);
  h.kick_viewer("p3");
  EXPECT_EQ(f.commands<EngineCommand::Kick>().at(0).id, "p3");
  EXPECT_EQ(h.viewer_rows().size(), 3u);  // until the engine says it left

  f.staged = true;
  // No event was applied, yet the window must be redrawn because the staged answer changed. The
  // next tick finds the same answer and returns false.
  EXPECT_TRUE(h.finish_tick(false));
  EXPECT_TRUE(h.render().update_button);
  EXPECT_FALSE(h.finish_tick(false));

  h.stop_sharing();
  // The popover was never reported as left, so it is the end of the live that closes it.
  EXPECT_FALSE(h.render().popover);
}

// Leaving Discord out of the stream is promised only where the audio
// capture can do it.
TEST(HostState, AudioTextsPromiseOnlyWhatTheCaptureCanDo) {
  for (bool can : {true, false}) {
    SCOPED_TRACE(can);
    Fake f;
    f.live_file = "ABC123\n\n1\n";
    auto env = f.env();
    // Must be set before the Host is built, since the Host takes its environment by value.
    env.can_exclude_discord_audio = can;
    Host h(env);
    auto v = h.render();
    EXPECT_EQ(v.consent_text.find("exceto Discord") != std::string::npos, can) << v.consent_text;
    EXPECT_TRUE(v.consent_text.ends_with(" privacidade: tavro.example/privacy")) << v.consent_text;
    EXPECT_EQ(v.discord_hint, can ? "silenciar no stream" : "neste sistema não silencia");
    EXPECT_EQ(v.consent_text.find("todo o áudio do PC, discord incluído") != std::string::npos, !can);
  }
}

TEST(HostState, PreviewNeedsALiveWithATokenOnHttps) {
  Fake f;
  f.live_file.emplace("ABC123\n\n1\n");
  Host h(f.env("wss://sig.example/"));
  std::string origin;
  EXPECT_FALSE(h.preview_due(&origin));
  h.start_sharing();
  h.apply(published(0, "ABC123"));
  ASSERT_TRUE(h.preview_due(&origin));
  EXPECT_EQ(origin, "https://sig.example");
  // The upload time becomes the v parameter of the picture address, and the presence is pushed
  // again with that picture.
  h.preview_uploaded(origin, room("ABC123"), 42);
  EXPECT_EQ(h.presence_image(), "https://sig.example/p/ABC123.jpg?v=42");
  EXPECT_EQ(f.presence.back()->image, "https://sig.example/p/ABC123.jpg?v=42");
  EXPECT_TRUE(h.uploaded_once());

  Fake g;
  g.live_file = "ABC123\n\n1\n";
  // Plain ws has no https origin, so no preview falls due even on the air with a token, and the
  // presence carries no picture.
  Host plain(g.env("ws://sig.example"));
  plain.start_sharing();
  plain.apply(published(0, "ABC123"));
  EXPECT_FALSE(plain.preview_due(&origin));
  EXPECT_EQ(g.presence.back()->image, "");
}

TEST(HostState, ErrorLineAndViewerLabel) {
  EXPECT_EQ(error_line("  first  \r\nsecond"), "first");
  // Exactly 140 characters still fit and are not cut.
  EXPECT_EQ(error_line(std::string(140, 'a')), std::string(140, 'a'));
  // The limit counts characters and not bytes. Each é takes two bytes in UTF-8, so 150 of them are
  // cut to 139, which is 278 bytes plus the ellipsis.
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "é";
  auto cut = error_line(accented);
  EXPECT_EQ(cut.size(), 139u * 2 + std::string("…").size());
  // An id shorter than four characters is shown whole.
  EXPECT_EQ(viewer_label({"ab", "", {}, 1}), "ab");
  EXPECT_EQ(viewer_label({"12345678", "browser", {}, 1}), "5678");
  EXPECT_EQ(viewer_label({"12345678", " Zé ", {}, 1}), "Zé");
}

}  // namespace
}  // namespace tavro::ui
