/*
 * Decides what becomes of a live's viewers from their ids, texts and a time the caller passes in;
 * no clock is read and nothing is sent here. Restart records, deferred restarts, path toggles,
 * checks and error counts are kept per viewer id. The two waiting lists work alike: next_due says
 * when to wake, and take_due removes and returns what has come due. An answer is held against the
 * offer it replies to, and the first reason found against it is returned.
 */
#include "rtc/engine/viewer_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "webrtc/sdp/attributes.h"
#include "webrtc/sdp/jsep.h"
#include "webrtc/sdp/sdp.h"

namespace tavro::rtc::engine::viewers {

// Only a granted restart writes the record, so asking during the cooldown does not prolong it.
// With a cooldown of 20 s, a restart at 0 s makes an ask at 19 s Cooldown and one at 20 s restart
// number 2. The count is tested first: a viewer at kMaxRestarts is GivenUp however long it waits.
RestartSchedule::Decision RestartSchedule::ask(const std::string& id, TimePoint now) {
  std::uint8_t prev = 0;
  if (auto it = records_.find(id); it != records_.end()) {
    if (it->second.count >= kMaxRestarts) return {RestartOutcome::GivenUp, it->second.count};
    if (now - it->second.at < kRestartCooldown) return {RestartOutcome::Cooldown, it->second.count};
    prev = it->second.count;
  }
  const auto count = static_cast<std::uint8_t>(prev + 1);
  records_[id] = Record{count, now};
  return {RestartOutcome::Restarted, count};
}

// Nothing means either no restart so far or none left. A returned time may already have passed, so
// the caller compares it with now.
std::optional<TimePoint> RestartSchedule::cooldown_ends(const std::string& id) const {
  auto it = records_.find(id);
  if (it == records_.end() || it->second.count >= kMaxRestarts) return std::nullopt;
  return it->second.at + kRestartCooldown;
}

std::optional<TimePoint> DeferredRestarts::next_due() const {
  std::optional<TimePoint> at;
  for (const auto& [id, due] : pending_)
    if (!at || due < *at) at = due;
  return at;
}

// An entry due exactly at now is taken. Taking removes it, so it is returned once, earliest first.
std::vector<std::string> DeferredRestarts::take_due(TimePoint now) {
  std::vector<std::pair<TimePoint, std::string>> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    due.emplace_back(it->second, it->first);
    it = pending_.erase(it);
  }
  // Only the times are compared; entries due at the same moment keep the order in which they were
  // held.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [at, id] : due) out.push_back(std::move(id));
  return out;
}

// try_emplace keeps the toggle of a viewer that joins again, so the path its restarts led to is
// not reset.
void PathToggles::joined(const std::string& id, std::string_view client) {
  if (client.starts_with("a96-")) v6_.try_emplace(id, true);
}

// A viewer with an entry starts on IPv6, leaves it at the first restart and is back on it after
// the second. Without an entry nothing changes and wants_v6 stays false.
void PathToggles::restarted(const std::string& id) {
  if (auto it = v6_.find(id); it != v6_.end()) it->second = !it->second;
}

bool PathToggles::wants_v6(const std::string& id) const {
  auto it = v6_.find(id);
  return it != v6_.end() && it->second;
}

// The text must match in full, and one shorter than kClientMatchBytes matches nobody. The viewer's
// own id is skipped, so joining again does not make it its own former connection.
std::vector<std::string> former_connections(const std::string& id, const std::optional<std::string>& client,
                                            const std::vector<ViewerClient>& known) {
  std::vector<std::string> out;
  if (!client || client->size() < kClientMatchBytes) return out;
  for (const auto& [other, text] : known)
    if (other != id && text == client) out.push_back(other);
  return out;
}

void FormerChecks::begin(Check c, bool has_path, TimePoint now) {
  const TimePoint due = now + (has_path ? kAnswerWithin : kConnectWithin);
  // The key is copied out first because c itself is moved into the entry. If a check of this id is
  // already running, it keeps its deadline, and further joins cannot put it off.
  std::string id = c.id;
  checks_.try_emplace(std::move(id), due, std::move(c));
}

std::optional<TimePoint> FormerChecks::next_due() const {
  std::optional<TimePoint> at;
  for (const auto& [id, entry] : checks_)
    if (!at || entry.first < *at) at = entry.first;
  return at;
}

