#pragma once
#include <optional>
#include <span>
#include <vector>

#include "model/records.hpp"
#include "store/quota_history.hpp"

namespace vigilorb::store {

// Where a quota window is heading at the pace it has been used since its last reset.
struct PaceProjection {
    // Percentage points per hour, from the window's first reading to now (0 when flat).
    double percentPerHour = 0;
    // When the window reaches 100 % at this pace, when that comes before its reset (or no reset
    // time is known); the reading that reached it when it is already there.
    std::optional<Date> runsOutAt;
    // The pace does not reach 100 % before the window resets.
    bool lastsUntilReset = false;
    std::optional<Date> resetsAt;

    bool operator==(const PaceProjection&) const = default;
};

inline constexpr std::size_t minimumPaceReadings = 3;
inline constexpr double minimumPaceSpan = 120;
// A reading further ahead of now than this comes from a clock that jumped.
inline constexpr double paceClockTolerance = 60;

// The projection of one window from its readings in recorded order (provider, account and kind
// are not looked at). Readings captured later than now + paceClockTolerance, or not after the
// reading kept before them, come from a clock that jumped and are skipped. A new window starts
// at a reading whose reset time lies more than QuotaHistory::resetTolerance after the previous
// one's (unless that one's had passed when it was taken), or whose usage dropped and which was
// captured at or after the previous reading's reset time; only the last window counts, and
// nothing when `now` is past its reset. Nothing with
// fewer than minimumPaceReadings readings, a span under minimumPaceSpan, falling usage, or flat
// usage and no reset time.
std::optional<PaceProjection> projectPace(std::span<const QuotaSample> readings, Date now);

// The readings of one window that a projection and a chart need: those of the history since
// the window's start (its reset time less its span; without a reset time, its span before now;
// without a span, QuotaHistory::maxAge before now), then
// the snapshot's own reading when it is newer than the history's last (the history keeps only
// changes, so the snapshot is what says the value still holds).
std::vector<QuotaSample> windowReadings(const QuotaHistory* history, const AccountQuotaSnapshot& quota,
                                        const QuotaWindow& window, Date now);
// The same from the history's readings of the window as taken before (since windowStart at an
// earlier or the same now): a view that follows the clock without reading the history again,
// which gains readings only together with a newer snapshot reading.
std::vector<QuotaSample> windowReadings(std::span<const QuotaSample> stored, const AccountQuotaSnapshot& quota,
                                        const QuotaWindow& window, Date now);
// What `history` (may be null) holds of the window since windowStart(window, now).
std::vector<QuotaSample> storedReadings(const QuotaHistory* history, const AccountQuotaSnapshot& quota,
                                        const QuotaWindow& window, Date now);
Date windowStart(const QuotaWindow& window, Date now);

}  // namespace vigilorb::store
