/*
 * Turns option labels into numbers and narrows the lists to what a display can show. Frame-rate
 * labels all go through read_u32, and an unreadable one counts as 30. Bit rates start as pixels
 * times frame rate times a quality factor, then are held above a floor and kept apart from the
 * neighbouring qualities. No state is kept; the one outside input is the TAVRO_CODEC variable,
 * read again on each default_encoder call.
 */
#include "app/ui/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.h"

namespace tavro::ui {
namespace {

struct NamedSize {
  std::string_view label;
  Size size;
};
// resolution_options takes entries 1 to 3 by position, so the first four must keep their order.
constexpr NamedSize kSizes[] = {
    {"480p", {854, 480}},       {"720p", {1280, 720}},      {"1080p", {1920, 1080}},    {"1440p", {2560, 1440}},
    {"4K", {3840, 2160}},       {"854x480", {854, 480}},    {"1280x720", {1280, 720}},  {"2560x1440", {2560, 1440}},
    {"3840x2160", {3840, 2160}},
};

std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  // from_chars accepts no leading plus, hence the strip above, and reports overflow through ec.
  // The end check rejects trailing text: "6 0" stops after the 6 and is unreadable.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Nearest unsigned 32-bit integer, halves away from zero, negatives to 0.
std::uint32_t to_u32(float v) {
  // Written as a negation so that NaN also gives 0.
  if (!(v > 0.0f)) return 0;
  float r = std::round(v);
  // As a float this constant is 4294967296; casting a value that large would be undefined
  // behaviour.
  if (r >= 4294967295.0f) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

std::vector<std::string> resolution_options(std::uint32_t width, std::uint32_t height) {
  std::vector<std::string> out{"480p"};
  for (const auto& s : {kSizes[1], kSizes[2], kSizes[3]}) {
    if (width + 8 >= s.size.width && height + 8 >= s.size.height) out.emplace_back(s.label);
  }
  return out;
}

std::vector<std::string> fps_options(std::uint32_t refresh) {
  std::uint32_t top = std::max<std::uint32_t>(refresh, 30);
  std::vector<std::string> out{"30"};
  if (60 <= top) out.emplace_back("60");
  if (120 <= top) out.emplace_back("120");
  return out;
}

std::string pick_fps(std::string_view label, std::uint32_t refresh) {
  std::uint32_t v = read_u32(label).value_or(30);
  std::string best = "30";
  bool found = false;
  // The rates ascend, so the last match is the largest: "120" at 60 Hz gives "60".
  for (const auto& l : fps_options(refresh)) {
    if (fps_of(l) <= v) {
      best = l;
      found = true;
    }
  }
  return found ? best : "30";
}

std::string default_encoder_for(std::optional<std::string_view> env_value, bool gpu_plus_offered) {
  std::string fallback = gpu_plus_offered ? "GPU+" : "GPU";
  if (!env_value) return fallback;
  std::string v = base::ascii_lower(base::trim_blanks(*env_value));
  if (v == "cpu" || v == "x264") return "CPU";
  if (v == "av1" || v == "gpu+" || v == "gpuplus") return gpu_plus_offered ? "GPU+" : "GPU";
  if (v == "avc" || v == "gpu" || v == "h264") return "GPU";
  return fallback;
}

std::string default_encoder(bool gpu_plus_offered) {
  const char* env = std::getenv("TAVRO_CODEC");
  // A string_view must not be built from a null pointer, so an unset variable becomes nullopt.
  return default_encoder_for(env ? std::optional<std::string_view>(env) : std::nullopt, gpu_plus_offered);
}

std::vector<std::string> encoder_labels(bool gpu_plus_offered) {
  if (gpu_plus_offered) return {"CPU", "GPU", "GPU+"};
  return {"CPU", "GPU"};
}

Size resolution_of(std::string_view label) {
  for (const auto& s : kSizes)
    if (s.label == label) return s.size;
  return {1920, 1080};
}

std::uint32_t fps_of(std::string_view label) { return read_u32(label).value_or(30); }

std::string quality_word(std::optional<std::string_view> label) {
  if (label && (*label == "alto" || *label == "baixo")) return std::string(*label);
  return "médio";
}

std::uint32_t bitrate_kbps(Size size, std::uint32_t fps, std::string_view quality) {
  const std::uint32_t pixels = size.width * size.height;  // 32-bit on purpose
  // A label of "0" parses as 0, so the rate is raised to 1 here.
  const float rate = static_cast<float>(pixels) * static_cast<float>(std::max<std::uint32_t>(fps, 1));
  auto t = [&](float factor) { return to_u32(rate * factor / 1000.0f); };
  auto clamp = [](std::uint32_t v, std::uint32_t floor) { return std::min(std::max(v, floor), 50000u); };

  float factor = 0.12f;
  std::uint32_t floor = 4000;
  if (quality == "alto") factor = 0.22f, floor = 6000;
  else if (quality == "baixo") factor = 0.07f, floor = 2500;

  // All three levels are computed whatever the quality, because the spacing below compares them.
  // For 1920x1080 at 60, base for "médio" is 14930, low 8709 and high 27372.
  const std::uint32_t base = clamp(t(factor), floor);
  const std::uint32_t low = clamp(t(0.07f), 2500);
  const std::uint32_t high = clamp(t(0.22f), 6000);

  std::uint32_t result;
  if (quality == "baixo") {
    // high is at least 6000, so this subtraction cannot wrap.
    result = std::min(base, high - 3000);
  } else if (quality == "alto") {
    result = std::min(std::max(base, low + 3000), 50000u);
  } else if (base < low + 1500) {
    result = low + 1500;
  } else {
    // Stays 1500 below high unless that would come within 1500 of low. With the numbers above,
    // 14930 lies under 25872 and is kept, then cut to 14900.
    result = std::min(base, std::max(low + 1500, high - 1500));
  }
  return result - result % 100;
}

// Clears the index first, so an absent label leaves no stale choice; the first of equal labels
// wins.
void Select::select_label(std::string_view label) {
  index.reset();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == label) {
      index = i;
      return;
    }
  }
}

}  // namespace tavro::ui
