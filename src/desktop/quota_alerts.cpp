#include "desktop/quota_alerts.hpp"

#include "desktop/snapshot_view.hpp"
#include "model/records.hpp"

namespace vigilorb::desktop {

QuotaStep quotaStep(const std::optional<QuotaWindowSeen>& before, double usedPercentage,
                    const std::optional<Date>& resetsAt, Date now) {
    QuotaStep step{before.value_or(QuotaWindowSeen{}), std::nullopt};
    if (before) {
        const auto& seenReset = before->resetsAt;
        bool resetPassed = seenReset && now.sinceReference >= seenReset->sinceReference;
        bool laterWindow =
            seenReset && resetsAt && resetsAt->sinceReference > seenReset->sinceReference + quotaNewWindowSlack;
        bool droppedWithoutClock = (!seenReset || !resetsAt) && usedPercentage < quotaRearmBelow;
        if (resetPassed || laterWindow || droppedWithoutClock) step.seen.level = 0;
    }
    // A report of a window whose reset has passed is old news: it announces nothing.
    if (resetsAt && resetsAt->sinceReference <= now.sinceReference) return step;
    step.seen.resetsAt = resetsAt;
    for (int threshold : quotaThresholds)
        if (usedPercentage >= threshold && threshold > step.seen.level) step.crossed = threshold;
    if (step.crossed) step.seen.level = *step.crossed;
    return step;
}

std::map<std::string, QuotaWindowReport> newestWindowReports(std::span<const AccountQuotaSnapshot* const> quotas) {
    std::map<std::string, QuotaWindowReport> newest;
    for (const auto* quota : quotas) {
        for (const auto& window : quota->windows) {
            std::string key = std::string(rawValue(quota->provider)) + ":" + quota->accountID + ":" +
                              std::string(rawValue(window.kind));
            auto [it, added] = newest.try_emplace(key, QuotaWindowReport{quota, &window});
            if (!added && quota->capturedAt.sinceReference > it->second.quota->capturedAt.sinceReference)
                it->second = QuotaWindowReport{quota, &window};
        }
    }
    return newest;
}

std::vector<QuotaNotification> QuotaThresholdNotifier::update(const store::CompanionSnapshot& snapshot, Date now) {
    std::vector<const AccountQuotaSnapshot*> quotas;
    for (const auto& [_, quota] : snapshot.quotasByAccount) quotas.push_back(&quota);
    auto newest = newestWindowReports(quotas);
    std::vector<QuotaNotification> fresh;
    for (const auto& [key, report] : newest) {
        const auto& [quota, window] = report;
        auto known = seen_.find(key);
        auto step = quotaStep(known == seen_.end() ? std::nullopt : std::optional(known->second),
                              window->usedPercentage, window->resetsAt, now);
        seen_[key] = step.seen;
        if (!seeded_ || !step.crossed) continue;
        std::string body = quota->accountID;
        if (auto reset = resetText(window->resetsAt, now); !reset.empty()) body += " \u00B7 " + reset;
        fresh.push_back({key, *step.crossed,
                         providerName(quota->provider) + " " + quotaWindowName(*window) + " quota at " +
                             std::to_string(*step.crossed) + "%",
                         std::move(body)});
    }
    // Windows missing from one snapshot keep what was announced for them.
    seeded_ = true;
    return fresh;
}

}  // namespace vigilorb::desktop
