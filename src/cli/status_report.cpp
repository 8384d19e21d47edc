#include "cli/status_report.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "desktop/snapshot_view.hpp"
#include "model/date_text.hpp"
#include "model/files.hpp"
#include "store/pace_projection.hpp"
#include "store/store.hpp"

namespace vigilorb::cli {

std::optional<StatusRequest> statusRequest(int argc, const char* const* argv) {
    if (argc < 2 || std::strcmp(argv[1], "--status") != 0) return std::nullopt;
    StatusRequest request;
    if (argc == 2) return request;
    if (argc == 3 && std::strcmp(argv[2], "--json") == 0) {
        request.format = StatusFormat::json;
        return request;
    }
    if (argc == 4 && std::strcmp(argv[2], "--format") == 0) {
        std::string_view name = argv[3];
        if (name == "text") return request;
        if (name == "json" || name == "waybar") {
            request.format = name == "json" ? StatusFormat::json : StatusFormat::waybar;
            return request;
        }
    }
    request.usageError = statusUsage;
    return request;
}

namespace {

struct QuotaLine {
    const AccountQuotaSnapshot* quota;
    const QuotaWindow* window;
    std::optional<store::PaceProjection> projection;
};

std::vector<QuotaLine> quotaLines(const store::CompanionSnapshot& snapshot, const store::QuotaHistory* history, Date now) {
    std::vector<QuotaLine> lines;
    for (const auto& row : desktop::quotaRows(snapshot)) {
        const auto& quota = snapshot.quotasByAccount.at(row.key);
        for (const auto& window : quota.windows)
            lines.push_back({&quota, &window, store::projectPace(store::windowReadings(history, quota, window, now), now)});
    }
    return lines;
}

std::string isoText(Date at) { return formatUTC(at, "%Y-%m-%dT%H:%M:%SZ"); }
Json isoOrNull(const std::optional<Date>& at) { return at ? Json(isoText(*at)) : Json(nullptr); }

std::string percentText(double used) { return std::to_string(std::lround(used)) + "%"; }

std::string accountName(AIProvider provider, const std::string& accountID) {
    return desktop::providerName(provider) + " \u00B7 " + accountID;
}

bool isApproval(PendingActionKind kind) { return kind != PendingActionKind::userInput; }

std::vector<std::string> textLines(const std::optional<store::CompanionSnapshot>& snapshot,
                                   const std::vector<QuotaLine>& quotas, Date now) {
    std::vector<std::string> lines;
    if (!snapshot) {
        lines.push_back("No snapshot yet: Tallyloom Companion has not recorded anything on this computer.");
        return lines;
    }
    if (quotas.empty()) lines.push_back("No quota reported yet");
    for (const auto& q : quotas) {
        std::string line = accountName(q.quota->provider, q.quota->accountID) + " \u00B7 " +
                           desktop::quotaWindowName(*q.window) + ": " + percentText(q.window->usedPercentage) + " used";
        if (q.window->resetsAt)
            line += *q.window->resetsAt > now ? ", resets " + desktop::clockText(*q.window->resetsAt, now)
                                              : ", reset time passed";
        if (auto pace = desktop::paceText(q.projection, now); !pace.empty()) line += " \u00B7 " + pace;
        lines.push_back(std::move(line));
    }
    constexpr std::size_t runningShown = 10;
    std::size_t running = 0;
    for (const auto& row : desktop::taskRows(*snapshot)) {
        if (!row.needsAttention() && row.state != TaskState::running) continue;
        if (!row.needsAttention() && ++running > runningShown) continue;
        std::string line = desktop::stateText(row.state) + ": " + accountName(row.provider, row.accountID) + " \u00B7 " + row.title;
        if (!row.pendingActions.empty()) {
            line += " (";
            for (std::size_t i = 0; i < row.pendingActions.size(); ++i)
                line += (i ? ", " : "") + desktop::pendingActionText(row.pendingActions[i]);
            line += ")";
        }
        lines.push_back(std::move(line));
    }
    if (running > runningShown) lines.push_back("and " + std::to_string(running - runningShown) + " more running");
    return lines;
}

Json jsonReport(const std::optional<store::CompanionSnapshot>& snapshot, const std::vector<QuotaLine>& quotas) {
    Json report = {{"quotas", Json::array()}, {"tasks", Json::array()}, {"pendingActions", Json::array()}};
    report["snapshotFound"] = snapshot.has_value();
    if (!snapshot) return report;
    report["lastUpdatedAt"] = isoOrNull(snapshot->lastUpdatedAt);
    for (const auto& q : quotas) {
        Json projection = nullptr;
        if (q.projection)
            projection = {{"runsOutAt", isoOrNull(q.projection->runsOutAt)},
                          {"lastsUntilReset", q.projection->lastsUntilReset},
                          {"percentPerHour", q.projection->percentPerHour}};
        report["quotas"].push_back({{"provider", rawValue(q.quota->provider)},
                                    {"accountID", q.quota->accountID},
                                    {"kind", rawValue(q.window->kind)},
                                    {"usedPercentage", q.window->usedPercentage},
                                    {"resetsAt", isoOrNull(q.window->resetsAt)},
                                    {"capturedAt", isoText(q.quota->capturedAt)},
                                    {"projection", projection}});
    }
    for (const auto& row : desktop::taskRows(*snapshot)) {
        const auto& task = snapshot->tasksByID.at(row.key);
        report["tasks"].push_back({{"provider", rawValue(task.provider)},
                                   {"accountID", task.accountID},
                                   {"id", task.id},
                                   {"title", task.title},
                                   {"state", rawValue(task.state)},
                                   {"updatedAt", isoText(task.updatedAt)}});
    }
    for (const auto& [key, action] : snapshot->pendingActionsByID)
        report["pendingActions"].push_back({{"provider", rawValue(action.provider)},
                                            {"accountID", action.accountID},
                                            {"id", action.id},
                                            {"taskID", action.taskID},
                                            {"kind", rawValue(action.kind)},
                                            {"requestedAt", isoText(action.requestedAt)}});
    return report;
}

// One object as waybar's custom modules read it ("return-type": "json").
Json waybarReport(const std::optional<store::CompanionSnapshot>& snapshot, const std::vector<QuotaLine>& quotas,
                  const std::vector<std::string>& lines) {
    double highest = 0;
    for (const auto& q : quotas) highest = std::max(highest, q.window->usedPercentage);
    std::size_t approvals = 0, questions = 0;
    if (snapshot)
        for (const auto& row : desktop::taskRows(*snapshot)) {
            bool approval = row.state == TaskState::waitingApproval ||
                            std::ranges::any_of(row.pendingActions, isApproval);
            if (approval) ++approvals;
            else if (row.needsAttention()) ++questions;
        }
    std::string text = !snapshot ? "no data" : quotas.empty() ? "no quota" : percentText(highest);
    if (approvals) text += " \u00B7 " + std::to_string(approvals) + (approvals == 1 ? " approval" : " approvals");
    if (questions) text += " \u00B7 " + std::to_string(questions) + (questions == 1 ? " question" : " questions");
    std::string tooltip;
    for (const auto& line : lines) tooltip += (tooltip.empty() ? "" : "\n") + line;
    std::string level = approvals || highest >= statusCriticalPercentage ? "critical"
                        : questions || highest >= statusWarningPercentage ? "warning"
                                                                          : "normal";
    return {{"text", text},
            {"tooltip", tooltip},
            {"class", level},
            {"percentage", std::clamp(std::lround(highest), 0L, 100L)}};
}

std::string dumpLine(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

}  // namespace

std::string renderStatus(const std::optional<store::CompanionSnapshot>& snapshot, const store::QuotaHistory* history,
                         StatusFormat format, Date now) {
    auto quotas = snapshot ? quotaLines(*snapshot, history, now) : std::vector<QuotaLine>{};
    if (format == StatusFormat::json) return dumpLine(jsonReport(snapshot, quotas));
    auto lines = textLines(snapshot, quotas, now);
    if (format == StatusFormat::waybar) return dumpLine(waybarReport(snapshot, quotas, lines));
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

StatusResult runStatus(const StatusRequest& request, const paths::Environment& env, Date now) {
    if (!request.usageError.empty()) return {{}, request.usageError, 2};
    auto file = paths::snapshotFile(env);
    std::optional<store::CompanionSnapshot> snapshot;
    auto bytes = files::read(file, store::maxSnapshotFileBytes);
    if (!bytes && bytes.error().code != files::FileError::notFound)
        return {{}, "Tallyloom Companion cannot read its snapshot: " + bytes.error().detail, 1};
    if (bytes) {
        auto decoded = store::decodeSnapshot(*bytes);
        if (!decoded) return {{}, "Tallyloom Companion cannot read its snapshot: " + decoded.error().detail, 1};
        // As the app would see it at this moment; nothing is written back.
        decoded->migrate();
        decoded->clampFutureTimes(now);
        decoded->prune(now);
        snapshot = std::move(*decoded);
    }
    // Without a history (none yet, or one that cannot be read) there is only no pace to show.
    std::optional<store::QuotaHistory> history;
    if (snapshot)
        if (auto opened = store::QuotaHistory::openForReading(store::quotaHistoryFile(file))) history = std::move(*opened);
    return {renderStatus(snapshot, history ? &*history : nullptr, request.format, now), {}, 0};
}

int runStatusProcess(const StatusRequest& request) {
    // A status bar may stop reading before the end; that ends nothing but this run.
    std::signal(SIGPIPE, SIG_IGN);
    auto result = runStatus(request, paths::processEnvironment(), Date::now());
    if (!result.output.empty()) std::fwrite(result.output.data(), 1, result.output.size(), stdout);
    if (!result.error.empty()) std::fprintf(stderr, "%s\n", result.error.c_str());
    return std::fflush(stdout) == 0 ? result.exitStatus : 1;
}

}  // namespace vigilorb::cli
