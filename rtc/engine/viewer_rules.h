// The rules of the host's viewer peers, apart from their I/O: when a
// viewer's connection may be replaced (the ICE restart schedule and its
// give-up), which path an "a96-" viewer's next offer takes, which viewers a
// join may replace and how long they have to prove they are still there,
// what a view request does to a viewer's output, when an offer refreshes
// the NAT picture first, which answers the host cannot use, and how often
// one viewer's errors are reported. Time comes from the caller (the
// engine's clock), so all of it runs in tests without sockets; the viewer
// peers' I/O (host_ops) calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtc/engine/clock.h"
#include "rtc/srflx/classify.h"
#include "rtc/video_out.h"

namespace tavro::rtc::engine::viewers {

using TimePoint = Clock::time_point;

// --- ICE restarts -------------------------------------------------------------

enum class RestartOutcome : std::uint8_t { Restarted = 0, Cooldown = 1, GivenUp = 2, Gone = 3 };

inline constexpr auto kRestartCooldown = std::chrono::seconds(20);
inline constexpr std::uint8_t kMaxRestarts = 3;

// Between two connected states a viewer gets at most three restarts, at
// least 20 s apart.
class RestartSchedule {
 public:
  struct Decision {
    RestartOutcome outcome = RestartOutcome::Gone;
    // Restarted: this restart's number (1, 2, 3); otherwise the count so far.
    std::uint8_t count = 0;
  };
  // A restart of `id` asked for at `now`; a restart that may go ahead is
  // counted at once.
  Decision ask(const std::string& id, TimePoint now);
  // When the cooldown of the viewer's last restart ends; none without a
  // record, or once its restarts are used up.
  std::optional<TimePoint> cooldown_ends(const std::string& id) const;
  // The viewer reached connected, or is gone for good.
  void forget(const std::string& id) { records_.erase(id); }
  void clear() { records_.clear(); }

 private:
  struct Record {
    std::uint8_t count = 0;
    TimePoint at{};
  };
  std::map<std::string, Record> records_;
};

// A viewer whose answer could not be used holds an offer it cannot use and
// has no reason to ask for another: a restart refused for the cooldown is
// made when the cooldown ends instead of never. One per viewer; it goes
// when the viewer gets a usable answer applied, connects, is offered a new
// connection by another road, or leaves.
class DeferredRestarts {
 public:
  // A viewer that has one keeps it (the same cooldown ends it).
  void defer(const std::string& id, TimePoint at) { pending_.try_emplace(id, at); }
  bool pending(const std::string& id) const { return pending_.contains(id); }
  std::optional<TimePoint> next_due() const;
  // The viewers whose time has come, earliest first; theirs are over.
  std::vector<std::string> take_due(TimePoint now);
  void cancel(const std::string& id) { pending_.erase(id); }
  void clear() { pending_.clear(); }

 private:
  std::map<std::string, TimePoint> pending_;
};

// --- the IPv6 path ------------------------------------------------------------

// Viewers whose client text begins with "a96-" are offered the host's IPv6
// path first; each of their restarts switches path.
class PathToggles {
 public:
  void joined(const std::string& id, std::string_view client);
  void restarted(const std::string& id);
  bool wants_v6(const std::string& id) const;
  void clear() { v6_.clear(); }

