#include "cloud/push_hint.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/quota_alerts.hpp"
#include "store/snapshot.hpp"

namespace vigilorb::cloud {

namespace {

using Payload = security::DeviceSnapshotPayload;
using desktop::QuotaWindowReport;
using store::CompanionSnapshot;

// What waits for an answer, keyed as the page keys it: each pending action, and each task
// waiting for approval or input that has no request of its own (keyed with its state).
std::set<std::string> waitingKeys(const Payload& p) {
    std::set<std::string> keys, withAction;
    for (const auto& a : p.pendingActions) {
        withAction.insert(CompanionSnapshot::taskKey(a));
        keys.insert("action:" + CompanionSnapshot::actionKey(a));
    }
    for (const auto& t : p.tasks) {
        auto key = CompanionSnapshot::taskKey(t);
        if (isWaiting(t.state) && !withAction.contains(key))
            keys.insert("task:" + key + ":" + std::string(rawValue(t.state)));
    }
    return keys;
}

std::set<std::string> failedKeys(const Payload& p) {
    std::set<std::string> keys;
    for (const auto& t : p.tasks)
        if (t.state == TaskState::failed) keys.insert(CompanionSnapshot::taskKey(t));
    return keys;
}

std::map<std::string, QuotaWindowReport> windows(const Payload& p) {
    std::vector<const AccountQuotaSnapshot*> quotas;
    for (const auto& q : p.quotas) quotas.push_back(&q);
    return desktop::newestWindowReports(quotas);
}

}  // namespace

bool deservesPush(const Payload* previous, const Payload& next) {
    if (!previous) return !waitingKeys(next).empty();

    auto seenWaiting = waitingKeys(*previous);
    for (const auto& key : waitingKeys(next))
        if (!seenWaiting.contains(key)) return true;
    auto seenFailed = failedKeys(*previous);
    for (const auto& key : failedKeys(next))
        if (!seenFailed.contains(key)) return true;

    // What the phone announced before is taken to be what `previous` had reached.
    auto before = windows(*previous);
    for (const auto& [key, report] : windows(next)) {
        std::optional<desktop::QuotaWindowSeen> seen;
        if (auto it = before.find(key); it != before.end())
            seen = desktop::quotaStep(std::nullopt, it->second.window->usedPercentage, it->second.window->resetsAt,
                                      previous->generatedAt)
                       .seen;
        if (desktop::quotaStep(seen, report.window->usedPercentage, report.window->resetsAt, next.generatedAt).crossed)
            return true;
    }
    return false;
}

}  // namespace vigilorb::cloud
