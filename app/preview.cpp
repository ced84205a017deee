/*
 * Grabs a JPEG of the capture target and uploads it in one PUT request. grab_jpeg delegates to the
 * media code; upload fills an http::Request, lets http::perform block on it and reduces the
 * outcome to ok plus a version. Failures are logged, not thrown or retried.
 */
#include "app/preview.h"

#include <chrono>

#include "app/http.h"
#include "base/log.h"
#include "media/preview.h"

namespace tavro::preview {

namespace {
constexpr const char* kLog = "tavro::preview";
}  // namespace

std::optional<std::vector<uint8_t>> grab_jpeg(const media::targets::CaptureTarget& target) {
  return media::preview::preview_jpeg(target);
}

UploadResult upload(std::string origin, std::string room, std::string token, std::vector<uint8_t> jpeg,
                    std::stop_token stop) {
  UploadResult result;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock before 1970 gives a negative count, which the cast would turn into a huge number.
  // Failed uploads carry this version too.
  result.version = now > 0 ? static_cast<uint64_t>(now) : 1;

  http::Request request;
  request.method = "PUT";
  request.url = origin + "/rooms/" + room + "/preview";
  request.headers = {"authorization: Bearer " + token, "content-type: image/jpeg"};
  request.body.assign(jpeg.begin(), jpeg.end());
  request.timeout = std::chrono::seconds(8);
  request.protocols = "https";
  request.follow_redirects = false;
  request.stop = std::move(stop);
  auto response = http::perform(request);
  if (!response) {
    TLOG_INFO(kLog, "discord preview upload: {}", response.error().text);
    return result;
  }
  // perform already turns 400 and above into failures; an unfollowed redirect such as 302 gets
  // past it and ends as not ok.
  if (response->status == 200 || response->status == 204) {
    result.ok = true;
    return result;
  }
  TLOG_INFO(kLog, "discord preview upload {}", response->status);
  return result;
}

}  // namespace tavro::preview
