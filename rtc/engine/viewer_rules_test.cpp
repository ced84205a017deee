/*
 * Feeds the viewer rules made-up times and texts and checks what they decide, so cooldowns,
 * deadlines and report gaps pass without waiting. Times are offsets from one base instant. Many
 * tests are tables whose loop names the failing row. Where a table drives one shared object, as
 * for the restart schedule and the error gate, its rows are a sequence and each result rests on
 * the rows before it; the tables for views, refreshes and answers have independent rows. The
 * answer tests assemble SDP text from small pieces and compare it with one fixed offer.
 */
#include "rtc/engine/viewer_rules.h"

#include <gtest/gtest.h>

namespace tavro::rtc::engine::viewers {
namespace {

using namespace std::chrono_literals;
using srflx::classify::MappingClass;
using video_out::ViewMode;

// Lies 1000 s past the clock's epoch, which is the value of a default TimePoint. A record's unset
// time is thus further back than the 20 s cooldown or the 1 s report gap and cannot pass for a
// recent one.
const TimePoint t0 = Clock::time_point{} + 1000s;

TEST(RestartSchedule, ThreeRestartsTwentySecondsApartThenGiveUp) {
  // One request for a restart: when it comes after t0, and the outcome and count it must get. A
  // refused request reports the count so far, so the count does not move on those rows.
  struct Step {
    std::chrono::seconds at;
    RestartOutcome outcome;
    std::uint8_t count;
  };
  RestartSchedule s;
  // The rows run in order on one schedule. The refusal at 10 s must not move the cooldown: 25 s is
  // 25 s after the granted restart but only 15 s after the refused request. At 80 s the cooldown
  // from 50 s is long over, so it is the used-up count of 3 that refuses.
  for (const Step& step : {Step{0s, RestartOutcome::Restarted, 1}, Step{10s, RestartOutcome::Cooldown, 1},
                           Step{25s, RestartOutcome::Restarted, 2}, Step{50s, RestartOutcome::Restarted, 3},
                           Step{80s, RestartOutcome::GivenUp, 3}, Step{200s, RestartOutcome::GivenUp, 3}}) {
    auto d = s.ask("v", t0 + step.at);
    EXPECT_EQ(d.outcome, step.outcome) << step.at.count() << " s";
    EXPECT_EQ(d.count, step.count) << step.at.count() << " s";
  }
  // Others keep their own record; reaching connected starts afresh.
  EXPECT_EQ(s.ask("w", t0 + 81s).outcome, RestartOutcome::Restarted);
  s.forget("v");
  // Without the forget this request would be given up, since three restarts were already counted
  // and passing time does not bring them back.
  auto again = s.ask("v", t0 + 82s);
  EXPECT_EQ(again.outcome, RestartOutcome::Restarted);
  EXPECT_EQ(again.count, 1);
  s.clear();
  EXPECT_EQ(s.ask("w", t0 + 83s).count, 1) << "a new live forgets every record";
}

// A viewer whose answer was refused inside the cooldown is restarted when
// the cooldown ends: the schedule says when, the deferred restarts hold it
// until then.
TEST(DeferredRestarts, ARefusalInsideTheCooldownIsDueWhenItEnds) {
  RestartSchedule schedule;
  DeferredRestarts deferred;
  EXPECT_FALSE(schedule.cooldown_ends("v")) << "no restart yet, no cooldown";
  ASSERT_EQ(schedule.ask("v", t0).outcome, RestartOutcome::Restarted);
  ASSERT_EQ(schedule.ask("v", t0 + 3s).outcome, RestartOutcome::Cooldown);
  // The end is reckoned from the granted restart at t0, not from the refused request at 3 s, which
  // would give 23 s.
  ASSERT_EQ(schedule.cooldown_ends("v"), t0 + 20s);
  // The optional may be dereferenced here because the assertion above ends the test if it is
  // empty.
  deferred.defer("v", *schedule.cooldown_ends("v"));
  deferred.defer("v", t0 + 50s);  // the same cooldown: the first one stands
  // Added after "v" but due 5 s before it, so neither the order of adding nor the order of the ids
  // gives the expected result below.
  deferred.defer("w", t0 + 15s);
  deferred.defer("x", t0 + 1s);
  deferred.cancel("x");  // connected, offered anew or gone
  EXPECT_EQ(deferred.next_due(), t0 + 15s);
  // One second before the earliest time nothing is handed out, and asking must leave the waiting
  // entries in place.
  EXPECT_TRUE(deferred.take_due(t0 + 14s).empty());
  EXPECT_TRUE(deferred.pending("v"));
  // A time equal to now counts as due: "v" is due at exactly 20 s. The ids alone would sort "v"
  // first, so this also shows that the due time decides the order.
  EXPECT_EQ(deferred.take_due(t0 + 20s), (std::vector<std::string>{"w", "v"})) << "earliest first, each once";
  EXPECT_FALSE(deferred.next_due());
  EXPECT_FALSE(deferred.pending("v"));
  // Due means the schedule lets it go ahead.
  EXPECT_EQ(schedule.ask("v", t0 + 20s).outcome, RestartOutcome::Restarted);
  // The third restart, again exactly 20 s after the one before. It uses up the allowance, which is
  // why no cooldown end is given next.
  ASSERT_EQ(schedule.ask("v", t0 + 40s).outcome, RestartOutcome::Restarted);
  EXPECT_FALSE(schedule.cooldown_ends("v")) << "restarts used up: nothing to wait for";
  deferred.defer("v", t0 + 60s);
  deferred.clear();
  EXPECT_FALSE(deferred.next_due()) << "a new live forgets them";
}

// The path comes from the start of the client text at the join, and a restart flips it only for
// viewers that began with "a96-". Other texts, an empty text and ids that never joined stay off
// IPv6.
TEST(PathToggles, A96ViewersAlternateFromIpv6) {
  PathToggles p;
  p.joined("six", "a96-0123456789abcdef0123456789abcdef");
  p.joined("four", "a94-0123456789abcdef0123456789abcdef");
  p.joined("plain", "");
  std::vector<bool> six, four;
  for (int i = 0; i < 3; ++i) {
    // Read before the restart in the same round, so the first value is the path straight after the
    // join and the next two follow one and two restarts.
    six.push_back(p.wants_v6("six"));
    four.push_back(p.wants_v6("four"));
    p.restarted("six");
    p.restarted("four");
  }
  EXPECT_EQ(six, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(four, (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(p.wants_v6("plain"));
  EXPECT_FALSE(p.wants_v6("unknown"));
  // A second join of the same id keeps where its toggle stands.
  p.joined("six", "a96-0123456789abcdef0123456789abcdef");
  // Three restarts in the loop took the toggle from true to false, true and false. A second join
  // that started over would give true here.
  EXPECT_FALSE(p.wants_v6("six"));
}

TEST(FormerConnections, SameLongClientTextReplacesOtherIds) {
  const std::string uuid = "a96-0123456789abcdef0123456789abcdef";
  // "p2" and "p5" hold texts of 4 and 5 bytes that the cases below repeat exactly, so only the
  // 8-byte minimum keeps them from matching. "p3" has no text, which must not match a join that
  // has none either.
  const std::vector<ViewerClient> known = {
      {"p1", uuid}, {"p2", std::string("a96-")}, {"p3", std::nullopt}, {"p4", uuid}, {"p5", std::string("short")}};
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> client;
    std::vector<std::string> want;
  };
  for (const Case& c : {
           Case{"same uuid, new id", "p9", uuid, {"p1", "p4"}},
           Case{"the id itself is not its former connection", "p1", uuid, {"p4"}},
           Case{"texts under 8 bytes never match", "p9", std::string("a96-"), {}},
           Case{"5 bytes", "p9", std::string("short"), {}},
           Case{"no client text", "p9", std::nullopt, {}},
           Case{"another uuid", "p9", std::string("a96-ffffffffffffffffffffffffffffffff"), {}},
       }) {
    // The whole list is compared, so the order counts too: it has to follow the known viewers,
    // "p1" before "p4".
    EXPECT_EQ(former_connections(c.id, c.client, known), c.want) << c.name;
  }
}

TEST(FormerChecks, OneCheckPerViewerEndingOnTime) {
  using Check = FormerChecks::Check;
  FormerChecks c;
  c.begin({"up", "copy1", 7}, true, t0);
  // No path yet, so it gets 10 s from its own start: 0.5 s + 10 s = 10.5 s.
  c.begin({"coming", "copy1", 1}, false, t0 + 500ms);
  // Had this replaced the running check, the deadline would move from 2 s to 3 s and the mark from
  // 7 to 9; repeated joins could then put off the end again and again.
  c.begin({"up", "copy2", 9}, true, t0 + 1s);  // one runs already: it stays as it was
  EXPECT_TRUE(c.checking("up"));
  // Checks are kept under the older viewer's id. The join that caused one is merely noted in it
  // and is not itself being checked.
  EXPECT_FALSE(c.checking("copy1"));
  EXPECT_EQ(c.next_due(), t0 + 2s);
  EXPECT_TRUE(c.take_due(t0 + 1999ms).empty());
  // Due at exactly 2 s, with the join and the mark of the first request.
  EXPECT_EQ(c.take_due(t0 + 2s), (std::vector<Check>{{"up", "copy1", 7}}));
  EXPECT_FALSE(c.checking("up"));
  EXPECT_EQ(c.next_due(), t0 + 10500ms) << "a connection still connecting has 10 s";

  // A new round for the same viewer, two due at once, and one forgotten
  // (its connection replaced or gone meanwhile).
  c.begin({"up", "copy3", 11}, true, t0 + 9s);
  c.begin({"other", "copy4", 3}, true, t0 + 9500ms);
  c.begin({"gone", "copy4", 5}, true, t0 + 9500ms);
  c.forget("gone");
  // Due at 10.5 s, 11 s and 11.5 s. By id "other" would come before "up", so the order shown is
  // that of the deadlines.
  EXPECT_EQ(c.take_due(t0 + 20s),
            (std::vector<Check>{{"coming", "copy1", 1}, {"up", "copy3", 11}, {"other", "copy4", 3}}));
  EXPECT_FALSE(c.next_due());
}

TEST(ApplyView, ModesAndTheLaddersHalfRate) {
  struct Case {
    ViewMode before;
    bool half_before;
    const char* fps;
    bool changed;
    ViewMode after;
    bool half_after;
  };
  // Choosing half or full clears the automatic half rate, while auto leaves it alone. "30" and
  // "HALF" are unknown texts, the match being case-sensitive, and change nothing.
  for (const Case& c : {
           Case{ViewMode::Auto, true, "half", true, ViewMode::Half, false},
           Case{ViewMode::Auto, true, "full", true, ViewMode::Full, false},
           Case{ViewMode::Full, false, "full", false, ViewMode::Full, false},
           Case{ViewMode::Half, false, "auto", true, ViewMode::Auto, false},
           Case{ViewMode::Auto, true, "auto", false, ViewMode::Auto, true},
           Case{ViewMode::Full, true, "30", false, ViewMode::Full, true},
           Case{ViewMode::Auto, true, "HALF", false, ViewMode::Auto, true},
       }) {
    // A new output for every row, so no mode or half rate carries over from the row before.
    auto out = video_out::VideoOut::create({"video/H264", 90000, 0, "packetization-mode=1", {}}, false);
    out->view_mode = c.before;
    out->half_fps = c.half_before;
    // The result speaks of the mode alone.
    EXPECT_EQ(apply_view(*out, c.fps), c.changed) << c.fps;
    EXPECT_EQ(out->view_mode.load(), c.after) << c.fps;
    EXPECT_EQ(out->half_fps.load(), c.half_after) << c.fps;
  }
}

TEST(OfferRefresh, WhatAnOfferAsksOfTheTransportFirst) {
  struct Case {
    const char* name;
    MappingClass cls;
    bool mapped;
    std::chrono::seconds age;
    OfferRefresh want;
  };
  // A missing STUN answer decides before age does: at 1 s and at 60 s the result is the same.
  // Otherwise 14 s is fresh and 15 s already old, unless a port mapping exists, which makes age
  // irrelevant.
  for (const Case& c : {
           Case{"no STUN answer yet", MappingClass::NoAnswer, false, 1s, OfferRefresh::Discover},
           Case{"no answer, old picture", MappingClass::NoAnswer, false, 60s, OfferRefresh::Discover},
           Case{"fresh picture", MappingClass::Eim, false, 14s, OfferRefresh::None},
           Case{"15 s old", MappingClass::Eim, false, 15s, OfferRefresh::Reprobe},
           Case{"edm, old", MappingClass::Edm, false, 40s, OfferRefresh::Reprobe},
           Case{"mapped, old", MappingClass::Eim, true, 40s, OfferRefresh::None},
       }) {
    EXPECT_EQ(offer_refresh(c.cls, c.mapped, t0, t0 + c.age), c.want) << c.name;
  }
}

// An offer shaped like the host's: video (H.264 on 102-105) and audio
// (Opus on 111) bundled as mids 0 and 1.
const std::string kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102 103 104 105\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
    "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n"
    "a=rtpmap:103 H264/90000\r\na=fmtp:103 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f\r\n"
    "a=rtpmap:104 H264/90000\r\na=fmtp:104 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:105 H264/90000\r\na=fmtp:105 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";

// Joins an answer from a session header, a group line and two media sections. `group` is a whole
// line with its CRLF; `video` and `audio` start with the payload type list that ends the m= line.
// `video` must end with CRLF, or the m=audio line would run into its last attribute.
std::string answer_with(std::string_view group, std::string_view video, std::string_view audio) {
  return "v=0\r\no=- 2 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + std::string(group) +
         "m=video 9 UDP/TLS/RTP/SAVPF " + std::string(video) + "m=audio 9 UDP/TLS/RTP/SAVPF " + std::string(audio);
}

// Changes the first occurrence only. `from` has to occur in the text: otherwise find gives npos
// and std::string::replace throws std::out_of_range.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(UnusableAnswer, RefusesWhatTheHostCannotSend) {
  const std::string group = "a=group:BUNDLE 0 1\r\n";
  // Ends with a complete line, so a case can append a further attribute such as a=inactive to the
  // video section.
  const std::string h264 =
      "102\r\na=mid:0\r\na=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n";
  const std::string opus = "111\r\na=mid:1\r\na=rtpmap:111 opus/48000/2\r\n";
  struct Case {
    const char* name;
    std::string answer;
    // The start of the expected reason; without a value the answer must be accepted.
    std::optional<std::string> want;
    bool no_video = false;  // the answer takes none of the live's video
  };
  // Some rows break more than one rule and so fix the order of the checks. With 102 as AV1 in
  // video and Opus in audio, the type also differs from the offer, yet the two-codec reason must
  // win. The usable 104 row leaves out level-asymmetry-allowed, so format parameters need not
  // repeat the offer word for word. A listed type without an rtpmap line counts as no codec.
  for (const Case& c : {
           Case{"usable", answer_with(group, h264, opus), std::nullopt},
           Case{"usable, another offered profile", answer_with(group,
                  "104\r\na=mid:0\r\na=rtpmap:104 H264/90000\r\n"
                  "a=fmtp:104 packetization-mode=1;profile-level-id=42e01f\r\n", opus), std::nullopt},
           Case{"video rejected", replaced(answer_with(group, h264, opus), "m=video 9 ", "m=video 0 "),
                "it cannot receive H.264: the answer rejects the video section (port 0)", true},
           Case{"video rejected as a browser without the codec does",
                replaced(answer_with("a=group:BUNDLE 1\r\n",
                                     "0\r\nc=IN IP4 0.0.0.0\r\na=inactive\r\na=mid:0\r\na=rtpmap:0 PCMU/8000\r\n",
                                     opus),
                         "m=video 9 ", "m=video 0 "),
                "it cannot receive H.264: the answer rejects the video section (port 0)", true},
           Case{"video inactive", answer_with(group, h264 + "a=inactive\r\n", opus),
                "it cannot receive H.264: the answer sets the video section inactive", true},
           Case{"video inactive for the whole session", replaced(answer_with(group, h264, opus), "t=0 0\r\n",
                                                                 "t=0 0\r\na=inactive\r\n"),
                "it cannot receive H.264: the answer sets the video section inactive", true},
           Case{"no video section", "v=0\r\no=- 2 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 1\r\n"
                                    "m=audio 9 UDP/TLS/RTP/SAVPF " + opus,
                "it cannot receive H.264: the answer has no video section", true},
           Case{"one type, two codecs", answer_with(group,
                  "102\r\na=mid:0\r\na=rtpmap:102 AV1/90000\r\n",
                  "102\r\na=mid:1\r\na=rtpmap:102 opus/48000/2\r\n"),
                "payload type 102 bound to two codecs (av1/90000 and opus/48000/2)"},
           Case{"one type, two codecs in one section", answer_with(group,
                  "102\r\na=mid:0\r\na=rtpmap:102 H264/90000\r\na=rtpmap:102 AV1/90000\r\n", opus),
                "payload type 102 bound to two codecs (h264/90000 and av1/90000)"},
           Case{"another codec on an offered type", answer_with(group,
                  "102\r\na=mid:0\r\na=rtpmap:102 AV1/90000\r\n", opus),
                "payload type 102 is AV1/90000 in the answer but H264/90000 (level-asymmetry-allowed=1;"
                "packetization-mode=1;profile-level-id=4d001f) in the offer"},
           Case{"another profile on an offered type", answer_with(group,
                  "102\r\na=mid:0\r\na=rtpmap:102 H264/90000\r\n"
                  "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n", opus),
                "payload type 102 is H264/90000 (packetization-mode=1;profile-level-id=42e01f) in the answer but "
                "H264/90000 (level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f) in the offer"},
           Case{"a type never offered", answer_with(group, "96\r\na=mid:0\r\na=rtpmap:96 VP8/90000\r\n", opus),
                "payload type 96 (VP8/90000) was not offered in the video section"},
           Case{"no codec at all", answer_with(group, "102\r\na=mid:0\r\n", opus),
                "the video section keeps none of the offered codecs", true},
           Case{"no audio codec", answer_with(group, h264, "111\r\na=mid:1\r\n"),
                "the audio section keeps none of the offered codecs"},
           Case{"bundle names an unknown mid", answer_with("a=group:BUNDLE 0 1 7\r\n", h264, opus),
                "the BUNDLE group names media id \"7\", which was not offered"},
           Case{"not SDP", "hello", "the answer does not parse: "},
       }) {
    // The codec text given here is the one quoted in the "cannot receive" reasons; it is not the
    // H264 spelling of the SDP.
    auto got = unusable_answer(kOffer, c.answer, "H.264");
    if (!c.want) {
      EXPECT_FALSE(got) << c.name << ": " << (got ? got->why : "");
    } else if (!got) {
      // Records the failure without leaving the loop, so the remaining answers are still tried,
      // and keeps the branch below from reading an empty result.
      ADD_FAILURE() << c.name << ": accepted";
    } else {
      // Only the start is compared, because the parser's own words may follow "the answer does not
      // parse: ".
      EXPECT_TRUE(got->why.starts_with(*c.want)) << c.name << ": " << got->why;
      EXPECT_EQ(got->takes_no_video, c.no_video) << c.name;
    }
  }
}

TEST(AnswerUfrags, TrimmedValuesInBrackets) {
  // Mixes LF and CRLF endings, a leading space, and one line before and one after the m= line.
  // Both values must come out bare and in text order, without the password.
  EXPECT_EQ(answer_ufrags("v=0\na=ice-ufrag:abcd\nm=audio 9\r\n a=ice-ufrag:efgh\r\na=ice-pwd:x\r\n"), "[abcd,efgh]");
  EXPECT_EQ(answer_ufrags("v=0\r\nm=video 9\r\n"), "[]");
  EXPECT_EQ(answer_ufrags(""), "[]");
}

TEST(ErrorGate, OneReportPerViewerKindAndSecond) {
  ErrorGate g;
  struct Step {
    const char* viewer;
    const char* kind;
    std::chrono::milliseconds at;
    bool report;
    std::uint64_t suppressed;
  };
  // Viewer and kind together make a record, so the "answer" and "w" rows at 900 ms are reported
  // despite the running gap. Suppressed errors do not extend the gap: 1000 ms is a full second
  // after the report at 0 ms, though only 100 ms after the last error. That report carries the 2
  // held back, and counting restarts at 1.
  for (const Step& s : {
           Step{"v", "ice", 0ms, true, 0},
           Step{"v", "ice", 300ms, false, 1},
           Step{"v", "ice", 900ms, false, 2},
           Step{"v", "answer", 900ms, true, 0},
           Step{"w", "ice", 900ms, true, 0},
           Step{"v", "ice", 1000ms, true, 2},
           Step{"v", "ice", 1500ms, false, 1},
       }) {
    auto verdict = g.admit(s.viewer, s.kind, t0 + s.at);
    EXPECT_EQ(verdict.report, s.report) << s.viewer << " " << s.kind << " " << s.at.count();
    EXPECT_EQ(verdict.suppressed, s.suppressed) << s.viewer << " " << s.kind << " " << s.at.count();
  }
  g.forget("v");
  // Only 600 ms after the report at 1000 ms, so this passes solely because the record was dropped.
  EXPECT_TRUE(g.admit("v", "ice", t0 + 1600ms).report);
  // Last reported at 900 ms, so at 1600 ms it is still inside its own one-second gap.
  EXPECT_FALSE(g.admit("w", "ice", t0 + 1600ms).report) << "another viewer's record stays";
}

}  // namespace
}  // namespace tavro::rtc::engine::viewers
