// Writes what `vigilorb-companion --status` reads, at its heaviest: a snapshot with two
// accounts and a few tasks, and a quota history of 35 days with a changed reading every minute
// in each window, recorded through the app's own writer (which keeps the current and previous
// window of each). The Codex account's windows report no reset time, so all 35 days of them
// stay (--status reads the last span of each).
//
// With --whole-percent the uses are whole percentages, as Codex and Claude report them: a
// window then changes at most about a hundred times, and only changes are kept.
//
//   status_fixture DATA_HOME [--whole-percent]
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "model/files.hpp"
#include "model/paths.hpp"
#include "store/quota_history.hpp"
#include "store/snapshot.hpp"

using namespace vigilorb;

int main(int argc, char** argv) {
    const bool whole = argc == 3 && std::string(argv[2]) == "--whole-percent";
    if (argc != 2 && !whole) {
        std::fprintf(stderr, "usage: status_fixture DATA_HOME [--whole-percent]\n");
        return 2;
    }
    auto use = [&](double percent) { return whole ? std::floor(percent) : percent; };
    std::filesystem::path home = argv[1];
    auto snapshotFile = paths::snapshotFile([&](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "XDG_DATA_HOME") return home.string();
        return std::nullopt;
    });
    const Date now = Date::now();
    const double fiveHours = 5 * 3600, sevenDays = 7 * 86400;
    auto history = store::QuotaHistory::openForWriting(store::quotaHistoryFile(snapshotFile), now);
    if (!history) {
        std::fprintf(stderr, "%s\n", history.error().detail.c_str());
        return 1;
    }
    AccountQuotaSnapshot claude{std::nullopt, "work", AIProvider::claude, {}, now};
    AccountQuotaSnapshot codex{std::nullopt, "default", AIProvider::codex, {}, now};
    const int minutes = 35 * 24 * 60;
    for (int i = 0; i < minutes; ++i) {
        Date at = now - 60.0 * (minutes - 1 - i);
        // Each window's reset time (the current five-hour window resets in 2 h, the seven-day
        // one in 3 days), and a use that climbs through each window.
        auto nextReset = [&](double anchor, double span) {
            Date reset = now + anchor - span * std::floor((now + anchor - at) / span);
            return reset > at ? reset : reset + span;
        };
        Date fiveReset = nextReset(7200, fiveHours), sevenReset = nextReset(3 * 86400, sevenDays);
        double five = 100 * (1 - (fiveReset - at) / fiveHours) * 0.9;
        double seven = 100 * (1 - (sevenReset - at) / sevenDays) * 0.9;
        claude.windows = {{QuotaWindowKind::fiveHour, use(five), fiveReset, 300},
                          {QuotaWindowKind::sevenDay, use(seven), sevenReset, 10080}};
        codex.windows = {{QuotaWindowKind::primary, use((i % 900) / 10.0), std::nullopt, 300},
                         {QuotaWindowKind::secondary, use((i % 9000) / 100.0), std::nullopt, 10080}};
        claude.capturedAt = codex.capturedAt = at;
        for (const auto* quota : {&claude, &codex})
            if (auto recorded = history->record(*quota, at); !recorded) {
                std::fprintf(stderr, "%s\n", recorded.error().detail.c_str());
                return 1;
            }
    }
    store::CompanionSnapshot snapshot;
    snapshot.quotasByAccount[store::CompanionSnapshot::quotaKey(claude.provider, claude.accountID)] = claude;
    snapshot.quotasByAccount[store::CompanionSnapshot::quotaKey(codex.provider, codex.accountID)] = codex;
    for (int i = 0; i < 20; ++i) {
        TaskSnapshot task{"task-" + std::to_string(i), std::nullopt, "work", AIProvider::claude,
                          "Task number " + std::to_string(i), i < 3 ? TaskState::waitingApproval : i < 10 ? TaskState::running : TaskState::completed,
                          now - 60.0 * i};
        snapshot.tasksByID[store::CompanionSnapshot::taskKey(task)] = task;
        if (i < 3) {
            PendingAction action{task.id + "-permission", std::nullopt, task.id, "work", AIProvider::claude,
                                 PendingActionKind::permissions, task.updatedAt};
            snapshot.pendingActionsByID[store::CompanionSnapshot::actionKey(action)] = action;
        }
    }
    snapshot.lastUpdatedAt = now;
    if (auto written = files::writeAtomically(snapshotFile, store::encodeSnapshot(snapshot)); !written) {
        std::fprintf(stderr, "%s\n", written.error().detail.c_str());
        return 1;
    }
    return 0;
}
