#include "cloud/push_hint.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>

#include "store/snapshot.hpp"

namespace vigilorb::cloud {

namespace {

using Payload = security::DeviceSnapshotPayload;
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

// Each window's newest report (by capture time; the first listed wins a tie), by account and kind.
std::map<std::string, QuotaWindow> windows(const Payload& p) {
    std::map<std::string, std::pair<QuotaWindow, Date>> newest;
    for (const auto& q : p.quotas)
        for (const auto& w : q.windows) {
            auto key = CompanionSnapshot::quotaKey(q.provider, q.accountID) + ":" + std::string(rawValue(w.kind));
            auto it = newest.find(key);
            if (it == newest.end() || q.capturedAt > it->second.second) newest[key] = {w, q.capturedAt};
        }
    std::map<std::string, QuotaWindow> out;
    for (auto& [key, report] : newest) out.emplace(key, report.first);
    return out;
}

// What the page remembers of a window: its reset time and the highest threshold announced.
struct WindowSeen {
    std::optional<Date> resetsAt;
    double level = 0;
};

struct QuotaStep {
    WindowSeen state;
    std::optional<double> crossed;  // the threshold just crossed
};

// The page's quotaStep, rule for rule.
QuotaStep quotaStep(const std::optional<WindowSeen>& seen, const QuotaWindow& w, Date now) {
    double level = seen ? seen->level : 0;
    std::optional<Date> windowReset = seen ? seen->resetsAt : std::nullopt;
    if (seen) {
        bool resetPassed = seen->resetsAt && now >= *seen->resetsAt;
        bool laterWindow = seen->resetsAt && w.resetsAt && *w.resetsAt > *seen->resetsAt + newWindowSlack;
        bool droppedWithoutClock = (!seen->resetsAt || !w.resetsAt) && w.usedPercentage < quotaRearmBelow;
        if (resetPassed || laterWindow || droppedWithoutClock) level = 0;
    }
    // A report of a window whose reset has passed is old news: it announces nothing.
    std::optional<double> crossed;
    if (!w.resetsAt || *w.resetsAt > now) {
        windowReset = w.resetsAt;
        for (double t : quotaThresholds)
            if (w.usedPercentage >= t && t > level) crossed = t;
        if (crossed) level = *crossed;
    }
    return {{windowReset, level}, crossed};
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

    auto before = windows(*previous);
    for (const auto& [key, w] : windows(next)) {
        std::optional<WindowSeen> seen;
        if (auto it = before.find(key); it != before.end())
            seen = quotaStep(std::nullopt, it->second, previous->generatedAt).state;
        if (quotaStep(seen, w, next.generatedAt).crossed) return true;
    }
    return false;
}

}  // namespace vigilorb::cloud
