#include <gtest/gtest.h>

#include "desktop/quota_alerts.hpp"

using namespace vigilorb;
using namespace vigilorb::desktop;

namespace {

const Date start = Date::fromReference(800000000);

TEST(QuotaStep, EachThresholdOncePerWindowAgainAfterItsReset) {
    const double reset = start.sinceReference + 3600;
    struct Case {
        double used;
        std::optional<double> resetsAt;
        double clock;  // seconds after start
        std::optional<int> crossed;
    };
    const Case steps[] = {
        {70, reset, 0, std::nullopt},
        {80, reset, 60, 80},
        {79, reset, 120, std::nullopt},  // hovering around 80 says nothing more
        {81, reset, 180, std::nullopt},
        {81, reset + 30, 200, std::nullopt},  // the same window, its reset time estimated anew
        {100, reset + 30, 240, 100},
        {100, reset + 30, 300, std::nullopt},
        {100, reset, 3610, std::nullopt},  // an old report after the reset: nothing
        {5, reset + 18000, 3660, std::nullopt},  // the next window
        {80, reset + 18000, 3720, 80},
        {100, reset + 36000, 3780, 100},  // a later window seen first at 100
        {40, std::nullopt, 3840, std::nullopt},  // a provider that gives no reset time
        {85, std::nullopt, 3900, 80},
        {60, std::nullopt, 3960, std::nullopt},  // falling a little does not start the window again
        {85, std::nullopt, 4020, std::nullopt},
        {10, std::nullopt, 4080, std::nullopt},  // falling under half does
        {85, std::nullopt, 4140, 80},
    };
    std::optional<QuotaWindowSeen> seen;
    int i = 0;
    for (const auto& s : steps) {
        std::optional<Date> resetsAt;
        if (s.resetsAt) resetsAt = Date::fromReference(*s.resetsAt);
        auto step = quotaStep(seen, s.used, resetsAt, start + s.clock);
        EXPECT_EQ(step.crossed, s.crossed) << "step " << i << ": " << s.used << " % at " << s.clock;
        seen = step.seen;
        ++i;
    }
}

store::CompanionSnapshot withQuota(double fiveHour, double sevenDay) {
    store::CompanionSnapshot s;
    AccountQuotaSnapshot quota;
    quota.accountID = "work";
    quota.provider = AIProvider::claude;
    quota.windows = {{QuotaWindowKind::fiveHour, fiveHour, start + 7530, std::nullopt},
                     {QuotaWindowKind::sevenDay, sevenDay, std::nullopt, std::nullopt}};
    quota.capturedAt = start;
    s.quotasByAccount[quota.id()] = quota;
    return s;
}

TEST(QuotaThresholdNotifier, NothingForTheStateAtStartUpThenOnePerThresholdWithItsWords) {
    QuotaThresholdNotifier notifier;
    EXPECT_TRUE(notifier.update(withQuota(90, 20), start).empty());  // already over 80 at start-up
    EXPECT_TRUE(notifier.update(withQuota(95, 20), start + 10).empty());
    auto fresh = notifier.update(withQuota(100, 85), start + 20);
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0].summary, "Claude 5-hour quota at 100%");
    EXPECT_EQ(fresh[0].body, "work \u00B7 resets in 2 h 5 min");
    EXPECT_EQ(fresh[1].summary, "Claude 7-day quota at 80%");
    EXPECT_EQ(fresh[1].body, "work");
    EXPECT_TRUE(notifier.update(withQuota(100, 85), start + 30).empty());
    // A window missing from one report is not forgotten.
    auto without = withQuota(100, 85);
    without.quotasByAccount.begin()->second.windows.pop_back();
    EXPECT_TRUE(notifier.update(without, start + 40).empty());
    EXPECT_TRUE(notifier.update(withQuota(100, 85), start + 50).empty());
}

}  // namespace
