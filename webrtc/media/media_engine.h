// The media engine: the codecs, RTCP feedback and RTP header extensions a
// peer connection offers and accepts, and the rules that match them against
// the other side's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webrtc/interceptor/interceptor.h"

namespace tavro::webrtc::media {

using base::Error;
using base::Result;
using interceptor::RtcpFeedback;

enum class MediaKind { Audio, Video };
std::string_view to_string(MediaKind k);  // "audio", "video"

struct RtpCodecCapability {
  std::string mime_type;  // "video/H264", "audio/opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
  bool operator==(const RtpCodecCapability&) const = default;
};

struct RtpCodecParameters {
  RtpCodecCapability capability;
  std::uint8_t payload_type = 0;
  bool operator==(const RtpCodecParameters&) const = default;
};

struct RtpHeaderExtensionCapability {
  std::string uri;
};

struct RtpHeaderExtensionParameters {
  std::string uri;
  std::uint8_t id = 0;
  bool operator==(const RtpHeaderExtensionParameters&) const = default;
};

enum class CodecMatch { None, Partial, Exact };

// How well `offered` serves `wanted`: Partial when MIME type, clock rate and
// channels agree, Exact when the format parameters agree too (for H.264:
// same packetization-mode and same profile in profile-level-id, the level
// aside; for others: every parameter both name has the same value).
CodecMatch match_codec(const RtpCodecCapability& wanted, const RtpCodecCapability& offered);

// The best of `codecs` for `wanted`: the first exact match, else the first
// partial one.
const RtpCodecParameters* find_codec(const RtpCodecCapability& wanted, const std::vector<RtpCodecParameters>& codecs);

class MediaEngine {
 public:
  // Fails for a MIME type of the other kind, no clock rate, a payload type
  // above 127 or one that RTCP packet types collide with (72..76 when RTP
  // and RTCP share a port), or a payload type already taken by another codec.
  // Registering the same codec twice is harmless.
  Result<void> register_codec(RtpCodecParameters codec, MediaKind kind);
  // Adds a feedback entry to every codec of the kind, registered or to be
  // registered (entries already present are not repeated).
  void register_feedback(RtcpFeedback feedback, MediaKind kind);
  // Gives the extension an id (1..14, shared across kinds by URI).
  Result<void> register_header_extension(RtpHeaderExtensionCapability ext, MediaKind kind);

  const std::vector<RtpCodecParameters>& codecs(MediaKind kind) const {
    return kind == MediaKind::Audio ? audio_ : video_;
  }
  std::vector<RtpHeaderExtensionParameters> header_extensions(MediaKind kind) const;

  // The codecs of a remote media section that this engine supports, in the
  // remote's order and with the remote's payload types; the feedback kept is
  // what both sides list.
  std::vector<RtpCodecParameters> negotiate_codecs(MediaKind kind, const std::vector<RtpCodecParameters>& remote) const;
  // The remote's extensions that this engine registered for the kind, with
  // the remote's ids.
  std::vector<RtpHeaderExtensionParameters> negotiate_header_extensions(
      MediaKind kind, const std::vector<RtpHeaderExtensionParameters>& remote) const;

 private:
  struct Extension {
    std::string uri;
    std::uint8_t id;
    bool audio = false, video = false;
  };
  std::vector<RtpCodecParameters> audio_, video_;
  std::vector<RtcpFeedback> audio_feedback_, video_feedback_;
  std::vector<Extension> extensions_;
};

}  // namespace tavro::webrtc::media
