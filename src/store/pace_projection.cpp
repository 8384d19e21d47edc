#include "store/pace_projection.hpp"

#include <algorithm>

namespace vigilorb::store {

namespace {

// A later reset time announces a new window, unless the previous reading's own reset time had
// already passed when it was taken (a source that has not caught up with a reset, whose new
// window began at the drop). A drop in usage once the previous reading's reset time has come
// is the reset itself.
bool startsNewWindow(const QuotaSample& previous, const QuotaSample& next) {
    if (!previous.resetsAt) return false;
    if (next.resetsAt && *next.resetsAt > *previous.resetsAt + QuotaHistory::resetTolerance &&
        previous.capturedAt < *previous.resetsAt)
        return true;
    return next.usedPercentage < previous.usedPercentage && next.capturedAt >= *previous.resetsAt;
}

}  // namespace

std::optional<PaceProjection> projectPace(std::span<const QuotaSample> readings, Date now) {
    std::vector<const QuotaSample*> window;
    for (const auto& reading : readings) {
        if (reading.capturedAt > now + paceClockTolerance) continue;
        if (!window.empty() && !(reading.capturedAt > window.back()->capturedAt)) continue;
        if (!window.empty() && startsNewWindow(*window.back(), reading)) window.clear();
        window.push_back(&reading);
    }
    if (window.size() < minimumPaceReadings) return std::nullopt;
    const QuotaSample& first = *window.front();
    const QuotaSample& last = *window.back();
    if (last.capturedAt - first.capturedAt < minimumPaceSpan) return std::nullopt;
    if (last.resetsAt && now >= *last.resetsAt) return std::nullopt;
    if (last.usedPercentage < first.usedPercentage) return std::nullopt;

    PaceProjection projection;
    projection.resetsAt = last.resetsAt;
    // The history holds changes only: the last value still holds now.
    Date end = std::max(now, last.capturedAt);
    double perSecond = (last.usedPercentage - first.usedPercentage) / (end - first.capturedAt);
    projection.percentPerHour = perSecond * 3600;
    if (last.usedPercentage >= 100) {
        auto reached = std::ranges::find_if(window, [](const QuotaSample* s) { return s->usedPercentage >= 100; });
        projection.runsOutAt = (*reached)->capturedAt;
        return projection;
    }
    if (perSecond <= 0) {
        if (!last.resetsAt) return std::nullopt;
        projection.lastsUntilReset = true;
        return projection;
    }
    Date full = end + (100 - last.usedPercentage) / perSecond;
    if (last.resetsAt && full >= *last.resetsAt)
        projection.lastsUntilReset = true;
    else
        projection.runsOutAt = full;
    return projection;
}

Date windowStart(const QuotaWindow& window, Date now) {
    auto span = windowSpan(window);
    if (!span) return now - QuotaHistory::maxAge;
    // Without a reset time, the last span is the most the window can have run for.
    return std::max(window.resetsAt ? *window.resetsAt - *span : now - *span, now - QuotaHistory::maxAge);
}

std::vector<QuotaSample> storedReadings(const QuotaHistory* history, const AccountQuotaSnapshot& quota,
                                        const QuotaWindow& window, Date now) {
    // Without the history the snapshot's reading alone is too little for a pace; that is what a
    // projection then says.
    if (history)
        if (auto samples = history->samples(quota.provider, quota.accountID, window.kind, windowStart(window, now)))
            return std::move(*samples);
    return {};
}

std::vector<QuotaSample> windowReadings(const QuotaHistory* history, const AccountQuotaSnapshot& quota,
                                        const QuotaWindow& window, Date now) {
    return windowReadings(storedReadings(history, quota, window, now), quota, window, now);
}

std::vector<QuotaSample> windowReadings(std::span<const QuotaSample> stored, const AccountQuotaSnapshot& quota,
                                        const QuotaWindow& window, Date now) {
    // The start only moves forward with now: what was taken since an earlier one is a superset.
    Date start = windowStart(window, now);
    std::vector<QuotaSample> readings;
    for (const auto& sample : stored)
        if (!(sample.capturedAt < start)) readings.push_back(sample);
    if (readings.empty() || quota.capturedAt > readings.back().capturedAt)
        readings.push_back(QuotaSample{quota.provider, quota.accountID, window.kind, window.usedPercentage,
                                       window.resetsAt, quota.capturedAt});
    return readings;
}

}  // namespace vigilorb::store