 private:
  std::map<std::string, bool> v6_;
};

// --- joins --------------------------------------------------------------------

inline constexpr std::size_t kClientMatchBytes = 8;

using ViewerClient = std::pair<std::string, std::optional<std::string>>;

// The viewers (of `known`, in its order) that a join of `id` with `client`
// may replace: other ids with exactly the same client text, when that text
// has 8 bytes or more.
std::vector<std::string> former_connections(const std::string& id, const std::optional<std::string>& client,
                                            const std::vector<ViewerClient>& known);

// A viewer that reloads its page or rejoins comes back under a new id with
// its old client text; but every guest sees every client text of the room,
// so a repeated text proves nothing. The older connection is asked instead
// whether it is still there (a check only its own end can answer) and is
// replaced only when no answer came in time: a connection with a path has
// 2 s to answer, one still connecting 10 s to connect. One check per
// viewer at a time: however many joins repeat its text, a viewer costs one
// check per round.
inline constexpr auto kAnswerWithin = std::chrono::seconds(2);
inline constexpr auto kConnectWithin = std::chrono::seconds(10);

class FormerChecks {
 public:
  struct Check {
    std::string id;          // the older connection's viewer
    std::string by;          // the join that repeated its client text
    std::uint64_t mark = 0;  // its connection's probe
    bool operator==(const Check&) const = default;
  };
  bool checking(const std::string& id) const { return checks_.contains(id); }
  // `has_path`: the connection is connected or disconnected, so it has a
  // pair to be asked on.
  void begin(Check c, bool has_path, TimePoint now);
  std::optional<TimePoint> next_due() const;
  // The checks whose time is up, earliest first; they are over.
  std::vector<Check> take_due(TimePoint now);
  void forget(const std::string& id) { checks_.erase(id); }
  void clear() { checks_.clear(); }

 private:
  std::map<std::string, std::pair<TimePoint, Check>> checks_;
};

// --- view requests --------------------------------------------------------------

// A viewer's view request ("auto", "full", "half") applied to its output:
// the mode is stored, and a mode other than auto also clears the ladder's
// automatic half rate. Nothing for any other text. True when the mode
// changed.
bool apply_view(video_out::VideoOut& out, std::string_view fps);

// --- the NAT picture before an offer --------------------------------------------

inline constexpr auto kSrflxRefresh = std::chrono::seconds(15);

enum class OfferRefresh : std::uint8_t {
  None,
  Reprobe,   // a STUN re-probe of the shared socket
  Discover,  // re-probe and port mapping together, folded as at open
};

// No STUN answer ever came back: probe and map again. Without a port
// mapping and with a picture 15 s old or more: probe again.
OfferRefresh offer_refresh(srflx::classify::MappingClass cls, bool mapped, TimePoint discovered_at, TimePoint now);

// --- answers --------------------------------------------------------------------

struct AnswerRefusal {
  // The peer's own words where it quotes them, not yet escaped.
  std::string why;
  // The answer takes none of the live's video: a browser that cannot
  // decode the codec answers the same way however often it is offered.
  bool takes_no_video = false;
};

// Why an answer to `offer` cannot be used, or nothing. Refused: an answer
// that does not parse; one that takes no video of the live (`codec` names
// it): no video section, or one that is rejected (port 0) or does not
// receive (inactive, as a browser without the codec answers), or a video
// section that keeps none of the offered codecs; a payload type bound to
// two codecs, a payload type that names another codec than the offer gave
// it (or one the offer did not have), an audio section that keeps none of
// the offered codecs, and a BUNDLE group naming a media id that the offer
// does not have.
std::optional<AnswerRefusal> unusable_answer(std::string_view offer, std::string_view answer, std::string_view codec);

// "[abcd,efgh]": the values of the SDP's a=ice-ufrag lines, each line
// trimmed; "[]" without one.
std::string answer_ufrags(std::string_view sdp);

// --- errors one viewer causes ------------------------------------------------------

inline constexpr auto kErrorReportGap = std::chrono::seconds(1);

// A viewer's errors of one kind are reported at most once a second; those
// in between are counted, and the count goes with the next report.
class ErrorGate {
 public:
  struct Verdict {
    bool report = false;
    std::uint64_t suppressed = 0;  // since the previous report
  };
  Verdict admit(const std::string& viewer, std::string_view kind, TimePoint now);
  void forget(const std::string& viewer);

 private:
  struct Entry {
    TimePoint last{};
    std::uint64_t suppressed = 0;
  };
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

}  // namespace tavro::rtc::engine::viewers
