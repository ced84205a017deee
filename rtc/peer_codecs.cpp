// The host's codec table and the video codec a viewer's answer selected.
#include <array>

#include "base/text.h"
#include "rtc/peer.h"

namespace tavro::rtc::peer {
namespace {

using webrtc::media::MediaKind;
using webrtc::media::RtcpFeedback;
using webrtc::media::RtpCodecParameters;

std::vector<RtcpFeedback> video_feedback() { return {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}; }

// The position in the table fixes the payload type: entry 0 is registered as 102, entry 3 as 105.
// The second table changes which profile leads, not the numbers in use.
constexpr std::array<const char*, 4> kProfiles = {"42e01f", "42001f", "4d001f", "64001f"};
constexpr std::array<const char*, 4> kProfilesMainFirst = {"4d001f", "64001f", "42e01f", "42001f"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// Registers Opus and then the entries of one video codec. The first failure is returned at once,
// and whatever was registered before it stays in the engine.
base::Result<void> register_codecs(webrtc::media::MediaEngine& engine, media::probe::VideoCodec codec,
                                   bool main_first) {
  using media::probe::VideoCodec;
  if (auto r = engine.register_codec(RtpCodecParameters{{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111},
                                     MediaKind::Audio);
      !r)
    return r;
  switch (codec) {
    case VideoCodec::Hevc:
      return engine.register_codec(RtpCodecParameters{{"video/H265", 90000, 0, "profile-id=1", video_feedback()}, 126},
                                   MediaKind::Video);
    case VideoCodec::Av1:
      return engine.register_codec(RtpCodecParameters{{"video/AV1", 90000, 0, "profile-id=0", video_feedback()}, 41},
                                   MediaKind::Video);
    // H.264 is the one codec with several entries, so it leaves the switch for the loop below
    // while the others return directly.
    case VideoCodec::H264: break;
  }
  const auto& profiles = main_first ? kProfilesMainFirst : kProfiles;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    std::string fmtp = std::string("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=") + profiles[i];
    // Gives 102 to 105 for the four profiles, clear of 111 for Opus.
    auto pt = static_cast<std::uint8_t>(102 + i);
    if (auto r = engine.register_codec(RtpCodecParameters{{"video/H264", 90000, 0, fmtp, video_feedback()}, pt},
                                       MediaKind::Video);
        !r)
      return r;
  }
  return {};
}

// Returns the first codec in the order of the payload types on the video media line, not in the
// order of the rtpmap lines. For "m=video 9 UDP 41 126" the answer is AV1 even if 126 is mapped
// first. Payload types with an unknown codec, such as rtx, are passed over; nullopt means that
// none was recognised.
std::optional<media::probe::VideoCodec> Peer::parse_selected_video_codec(std::string_view sdp) {
  using media::probe::VideoCodec;
  std::vector<std::string_view> pts;
  // The pairs hold views into the caller's SDP, so nothing is copied while parsing.
  std::vector<std::pair<std::string_view, VideoCodec>> found;
  bool in_video = false;
  while (!sdp.empty()) {
    std::size_t nl = sdp.find('\n');
    std::string_view line = trim(sdp.substr(0, nl));
    sdp = nl == std::string_view::npos ? std::string_view{} : sdp.substr(nl + 1);
    if (line.starts_with("m=")) {
      // Each media line switches the flag, which keeps an rtpmap in an audio section from counting
      // as video.
      in_video = line.starts_with("m=video");
      if (in_video) {
        auto fields = base::split_blanks(line);
        // The first three fields are the media name, port and protocol; payload types start at the
        // fourth. A shorter line leaves the list empty and so selects nothing.
        pts.assign(fields.size() > 3 ? fields.begin() + 3 : fields.end(), fields.end());
      }
      continue;
    }
    if (!in_video || !line.starts_with("a=rtpmap:")) continue;
    auto pieces = base::split_blanks(line.substr(9));
    if (pieces.size() < 2) continue;
    // Cuts "H264/90000" down to "H264"; a name without a slash is taken whole.
    std::string_view name = pieces[1].substr(0, pieces[1].find('/'));
    if (base::ascii_iequals(name, "H264")) found.emplace_back(pieces[0], VideoCodec::H264);
    else if (base::ascii_iequals(name, "H265") || base::ascii_iequals(name, "HEVC")) found.emplace_back(pieces[0], VideoCodec::Hevc);
    else if (base::ascii_iequals(name, "AV1")) found.emplace_back(pieces[0], VideoCodec::Av1);
  }
  // Matching waits until all lines are read, because the preference order comes from the media
  // line and the names from lines after it.
  for (auto pt : pts)
    for (auto& [p, c] : found)
      if (p == pt) return c;
  return std::nullopt;
}

}  // namespace tavro::rtc::peer