std::vector<FormerChecks::Check> FormerChecks::take_due(TimePoint now) {
  std::vector<std::pair<TimePoint, Check>> due;
  for (auto it = checks_.begin(); it != checks_.end();) {
    if (it->second.first > now) {
      ++it;
      continue;
    }
    due.push_back(std::move(it->second));
    it = checks_.erase(it);
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Check> out;
  for (auto& [at, c] : due) out.push_back(std::move(c));
  return out;
}

// True only if the mode changed: an unknown text, which leaves the output untouched, and the mode
// already set both give false.
bool apply_view(video_out::VideoOut& out, std::string_view fps) {
  const auto mode = video_out::parse_view_mode(fps);
  if (!mode) return false;
  const video_out::ViewMode prev = out.view_mode.exchange(*mode);
  // A half rate still set from Auto must not carry over into a fixed mode.
  if (*mode != video_out::ViewMode::Auto) out.half_fps.store(false);
  return prev != *mode;
}

// NoAnswer comes first, whatever the mapping or its age. Age counts only without a port mapping,
// and a result exactly kSrflxRefresh old is already probed again.
OfferRefresh offer_refresh(srflx::classify::MappingClass cls, bool mapped, TimePoint discovered_at, TimePoint now) {
  if (cls == srflx::classify::MappingClass::NoAnswer) return OfferRefresh::Discover;
  if (!mapped && now - discovered_at >= kSrflxRefresh) return OfferRefresh::Reprobe;
  return OfferRefresh::None;
}

namespace {

namespace sdp = webrtc::sdp;

bool rtp_section(const sdp::MediaDescription& m) {
  return !m.rejected() && (m.media == "audio" || m.media == "video");
}

// "opus/48000/2" of an rtpmap value "111 opus/48000/2", with the name
// lower-cased; nothing for a value that is not "<pt> <encoding>".
std::optional<std::pair<std::string, std::string>> rtpmap_entry(std::string_view value) {
  const auto fields = base::split_blanks(value);
  if (fields.size() < 2) return std::nullopt;
  std::string encoding = base::ascii_lower(fields[1]);
  // Makes "pcmu/8000/1" equal to "pcmu/8000"; otherwise one codec written in two ways would look
  // like two codecs on one payload type.
  if (encoding.ends_with("/1")) encoding.resize(encoding.size() - 2);  // mono written out
  return std::pair{std::string(fields[0]), std::move(encoding)};
}

// "H264/90000 (packetization-mode=1)": as the description names it.
std::string codec_words(const sdp::Codec& c) {
  std::string out = c.channels ? fmt::format("{}/{}/{}", c.name, c.clock_rate, c.channels)
                               : fmt::format("{}/{}", c.name, c.clock_rate);
  if (!c.fmtp.empty()) out += fmt::format(" ({})", c.fmtp);
  return out;
}

// Why the viewer will get no picture from this answer, or nothing.
std::optional<std::string> video_refused(const sdp::SessionDescription& offer, const sdp::SessionDescription& answer) {
  const auto video = std::find_if(offer.media.begin(), offer.media.end(),
                                   [](const sdp::MediaDescription& m) { return m.media == "video"; });
  if (video == offer.media.end()) return std::nullopt;
  // Sections of an answer pair with those of the offer by position, so the index is used rather
  // than a search for video in the answer.
  const auto at = static_cast<std::size_t>(video - offer.media.begin());
  if (at >= answer.media.size() || answer.media[at].media != "video") return "the answer has no video section";
  const auto& m = answer.media[at];
  // Tested before the direction, since a rejected section may also be marked inactive and port 0
  // is the more telling reason.
  if (m.rejected()) return "the answer rejects the video section (port 0)";
  const auto d = sdp::direction(m, answer);
  if (!sdp::receives(d)) return fmt::format("the answer sets the video section {}", sdp::to_string(d));
  return std::nullopt;
}

}  // namespace

// Nothing means that no check here objects. The flag in the refusal tells whether the viewer takes
// no video. That check runs right after parsing, so an answer with other faults as well is still
// flagged for it.
std::optional<AnswerRefusal> unusable_answer(std::string_view offer_text, std::string_view answer_text,
                                             std::string_view codec) {
  auto refused = [](std::string why) { return AnswerRefusal{std::move(why), false}; };
  auto answer = sdp::SessionDescription::parse(answer_text);
  if (!answer) return refused(fmt::format("the answer does not parse: {}", answer.error().chain()));
  auto offer = sdp::SessionDescription::parse(offer_text);
  if (!offer) return std::nullopt;  // ours: the stack will say what is wrong with it
  if (auto why = video_refused(*offer, *answer))
    return AnswerRefusal{fmt::format("it cannot receive {}: {}", codec, *why), true};

  // One payload-type space for the whole bundle: a type names one codec.
  std::map<std::string, std::string> bound;
  // With 111 as opus/48000/2 under audio and as vp8/90000 under video, the answer is refused; the
  // same pair repeated in both sections passes.
  for (const auto& m : answer->media) {
    if (!rtp_section(m)) continue;
    for (auto value : m.attribute_values("rtpmap")) {
      auto e = rtpmap_entry(value);
      if (!e) continue;
      auto [it, fresh] = bound.try_emplace(e->first, e->second);
      if (!fresh && it->second != e->second)
        return refused(
            fmt::format("payload type {} bound to two codecs ({} and {})", e->first, it->second, e->second));
    }
  }

  // The loop below indexes the offer by the answer's positions, so the counts must be equal first.
  if (answer->media.size() != offer->media.size())
    return refused(fmt::format("the answer has {} m-lines, the offer {}", answer->media.size(), offer->media.size()));
  for (std::size_t i = 0; i < answer->media.size(); ++i) {
    const auto& am = answer->media[i];
    const auto& om = offer->media[i];
    // A rejected audio section is passed over: a viewer may do without sound.
    if (!rtp_section(am) || om.media != am.media) continue;
    const auto offered = sdp::codecs(om);
    const auto answered = sdp::codecs(am);
    // Only an empty video section costs the viewer its picture, so only that one sets the flag.
    if (answered.empty())
      return AnswerRefusal{fmt::format("the {} section keeps none of the offered codecs", am.media),
                           am.media == "video"};
    // Codecs are looked up by payload type, so an offered codec answered under a number the offer
    // did not use is refused too.
    for (const auto& a : answered) {
      auto o = std::find_if(offered.begin(), offered.end(),
                            [&](const sdp::Codec& c) { return c.payload_type == a.payload_type; });
      if (o == offered.end())
        return refused(fmt::format("payload type {} ({}) was not offered in the {} section", a.payload_type,
                                   codec_words(a), am.media));
      if (!sdp::codecs_match(*o, a))
        return refused(fmt::format("payload type {} is {} in the answer but {} in the offer", a.payload_type,
                                   codec_words(a), codec_words(*o)));
    }
  }

  std::vector<std::string> mids;
  for (const auto& m : offer->media)
    if (auto mid = sdp::mid(m)) mids.push_back(*mid);
  // The group may be smaller than the offer's: "BUNDLE 1" passes when the offer has media ids 0
  // and 1.
  for (const auto& mid : sdp::bundle_group(*answer))
    if (std::find(mids.begin(), mids.end(), mid) == mids.end())
      return refused(fmt::format("the BUNDLE group names media id \"{}\", which was not offered", mid));
  return std::nullopt;
}

// Scans plain lines instead of parsing, so it also works on an answer the parser rejects. Two
// sections give "[abcd,efgh]", and an answer without ufrags gives "[]".
std::string answer_ufrags(std::string_view sdp) {
  std::vector<std::string_view> out;
  for (std::string_view line : base::split(sdp, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
      line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("a=ice-ufrag:")) out.push_back(line.substr(12));
  }
  return fmt::format("[{}]", fmt::join(out, ","));
}

// Each viewer and kind has its own gap, counted from the last report; held-back errors do not
// extend it. With a gap of 1 s, errors at 0, 0.3, 0.6 and 1 s are told, held, held, and told with
// a count of 2.
ErrorGate::Verdict ErrorGate::admit(const std::string& viewer, std::string_view kind, TimePoint now) {
  auto [it, fresh] = entries_.try_emplace({viewer, std::string(kind)}, Entry{now, 0});
  if (fresh) return {true, 0};
  Entry& e = it->second;
  if (now - e.last < kErrorReportGap) {
    ++e.suppressed;
    return {false, e.suppressed};
  }
  // The count is copied before the entry is reset, or it would be lost.
  Verdict v{true, e.suppressed};
  e = Entry{now, 0};
  return v;
}

// Drops every kind for this viewer along with the counts held back, so its next error is reported
// at once.
void ErrorGate::forget(const std::string& viewer) {
  std::erase_if(entries_, [&](const auto& kv) { return kv.first.first == viewer; });
}

}  // namespace tavro::rtc::engine::viewers
