/*
 * Makes a small JPEG of a shared display or window. preview_jpeg first tries the capture library's
 * picture, which counts only while the newest RunningCapture is of the same source, and otherwise
 * takes a screenshot and scales it down; either way encode_preview compresses packed RGB.
 * RunningCapture and library_preview meet in one registry guarded by a mutex, so without a live
 * RunningCapture the library's picture is not used.
 */
#include "media/preview.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "media/platform/macos/sck_video.h"
#include "media/platform_backends.h"
#include "platform/displays.h"

namespace tavro::media::preview {

namespace displays = ::tavro::platform::displays;

namespace {

constexpr int kMaxSide = 480;
constexpr std::size_t kMaxBytes = 49'152;
constexpr std::size_t kMinBytes = 32;
constexpr int kQualities[] = {40, 28, 18, 10};

// The library captures running in this process, by the order they started.
// `generation` moves on every start and stop, so a preview read while the
// captures changed is not trusted.
struct Registry {
  std::mutex m;
  std::map<std::uint64_t, std::pair<std::uint32_t, std::uint64_t>> running;  // kind and target
  std::uint64_t next_id = 1;
  std::uint64_t generation = 0;

  // The target of the newest running capture and the generation it was read at.
  std::pair<std::optional<std::pair<std::uint32_t, std::uint64_t>>, std::uint64_t> newest() {
    std::lock_guard lk(m);
    if (running.empty()) return {std::nullopt, generation};
    // Ids only grow and the map is sorted by them, so the last entry is the capture started
    // latest.
    return {running.rbegin()->second, generation};
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

bool same_source(const std::pair<std::uint32_t, std::uint64_t>& running, const targets::CaptureTarget& t) {
  return running.first == t.tag() && running.second == t.library_target();
}

// The capture library's preview, when its running capture is of `target`.
std::optional<std::vector<std::uint8_t>> library_preview(const targets::CaptureTarget& target, int& w, int& h) {
  const auto* api = platform::macos::load_sck_video();
  if (!api || !api->preview_rgb) return std::nullopt;
  auto [before, generation] = registry().newest();
  if (!before || !same_source(*before, target)) return std::nullopt;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(kMaxSide) * kMaxSide * 3);
  std::uint32_t pw = 0, ph = 0;
  const std::int32_t n = api->preview_rgb(buf.data(), static_cast<std::int32_t>(buf.size()), &pw, &ph);
  // The byte count must match the reported size exactly, 388 800 for 480 x 270. The product is
  // taken in 64 bits because two 32-bit sides can overflow a 32-bit one.
  if (n <= 0 || pw <= 1 || ph <= 1 || static_cast<std::uint64_t>(pw) * ph * 3 != static_cast<std::uint64_t>(n)) {
    return std::nullopt;
  }
  // A start or stop since the first look means the picture may belong to another capture, so it is
  // dropped even if the same source is newest again.
  if (registry().newest().second != generation) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  w = static_cast<int>(pw);
  h = static_cast<int>(ph);
  return buf;
}

std::optional<std::vector<std::uint8_t>> screenshot(const targets::CaptureTarget& target, int& w, int& h) {
  ensure_display_backend();
  std::optional<displays::Image> image;
  if (target.is_window()) {
    image = displays::window_image(static_cast<std::uint32_t>(target.number), displays::kOptionIncludingWindow,
                                   displays::kImageBoundsIgnoreFraming | displays::kImageNominalResolution);
  } else if (target.is_display()) {
    image = displays::display_image(target.id);
  }
  // A target that is neither window nor display arrives here without an image. A side of 1 is
  // refused because preview_size can round it down to 0.
  if (!image || image->width < 2 || image->height < 2) return std::nullopt;
  const auto [pw, ph] = preview_size(image->width, image->height);
  const displays::Image scaled = displays::scale_image(*image, pw, ph);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(pw) * ph * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(pw) * ph; i < n; ++i) {
    std::memcpy(&rgb[i * 3], &scaled.rgba[i * 4], 3);
  }
  w = pw;
  h = ph;
  return rgb;
}

// The JFIF segment says version 1.02.
void mark_jfif_version(std::vector<std::uint8_t>& jpeg) {
  static constexpr std::uint8_t kApp0[] = {0xFF, 0xD8, 0xFF, 0xE0};
  // Bytes 4 and 5 hold the segment length, then come JFIF and its closing zero, then the major and
  // minor version at 11 and 12. Data laid out otherwise is left as it is.
  if (jpeg.size() > 13 && std::memcmp(jpeg.data(), kApp0, 4) == 0 && std::memcmp(&jpeg[6], "JFIF", 5) == 0) {
    jpeg[11] = 1;
    jpeg[12] = 2;
  }
}

}  // namespace

RunningCapture::RunningCapture(std::uint32_t kind, std::uint64_t target) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  id_ = r.next_id++;
  r.running.emplace(id_, std::make_pair(kind, target));
  // Changed under the same lock as the map, so newest() never pairs a new map with an old
  // generation.
  ++r.generation;
}

RunningCapture::~RunningCapture() {
  auto& r = registry();
  std::lock_guard lk(r.m);
  r.running.erase(id_);
  ++r.generation;
}

std::pair<int, int> preview_size(int width, int height) {
  int w = width, h = height;
  if (std::max(width, height) > kMaxSide) {
    if (width >= height) {
      w = kMaxSide;
      // 1920 x 1201 gives 1201 * 480 / 1920 = 300, while 1000 x 3 gives 1 and is raised to 2. The
      // product is 64-bit because a large side times 480 can overflow int.
      h = std::max(2, static_cast<int>(static_cast<std::int64_t>(height) * kMaxSide / width));
    } else {
      h = kMaxSide;
      w = std::max(2, static_cast<int>(static_cast<std::int64_t>(width) * kMaxSide / height));
    }
  }
  // Clearing the lowest bit rounds odd sides down, so 300 x 201 becomes 300 x 200.
  return {w & ~1, h & ~1};
}

std::optional<std::vector<std::uint8_t>> encode_preview(std::span<const std::uint8_t> rgb, int width, int height) {
  if (width < 1 || height < 1 || rgb.size() < static_cast<std::size_t>(width) * height * 3) return std::nullopt;
  tjhandle tj = tjInitCompress();
  if (!tj) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  for (int quality : kQualities) {
    // Starting from null makes TurboJPEG allocate the buffer, so each way out of the round has to
    // hand it to tjFree.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(tj, rgb.data(), width, width * 3, height, TJPF_RGB, &jpeg, &size, TJSAMP_420,
                               quality, TJFLAG_ACCURATEDCT);
    // An encoder error ends the search with no result; only a size outside the limits moves on to
    // the next quality.
    if (rc != 0) {
      tjFree(jpeg);
      break;
    }
    if (size >= kMinBytes && size <= kMaxBytes) {
      out.emplace(jpeg, jpeg + size);
      tjFree(jpeg);
      mark_jfif_version(*out);
      break;
    }
    tjFree(jpeg);
  }
  tjDestroy(tj);
  return out;
}

std::optional<std::vector<std::uint8_t>> preview_jpeg(const targets::CaptureTarget& target) {
  int w = 0, h = 0;
  auto rgb = library_preview(target, w, h);
  if (!rgb) rgb = screenshot(target, w, h);
  if (!rgb) return std::nullopt;
  return encode_preview(*rgb, w, h);
}

}  // namespace tavro::media::preview
