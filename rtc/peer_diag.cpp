// ICE diagnostics and the ICE server list handed to the stack.
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/select.h"
#include "base/text.h"
#include "base/watch.h"
#include "rtc/peer.h"
#include "webrtc/pc/peer_connection.h"

namespace tavro::rtc::peer {
namespace {

namespace asio = boost::asio;
using webrtc::ice::CandidateType;

// Bounds how long a caller waits for the statistics, not how long reading them may take.
constexpr auto kSnapshotLimit = std::chrono::seconds(2);

// The colon is part of the comparison, so "stuns:" does not match, while upper case does.
bool is_stun_url(std::string_view url) { return url.size() >= 5 && base::ascii_iequals(url.substr(0, 5), "stun:"); }

}  // namespace

// The enum values index the array, so they must lie between 0 and 3, and the letters h, s, p, r
// must keep the enum's order.
std::string count_kinds(const std::vector<CandidateType>& kinds) {
  std::array<int, 4> n{};
  for (auto k : kinds) ++n[static_cast<std::size_t>(k)];
  return fmt::format("h{}s{}p{}r{}", n[0], n[1], n[2], n[3]);
}

// Builds the one-line summary, and a flag saying whether the shown pair has a known non-host
// candidate on either side. All entries are read before the pair is described, since a pair names
// its candidates by id and may come ahead of them in the report.
std::pair<std::string, bool> snapshot_line(const webrtc::pc::StatsReport& report) {
  using namespace webrtc::pc;
  std::map<std::string, CandidateType> local, remote;
  std::uint32_t pairs = 0;
  std::uint64_t out = 0, ok = 0, in = 0, video_packets = 0, video_bytes = 0;
  const CandidatePairStats* nominated = nullptr;
  const CandidatePairStats* busiest = nullptr;
  for (const auto& e : report.entries) {
    if (auto* c = std::get_if<CandidateStats>(&e)) {
      (c->local ? local : remote)[c->id] = c->type;
    } else if (auto* p = std::get_if<CandidatePairStats>(&e)) {
      ++pairs;
      out += p->requests_sent;
      ok += p->responses_received;
      in += p->requests_received;
      // These pointers refer into the report, which has to outlive the rest of the function.
      if (p->nominated) nominated = p;
      // The strict comparison keeps the earlier pair when two have sent equally many packets.
      if (!busiest || p->packets_sent > busiest->packets_sent) busiest = p;
    } else if (auto* s = std::get_if<RtpStreamStats>(&e)) {
      if (s->kind == "video") {
        video_packets = s->packets;
        video_bytes = s->bytes;
      }
    }
  }
  auto values = [](const auto& m) {
    std::vector<CandidateType> v;
    for (auto& [id, t] : m) v.push_back(t);
    return v;
  };
  // A nominated pair is shown even when another has sent more, for instance 50 packets against
  // 900.
  const CandidatePairStats* shown = nominated ? nominated : busiest;
  std::string pair_text = "pair=none";
  bool non_host = false;
  if (shown) {
    // A pair may name an id the report has no candidate for; its type then prints as
    // "unspecified".
    auto type_of = [](const auto& m, const std::string& id) -> std::optional<CandidateType> {
      auto it = m.find(id);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
    auto lt = type_of(local, shown->local_candidate_id);
    auto rt = type_of(remote, shown->remote_candidate_id);
    auto name = [](std::optional<CandidateType> t) {
      return t ? webrtc::ice::to_string(*t) : std::string_view("unspecified");
    };
    // An unknown type does not count as non-host, so the flag is raised only on evidence.
    auto relayed = [](std::optional<CandidateType> t) { return t && *t != CandidateType::Host; };
    non_host = relayed(lt) || relayed(rt);
    pair_text = fmt::format("{}{} {}/{} ice_pkts={} ice_b={}", base::ascii_lower(shown->state),
                            shown->nominated ? "+nom" : "", name(lt), name(rt), shown->packets_sent,
                            shown->bytes_sent);
  }
  return {fmt::format("local={} remote={} {} pairs={} chk=out{}/ok{}/in{} video={}p/{}b", count_kinds(values(local)),
                      count_kinds(values(remote)), pair_text, pairs, out, ok, in, video_packets, video_bytes),
          non_host};
}

asio::awaitable<std::pair<std::string, bool>> ice_snapshot(std::shared_ptr<webrtc::pc::PeerConnection> pc) {
  // The statistics are read on the connection's own executor and come back
  // through a slot: a busy connection costs the caller at most the limit,
  // and the read, once started, ends on its own.
  struct Slot {
    std::mutex mu;
    std::optional<webrtc::pc::StatsReport> report;
    base::Notify ready;
  };
  // Shared ownership lets the posted read finish and store its report after a caller that timed
  // out has gone.
  auto slot = std::make_shared<Slot>();
  asio::post(pc->executor(), [pc, slot] {
    auto report = pc->get_stats();
    {
      std::lock_guard lock(slot->mu);
      slot->report = std::move(report);
    }
    // The notice follows the store, so a caller woken by it finds the report filled in.
    slot->ready.notify_one();
  });
  auto r = co_await base::select(0, slot->ready, base::Deadline(std::chrono::steady_clock::now() + kSnapshotLimit));
  // Index 1 is the deadline, the second of the two things waited for. The flag is false here
  // because nothing is known about the pair.
  if (r.index() == 1) co_return std::pair<std::string, bool>{"snapshot_timeout", false};
  std::lock_guard lock(slot->mu);
  co_return snapshot_line(*slot->report);
}

// The flag is only ever raised here: a later snapshot showing a host pair, or a timeout, leaves it
// set.
asio::awaitable<std::string> Peer::ice_snapshot() {
  // The qualified name reaches the free function; unqualified, it would find this member.
  auto [line, non_host] = co_await peer::ice_snapshot(pc);
  if (non_host) non_host_pair = true;
  co_return line;
}

// Counts URLs by the same test webrtc_ice_servers applies, so "dropped" is the number that
// function leaves out.
std::string ice_url_diag(const core::ice::IceServers& servers) {
  std::size_t stun = 0, dropped = 0;
  for (const auto& s : servers.ice_servers)
    for (const auto& u : s.urls) ++(is_stun_url(u) ? stun : dropped);
  return fmt::format("stun={} dropped={}", stun, dropped);
}

std::vector<webrtc::pc::IceServer> webrtc_ice_servers(const core::ice::IceServers& servers) {
  std::vector<webrtc::pc::IceServer> out;
  for (const auto& s : servers.ice_servers) {
    webrtc::pc::IceServer e;
    for (const auto& u : s.urls)
      if (is_stun_url(u)) e.urls.push_back(u);
    // A server left without any STUN URL is skipped entirely, credentials included.
    if (e.urls.empty()) continue;
    e.username = s.username.value_or("");
    e.credential = s.credential.value_or("");
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tavro::rtc::peer
