#pragma once
// Whether an upload deserves a push to the phone. Browsers allow pushes only when each one shows
// a notification (WebKit revokes the subscription after a few that show nothing), while the phone
// notifies only for a few kinds of change. So the companion tells the relay, with each upload,
// whether it carries such a change; the relay pushes only for those. The rule mirrors the phone
// page's (web/src/protocol/notify_rule.js) with all kinds switched on; its quota thresholds are
// the desktop's (desktop::quotaStep), which the page follows too.
#include "security/snapshot_envelope.hpp"

namespace vigilorb::cloud {

// `previous` is the payload the relay last accepted from this companion (nothing when that is
// unknown: the first upload since the companion started), `next` the payload about to be sent.
// Comparing payloads, not snapshots, compares what the phone can see: tasks left out for size
// can neither be announced nor count as seen. Each payload's generatedAt is its clock.
//
// True when `next` holds something the phone would announce against `previous`: a pending
// action (or a task waiting for approval or input without one) it did not hold, a task failed
// that was not failed or not there, or a quota window that crossed 80 % or 100 % (a window is
// the same account, provider and kind; when it counts again from 0 is desktop::quotaStep's
// rule). What the phone announced
// before is taken to be what `previous` had reached.
//
// Without `previous`: true only if anything waits. A waiting approval is worth telling even if
// the phone may have heard of it; failed tasks and quotas are kept for days and would otherwise
// push at every start.
[[nodiscard]] bool deservesPush(const security::DeviceSnapshotPayload* previous,
                                const security::DeviceSnapshotPayload& next);

}  // namespace vigilorb::cloud
