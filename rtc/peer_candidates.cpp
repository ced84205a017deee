// Candidates in SDP, the viewer's trickled candidates, and remote port
// prediction.
#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "rtc/peer.h"
#include "rtc/srflx/classify.h"
#include "webrtc/pc/peer_connection.h"

namespace tavro::rtc::peer {
namespace {

// The result is a view into the argument, so it stays valid just as long as the caller's text
// does.
std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Where the line beginning "m=" at or after `from` starts, or npos.
std::size_t next_m_line(std::string_view sdp, std::size_t from) {
  // A media line that opens the text has no newline before it, so the search below would miss it.
  if (from == 0 && sdp.starts_with("m=")) return 0;
  // Starting one character early lets the newline just before `from` take part, so an "m=" exactly
  // at `from` is found. With from = start + 1, the search begins at the "m" of the current section
  // and so passes on to the next one.
  std::size_t p = sdp.find("\nm=", from == 0 ? 0 : from - 1);
  return p == std::string_view::npos ? p : p + 1;
}

// Priority of the first prediction in a batch; each further one is a step lower, so the sixth gets
// 1694489850.
constexpr std::uint32_t kPredictedPriority = 1694489855;
constexpr std::size_t kMaxPredictions = 6;

}  // namespace

// Puts one candidate line at the end of the first media section, or at the end of the text when
// there is no media section. An empty candidate, or one whose text already occurs anywhere in the
// SDP, leaves it unchanged, so embedding the same candidate twice has no further effect.
std::string embed_ice_candidate(std::string_view sdp, std::string_view candidate) {
  std::string_view cand = trim_ws(candidate);
  if (cand.empty() || sdp.find(cand) != std::string_view::npos) return std::string(sdp);
  std::string line;
  if (cand.starts_with("a=")) line = cand;
  else if (cand.starts_with("candidate:")) line = fmt::format("a={}", cand);
  else line = fmt::format("a=candidate:{}", cand);
  // The new line takes the line ending the SDP already uses, and a bare newline if there is no
  // CRLF in it.
  std::string_view br = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  std::size_t start = next_m_line(sdp, 0);
  if (start == std::string_view::npos) {
    std::string out(sdp);
    if (out.empty() || out.back() != '\n') out += br;
    out += line;
    out += br;
    return out;
  }
  std::size_t end = next_m_line(sdp, start + 1);
  if (end == std::string_view::npos) end = sdp.size();
  // The search stays inside the first section; a marker in a later section must not move the
  // insertion point there. The candidate has to precede the marker, which declares the list
  // complete.
  std::size_t at = sdp.substr(start, end - start).find("a=end-of-candidates");
  std::size_t ins = at == std::string_view::npos ? end : start + at;

  std::string out(sdp.substr(0, ins));
  // Text cut off without a final newline gets one first, or the candidate would run on from the
  // last line.
  if (ins == 0 || sdp[ins - 1] != '\n') out += br;
  out += line;
  out += br;
  out += sdp.substr(ins);
  return out;
}

// Accepts UDP server-reflexive candidates with an IPv4 address and a port from 1024 up, and gives
// nullopt for the rest. Once the prefix is removed the foundation is field 0, which puts the
// transport at 2, the address at 4, the port at 5 and the type at 7.
std::optional<Observation> parse_srflx_ipv4_port(std::string_view candidate) {
  std::string_view s = trim_ws(candidate);
  if (s.starts_with("a=candidate:")) s.remove_prefix(12);
  else if (s.starts_with("candidate:")) s.remove_prefix(10);
  else return std::nullopt;
  auto f = base::split_blanks(s);
  if (f.size() < 8) return std::nullopt;
  if (!base::ascii_iequals(f[2], "udp") || !base::ascii_iequals(f[6], "typ") || !base::ascii_iequals(f[7], "srflx"))
    return std::nullopt;
  auto ip = base::IpAddr::parse(f[4]);
  std::uint16_t port = 0;
  if (!ip || !ip->is_v4() || !base::parse_decimal(f[5], port) || port < 1024) return std::nullopt;
  return Observation{*ip, port};
}

// Guesses further ports for each observed address and returns them as ready candidates. The
// guesses are also appended to `observations`, so a later call neither repeats them nor starts
// again from the old ports.
std::vector<CandidateInit> predict_remote_srflx(std::vector<Observation>& observations) {
  // The addresses are copied out first because the list they come from grows inside the loop
  // below.
  std::vector<base::IpAddr> addrs;
  for (auto& [ip, port] : observations)
    if (std::find(addrs.begin(), addrs.end(), ip) == addrs.end()) addrs.push_back(ip);
  std::vector<CandidateInit> out;
  for (const auto& ip : addrs) {
    std::vector<std::uint16_t> ports;
    for (auto& [a, p] : observations)
      if (a == ip) ports.push_back(p);
    for (std::uint16_t g : srflx::classify::port_guesses(std::move(ports))) {
      // The limit of six covers the whole call, not each address, so an early address can use it
      // up. Both limits are checked before each guess, so the observation list does not pass its
      // cap here.
      if (out.size() >= kMaxPredictions || observations.size() >= kMaxRemoteSrflx) return out;
      Observation o{ip, g};
      if (g < 1024 || std::find(observations.begin(), observations.end(), o) != observations.end()) continue;
      observations.push_back(o);
      // The size is read before the push, so the offsets run 0, 1, 2 and no two predictions of a
      // call share a priority.
      auto priority = kPredictedPriority - static_cast<std::uint32_t>(out.size());
      out.push_back(CandidateInit{fmt::format("candidate:predsrflx{} 1 udp {} {} {} typ srflx raddr 0.0.0.0 rport 9", g,
                                              priority, ip, g),
                                  "0", 0, std::nullopt});
    }
  }
  return out;
}

// Copies the SDP line by line, newline included, and leaves out candidate lines once the budget is
// spent. Other lines pass through untouched, even after a refusal.
std::string limit_sdp_candidates(std::string_view sdp, CandidateBudget& budget) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    const std::size_t nl = sdp.find('\n');
    const std::string_view line = sdp.substr(0, nl == std::string_view::npos ? sdp.size() : nl + 1);
    sdp.remove_prefix(line.size());
    if (line.starts_with("a=candidate:") && !budget.take()) continue;
    out.append(line);
  }
  return out;
}

