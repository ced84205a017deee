// Answers to the STUN probe: the gate, armed with the probe's transaction
// ids, takes from the datagrams what answers them; the answers fold into a
// report; probe URLs are split into host and port.
#include "fuzz/fuzz.h"
#include "rtc/srflx/probe.h"

using namespace tavro;
using namespace tavro::rtc::srflx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  (void)probe::stun_host_port(in.text_piece(300));
  probe::ProbeGate gate;
  std::vector<std::pair<probe::TxId, base::IpAddr>> requests;
  std::size_t n = in.below(5);
  for (std::size_t i = 0; i < n; ++i) {
    probe::TxId id{};
    for (auto& b : id) b = in.byte();
    requests.emplace_back(id, *base::IpAddr::parse(i % 2 ? "198.51.100.7" : "203.0.113.9"));
  }
  gate.arm(requests);
  while (!in.empty()) {
    auto d = in.piece(600);
    (void)probe::decode_mapped(d);
    (void)gate.take_answer(d);
    (void)gate.complete();
  }
  auto settled = gate.settle_and_clear();
  FUZZ_CHECK(settled.slots.size() == requests.size());
  probe::ProbeReport report;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    report.entries.push_back(probe::ProbeEntry{std::nullopt, "stun", "timeout", requests[i].second});
  }
  report.queried = report.sent = static_cast<std::uint8_t>(requests.size());
  probe::fold_answers(report, settled.slots, settled.early, 5000);
  FUZZ_CHECK(report.answered <= report.sent);
  return 0;
}
