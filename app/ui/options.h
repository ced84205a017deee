// The host's stream options: their labels, which are offered for the main
// display, and how labels become the numbers the engine is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::ui {

inline const std::vector<std::string> kResolutionLabels = {"480p", "720p", "1080p", "1440p"};
inline const std::vector<std::string> kFpsLabels = {"30", "60", "120"};
inline const std::vector<std::string> kQualityLabels = {"baixo", "médio", "alto"};

// "480p" always; each larger size when the display is at most 8 pixels
// short of it in both directions.
std::vector<std::string> resolution_options(std::uint32_t width, std::uint32_t height);
// "30" always; "60" and "120" when they do not exceed max(refresh, 30).
std::vector<std::string> fps_options(std::uint32_t refresh);
// The largest offered rate not above the label's value (30 when unreadable).
std::string pick_fps(std::string_view label, std::uint32_t refresh);
// From TAVRO_CODEC, else "GPU+" when offered, else "GPU".
std::string default_encoder(bool gpu_plus_offered);
std::string default_encoder_for(std::optional<std::string_view> env_value, bool gpu_plus_offered);
std::vector<std::string> encoder_labels(bool gpu_plus_offered);

struct Size {
  std::uint32_t width;
  std::uint32_t height;
  bool operator==(const Size&) const = default;
};
// Unknown labels count as 1920x1080.
Size resolution_of(std::string_view label);
// Decimal with an optional '+'; 30 when not a number.
std::uint32_t fps_of(std::string_view label);
// "alto" / "baixo" stay, anything else is "médio".
std::string quality_word(std::optional<std::string_view> label);
// Average bit rate for a size, frame-rate choice and quality word, in kbit/s,
// a multiple of 100.
std::uint32_t bitrate_kbps(Size size, std::uint32_t fps, std::string_view quality);

// A select of the option pickers: its full label list and the chosen index.
struct Select {
  std::vector<std::string> labels;
  std::optional<std::size_t> index;

  std::optional<std::string> text() const {
    if (index && *index < labels.size()) return labels[*index];
    return std::nullopt;
  }
  std::string text_or(std::string_view fallback) const {
    auto t = text();
    return t ? *t : std::string(fallback);
  }
  // Selects the label, or nothing when the list lacks it.
  void select_label(std::string_view label);
};

}  // namespace tavro::ui
