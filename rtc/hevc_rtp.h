// HEVC RTP payloads (RFC 7798): single NAL unit packets and fragmentation
// units. Aggregation packets are never produced. The RTP headers are the
// caller's.
#pragma once

#include <cstddef>
#include <vector>

#include "base/bytes.h"
#include "webrtc/rtp/packet.h"

namespace tavro::rtc::hevc_rtp {

struct HevcPayload {
  webrtc::rtp::Payload payload;
  bool marker = false;
};

// One Annex-B access unit in, its payloads in sending order out; each payload
// is at most max(max_payload, 16) bytes and references the unit's buffer.
// The marker is set on the last payload of the unit's last NAL unit only.
std::vector<HevcPayload> packetize_hevc(const base::Bytes& access_unit, std::size_t max_payload);

}  // namespace tavro::rtc::hevc_rtp
