// The presence picture: a small JPEG of what the host shares, uploaded to
// the signalling server's HTTPS origin with the live's resume token. The
// server then serves it at "{origin}/p/{room}.jpg?v={version}".
//
// Both calls block; the windows run them on a background thread.
//
//   if (auto jpeg = preview::grab_jpeg(target))
//     auto [ok, version] = preview::upload(origin, room, token, std::move(*jpeg));
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "media/targets.h"

namespace tavro::preview {

std::optional<std::vector<uint8_t>> grab_jpeg(const media::targets::CaptureTarget& target);

struct UploadResult {
  bool ok = false;
  // Unix seconds when the upload began (1 before the epoch): the "v" of the
  // picture's URL.
  uint64_t version = 1;
};

// PUT {origin}/rooms/{room}/preview with "authorization: Bearer {token}".
// Only over https, and never following a redirect, so the token goes to the
// origin and nowhere else; it is never logged. A stop request cuts it short.
UploadResult upload(std::string origin, std::string room, std::string token, std::vector<uint8_t> jpeg,
                    std::stop_token stop = {});

}  // namespace tavro::preview
