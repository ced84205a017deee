/*
 * Makes the host implementation the LiveOps used by default.
 */
#include "rtc/engine/host_ops.h"
#include "rtc/engine/run.h"

namespace tavro::rtc::engine {

std::unique_ptr<LiveOps> default_ops() { return make_host_ops(); }

}  // namespace tavro::rtc::engine