// Until the remote description is set, a candidate is held and its observation recorded, but
// neither the budget nor the connection is touched; flush_ice does both later. Afterwards it is
// charged, recorded and added at once.
boost::asio::awaitable<base::Result<RemoteAdd>> Peer::add_remote_candidate(CandidateInit c) {
  c = with_defaults(std::move(c));
  if (!remote_set.get()) {
    if (auto o = parse_srflx_ipv4_port(c.candidate)) record_remote_srflx(o->first, o->second);
    pending_remote.with([&](auto& v) {
      while (v.size() >= kMaxPendingRemote) v.erase(v.begin());
      v.push_back(std::move(c));
    });
    co_return RemoteAdd::Held;
  }
  // Charged before recording, so a dropped candidate adds no observation to predict from.
  if (!remote_budget.take()) co_return RemoteAdd::Dropped;
  bool fresh = false;
  if (auto o = parse_srflx_ipv4_port(c.candidate)) fresh = record_remote_srflx(o->first, o->second);
  if (auto r = pc->add_ice_candidate(c); !r) co_return std::unexpected(std::move(r.error()));
  // Only a newly recorded observation can change the guesses, so a repeated address and port skips
  // the prediction.
  if (fresh) co_await add_predicted_srflx();
  co_return RemoteAdd::Added;
}

// Hands the held candidates to the connection once the remote description is set. A refused
// candidate does not stop the others; the first error is kept for the log along with the count.
boost::asio::awaitable<void> Peer::flush_ice() {
  // From here on add_remote_candidate stops holding candidates and passes them straight to the
  // connection.
  remote_set.set();
  auto taken = pending_remote.with([](auto& v) { return std::exchange(v, {}); });
  std::size_t failed = 0;
  std::optional<base::Error> first;
  for (const auto& c : taken) {
    if (!remote_budget.take()) continue;  // each one over the budget is counted
    if (auto r = pc->add_ice_candidate(c); !r) {
      if (!first) first = std::move(r.error());
      ++failed;
    }
  }
  // One line for the lot: a viewer's pending list holds up to 200 of them.
  if (first) TLOG_WARN(kLog, "flush ice: {} ({} refused)", base::escape_controls(first->chain()), failed);
  // The held candidates had their observations recorded on arrival, so one prediction at the end
  // covers them all.
  co_await add_predicted_srflx();
}

// Predictions draw on the same budget as the viewer's own candidates. They are guesses, so a
// refusal by the connection is ignored.
boost::asio::awaitable<void> Peer::add_predicted_srflx() {
  auto predicted = remote_srflx.with([](auto& v) { return predict_remote_srflx(v); });
  for (const auto& c : predicted) {
    if (!remote_budget.take()) continue;  // each one over the budget is counted
    (void)pc->add_ice_candidate(c);
  }
  co_return;
}

}  // namespace tavro::rtc::peer
