// SRTP and SRTCP from the peer. Mode 0: arbitrary bytes to unprotect (what
// anyone can send before authentication stops it). Mode 1: arbitrary plain
// packets protected with the peer's keys, so they pass authentication and
// reach the header handling behind it.
#include <vector>

#include "fuzz/fuzz.h"
#include "webrtc/srtp/session.h"

using namespace tavro;
using namespace tavro::webrtc;

namespace {

srtp::KeyingMaterial keys(srtp::Profile p, std::uint8_t seed) {
  auto info = srtp::profile_info(p);
  srtp::KeyingMaterial k;
  for (std::size_t i = 0; i < info.key_len; ++i) k.key.push_back(std::uint8_t(seed + i));
  for (std::size_t i = 0; i < info.salt_len; ++i) k.salt.push_back(std::uint8_t(seed * 3 + i));
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  static constexpr srtp::Profile kProfiles[] = {srtp::Profile::Aes128CmHmacSha1_80, srtp::Profile::Aes128CmHmacSha1_32,
                                                srtp::Profile::AeadAes128Gcm, srtp::Profile::AeadAes256Gcm};
  // Creating a session costs milliseconds (libsrtp's crypto back end loads
  // its library for every cipher), so the sessions live for the whole run;
  // what one input leaves in the replay window only makes a later input's
  // repeated packet a replay.
  struct Pair {
    srtp::Session ours, theirs;
  };
  static std::vector<Pair> sessions = [] {
    std::vector<Pair> v;
    for (auto p : kProfiles)
      v.push_back({*srtp::Session::create(p, keys(p, 1), keys(p, 2)), *srtp::Session::create(p, keys(p, 2), keys(p, 1))});
    return v;
  }();
  std::uint8_t how = in.byte();
  auto& ours = sessions[how % 4].ours;
  auto& theirs = sessions[how % 4].theirs;
  bool forged = how & 4;
  std::vector<std::uint8_t> buf;
  while (!in.empty()) {
    bool rtcp = in.flag();
    auto packet = in.piece(1500);
    buf.assign(packet.begin(), packet.end());
    std::size_t len = buf.size();
    buf.resize(len + srtp::Session::kMaxTrailer);
    if (!forged) {
      auto n = rtcp ? theirs.protect_rtcp(buf, len) : theirs.protect_rtp(buf, len);
      if (!n) continue;
      len = *n;
    }
    buf.resize(len);  // the receive path has no room past the datagram
    auto plain = rtcp ? ours.unprotect_rtcp(buf, len) : ours.unprotect_rtp(buf, len);
    if (plain && !forged) {
      FUZZ_CHECK(*plain == packet.size());
      FUZZ_CHECK(std::equal(packet.begin(), packet.end(), buf.begin()));
    }
  }
  return 0;
}
