/*
 * Refreshes the live's transport by one of two paths, chosen by whether it holds a port mapping.
 */
#include "rtc/engine/housekeeping.h"

#include "base/log.h"
#include "rtc/nat.h"

namespace tavro::rtc::engine {

namespace {

constexpr std::string_view kTarget = "tavro_rtc::transport";
constexpr std::uint8_t kReprobeAttempts = 1;

}  // namespace

asio::awaitable<void> refresh_host_transport(transport::HostTransport& t, Session& s) {
  if (!t.mapping) {
    // The probe sets the next refresh deadline itself.
    co_await t.refresh_srflx(kReprobeAttempts);
    co_return;
  }
  const bool renewed = co_await nat::renew_port(*t.mapping);
  // Set before the result is looked at, so a failed renewal also waits the full gap.
  t.next_check = s.clock().now() + kLeaseRenewGap;
  if (renewed) {
    TLOG_INFO(kTarget, "nat lease renewed");
    co_return;
  }
  TLOG_WARN(kTarget, "nat lease renew failed");
  s.queue_obs("ice_fail", "ice_fail:nat_renew", t.diag());
}

}  // namespace tavro::rtc::engine
