#include "rtc/engine/run.h"

namespace tavro::rtc::engine {

std::unique_ptr<LiveOps> default_ops() { return std::make_unique<LiveOps>(); }

}  // namespace tavro::rtc::engine
