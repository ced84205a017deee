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
  std::uint8_t how = in.byte();
  auto profile = kProfiles[how % 4];
  auto ours = srtp::Session::create(profile, keys(profile, 1), keys(profile, 2));
  auto theirs = srtp::Session::create(profile, keys(profile, 2), keys(profile, 1));
  FUZZ_CHECK(ours && theirs);
  bool forged = how & 4;
  std::vector<std::uint8_t> buf;
  while (!in.empty()) {
    bool rtcp = in.flag();
    auto packet = in.piece(1500);
    buf.assign(packet.begin(), packet.end());
    std::size_t len = buf.size();
    buf.resize(len + srtp::Session::kMaxTrailer);
    if (!forged) {
      auto n = rtcp ? theirs->protect_rtcp(buf, len) : theirs->protect_rtp(buf, len);
      if (!n) continue;
      len = *n;
    }
    buf.resize(len);  // the receive path has no room past the datagram
    auto plain = rtcp ? ours->unprotect_rtcp(buf, len) : ours->unprotect_rtp(buf, len);
    if (plain && !forged) {
      FUZZ_CHECK(*plain == packet.size());
      FUZZ_CHECK(std::equal(packet.begin(), packet.end(), buf.begin()));
    }
  }
  return 0;
}
