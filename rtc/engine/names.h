// The names the engine writes into events, log texts and observations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "media/probe.h"

namespace tavro::rtc::engine {

// "SVT-AV1" when the software encoder is forced, else the probe's encoder.
std::string_view encoder_name(const media::probe::MediaProbe& probe, bool cpu);
// Hardware encoding: never with `cpu`, else unless the probe's encoder is a
// software one.
bool hardware_encoding(const media::probe::MediaProbe& probe, bool cpu);
// ["a", "b"]: each note quoted.
std::string quoted_list(const std::vector<std::string>& notes);

}  // namespace tavro::rtc::engine
