// The housekeeping timer's work on the live's transport: once its refresh
// deadline has passed, a transport without a port mapping probes STUN
// again, and one with a mapping renews its lease.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "rtc/engine/session.h"
#include "rtc/transport.h"

namespace tavro::rtc::engine {

inline constexpr std::chrono::seconds kLeaseRenewGap{300};

// Renews the mapping (bounded by 2 s) or re-probes; the next refresh is due
// 300 s after a renewal, whatever its result. A failed renewal is logged and
// observed.
asio::awaitable<void> refresh_host_transport(transport::HostTransport& t, Session& s);

}  // namespace tavro::rtc::engine
