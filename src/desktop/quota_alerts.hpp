#pragma once
// Desktop notifications when a quota window runs full: at 80 % and at 100 % of each window,
// once per window until it resets. The phone's page follows the same rule for its pushes.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/date.hpp"
#include "store/snapshot.hpp"

namespace vigilorb::desktop {

inline constexpr int quotaThresholds[] = {80, 100};
// A window without a reset time counts as started again once its use falls under this.
inline constexpr double quotaRearmBelow = 50;
// A reset time that moved later by more than this belongs to a new window, not to a corrected
// estimate of the same one.
inline constexpr double quotaNewWindowSlack = 600;

// What is remembered of one window: when it resets and the highest threshold announced in it.
struct QuotaWindowSeen {
    std::optional<Date> resetsAt;
    int level = 0;
};

struct QuotaStep {
    QuotaWindowSeen seen;
    std::optional<int> crossed;  // the threshold just reached (only the highest of a jump)
};

// One report of a window against what was seen of it before (nullopt: never seen).
QuotaStep quotaStep(const std::optional<QuotaWindowSeen>& before, double usedPercentage,
                    const std::optional<Date>& resetsAt, Date now);

// The newest report of each window among `quotas` (by capture time; the first listed wins a
// tie), keyed by provider, account and kind: two reports of one account's window are the same
// window, whichever source sent them.
struct QuotaWindowReport {
    const AccountQuotaSnapshot* quota;
    const QuotaWindow* window;
};
std::map<std::string, QuotaWindowReport> newestWindowReports(std::span<const AccountQuotaSnapshot* const> quotas);

struct QuotaNotification {
    std::string windowKey;
    int threshold = 0;
    std::string summary;  // "Claude 5-hour quota at 80%"
    std::string body;     // "work · resets in 2 h 5 min"
};

// Follows every window of every account. The first snapshot only records where each window
// stands (what was already full at start-up is not announced again).
class QuotaThresholdNotifier {
public:
    std::vector<QuotaNotification> update(const store::CompanionSnapshot& snapshot, Date now);

private:
    bool seeded_ = false;
    std::map<std::string, QuotaWindowSeen> seen_;
};

}  // namespace vigilorb::desktop
