#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "cli/status_report.hpp"
#include "model/files.hpp"
#include "store/quota_history.hpp"
#include "temp_dir.hpp"

using namespace vigilorb;
using namespace vigilorb::cli;
namespace fs = std::filesystem;

namespace {

// 2026-05-09T06:20:00Z
const Date now = Date::fromReference(800000400);

QuotaWindow window(QuotaWindowKind kind, double used, double resetsIn, long long minutes) {
    return QuotaWindow{kind, used, now + resetsIn, minutes};
}

AccountQuotaSnapshot claudeQuota(double used, double capturedBefore) {
    return AccountQuotaSnapshot{std::nullopt, "work", AIProvider::claude,
                                {window(QuotaWindowKind::fiveHour, used, 7200, 300),
                                 window(QuotaWindowKind::sevenDay, 50, 3 * 86400, 10080)},
                                now - capturedBefore};
}

store::CompanionSnapshot fixtureSnapshot() {
    store::CompanionSnapshot s;
    s.quotasByAccount["claude:work"] = claudeQuota(30, 0);
    s.quotasByAccount["codex:default"] = AccountQuotaSnapshot{
        std::nullopt, "default", AIProvider::codex, {window(QuotaWindowKind::primary, 85, 3600, 300)}, now - 30};
    s.tasksByID["claude:work:t1"] = {"t1", std::nullopt, "work", AIProvider::claude, "Fix the login test",
                                     TaskState::waitingApproval, now - 60};
    s.tasksByID["claude:work:t2"] = {"t2", std::nullopt, "work", AIProvider::claude, "Write the docs", TaskState::running,
                                     now - 300};
    s.tasksByID["codex:default:c1"] = {"c1", std::nullopt, "default", AIProvider::codex, "Old refactor",
                                       TaskState::completed, now - 7200};
    s.pendingActionsByID["claude:work:t1-permission"] = {"t1-permission", std::nullopt, "t1", "work", AIProvider::claude,
                                                         PendingActionKind::permissions, now - 60};
    s.lastUpdatedAt = now - 30;
    return s;
}

struct Status : ::testing::Test {
    test::TempDir dir;
    paths::Environment env = [this](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "XDG_DATA_HOME") return (dir / "data").string();
        return std::nullopt;
    };
    fs::path snapshotFile = dir / "data" / "VigilorbCompanion" / "snapshot-v1.json";
    fs::path historyFile = store::quotaHistoryFile(snapshotFile);

    void SetUp() override {
        // Clock times in the reports are local; the expectations are written for UTC.
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // The snapshot as the app saves it, and the history of the five-hour window rising by 10
    // points every 10 minutes.
    void writeFixture() {
        auto history = store::QuotaHistory::openForWriting(historyFile, now);
        ASSERT_TRUE(history);
        for (auto [used, before] : {std::pair{10.0, 1200.0}, {20.0, 600.0}, {30.0, 0.0}})
            ASSERT_TRUE(history->record(claudeQuota(used, before), now - before));
        ASSERT_TRUE(files::writeAtomically(snapshotFile, store::encodeSnapshot(fixtureSnapshot())));
    }
    StatusResult run(StatusFormat format) { return runStatus(StatusRequest{format, {}}, env, now); }
};

std::optional<StatusRequest> request(std::vector<const char*> argv) {
    return statusRequest(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

TEST(StatusRequest, FormatsAndMistakes) {
    EXPECT_FALSE(request({"exe"}));
    EXPECT_FALSE(request({"exe", "--claude-hook", "work"}));
    struct Case {
        std::vector<const char*> argv;
        StatusFormat format;
        bool understood;
    };
    for (const auto& c : std::vector<Case>{{{"exe", "--status"}, StatusFormat::text, true},
                                           {{"exe", "--status", "--json"}, StatusFormat::json, true},
                                           {{"exe", "--status", "--format", "json"}, StatusFormat::json, true},
                                           {{"exe", "--status", "--format", "waybar"}, StatusFormat::waybar, true},
                                           {{"exe", "--status", "--format", "text"}, StatusFormat::text, true},
                                           {{"exe", "--status", "--format"}, StatusFormat::text, false},
                                           {{"exe", "--status", "--format", "polybar"}, StatusFormat::text, false},
                                           {{"exe", "--status", "--json", "--json"}, StatusFormat::text, false}}) {
        auto r = request(c.argv);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->usageError.empty(), c.understood) << c.argv.size();
        if (c.understood) {
            EXPECT_EQ(r->format, c.format);
        }
    }
}

TEST_F(Status, NoSnapshotYetIsAnEmptyStateAndNoError) {
    auto text = run(StatusFormat::text);
    EXPECT_EQ(text.exitStatus, 0);
    EXPECT_EQ(text.output, "No snapshot yet: Tallyloom Companion has not recorded anything on this computer.\n");
    auto json = run(StatusFormat::json);
    EXPECT_EQ(json.exitStatus, 0);
    EXPECT_EQ(Json::parse(json.output),
              Json::parse(R"({"quotas":[],"tasks":[],"pendingActions":[],"snapshotFound":false})"));
    auto waybar = run(StatusFormat::waybar);
    EXPECT_EQ(waybar.exitStatus, 0);
    auto w = Json::parse(waybar.output);
    EXPECT_EQ(w["text"], "no data");
    EXPECT_EQ(w["class"], "normal");
    EXPECT_EQ(w["percentage"], 0);
    // Nothing was created by looking.
    EXPECT_FALSE(fs::exists(snapshotFile.parent_path()));
}

TEST_F(Status, TextForAPerson) {
    writeFixture();
    auto result = run(StatusFormat::text);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.output,
              "Claude \u00B7 work \u00B7 5-hour: 30% used, resets 08:20 \u00B7 At this pace: reaches the limit at 07:30, "
              "50 min before the reset\n"
              "Claude \u00B7 work \u00B7 7-day: 50% used, resets Tue 06:20\n"
              "Codex \u00B7 default \u00B7 Primary \u00B7 5-hour: 85% used, resets 07:20\n"
              "Waiting for approval: Claude \u00B7 work \u00B7 Fix the login test (Permission request)\n"
              "Running: Claude \u00B7 work \u00B7 Write the docs\n");
}

TEST_F(Status, JsonForScripts) {
    writeFixture();
    auto result = run(StatusFormat::json);
    ASSERT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output.find('\n'), result.output.size() - 1);  // one line
    auto j = Json::parse(result.output);
    EXPECT_EQ(j["snapshotFound"], true);
    ASSERT_EQ(j["quotas"].size(), 3u);
    EXPECT_EQ(j["quotas"][0], Json::parse(R"({"provider":"claude","accountID":"work","kind":"fiveHour",
        "usedPercentage":30,"resetsAt":"2026-05-09T08:20:00Z","capturedAt":"2026-05-09T06:20:00Z",
        "projection":{"runsOutAt":"2026-05-09T07:30:00Z","lastsUntilReset":false,"percentPerHour":60.0}})"));
    EXPECT_EQ(j["quotas"][1]["kind"], "sevenDay");
    EXPECT_TRUE(j["quotas"][1]["projection"].is_null());
    EXPECT_EQ(j["quotas"][2]["provider"], "codex");
    EXPECT_EQ(j["quotas"][2]["kind"], "primary");
    ASSERT_EQ(j["tasks"].size(), 3u);
    EXPECT_EQ(j["tasks"][0], Json::parse(R"({"provider":"claude","accountID":"work","id":"t1",
        "title":"Fix the login test","state":"waitingApproval","updatedAt":"2026-05-09T06:19:00Z"})"));
    EXPECT_EQ(j["pendingActions"], Json::parse(R"([{"provider":"claude","accountID":"work","id":"t1-permission",
        "taskID":"t1","kind":"permissions","requestedAt":"2026-05-09T06:19:00Z"}])"));
}

TEST_F(Status, WaybarObject) {
    writeFixture();
    auto result = run(StatusFormat::waybar);
    ASSERT_EQ(result.exitStatus, 0);
    auto j = Json::parse(result.output);
    EXPECT_EQ(j["text"], "85% \u00B7 1 approval");
    EXPECT_EQ(j["class"], "critical");
    EXPECT_EQ(j["percentage"], 85);
    // The tooltip is the report for a person, without its last newline.
    auto text = run(StatusFormat::text).output;
    EXPECT_EQ(j["tooltip"], text.substr(0, text.size() - 1));
}

TEST(StatusWaybarClass, ByHighestUseAndWhatWaits) {
    ::setenv("TZ", "UTC", 1);
    struct Case {
        double used;
        std::optional<TaskState> waiting;
        const char* level;
    };
    for (const auto& c : std::vector<Case>{{79.4, {}, "normal"},
                                           {80, {}, "warning"},
                                           {94.9, {}, "warning"},
                                           {95, {}, "critical"},
                                           {10, TaskState::waitingInput, "warning"},
                                           {10, TaskState::waitingApproval, "critical"},
                                           {10, TaskState::running, "normal"}}) {
        store::CompanionSnapshot s;
        s.quotasByAccount["codex:a"] = {std::nullopt, "a", AIProvider::codex, {window(QuotaWindowKind::primary, c.used, 600, 300)}, now};
        if (c.waiting) s.tasksByID["codex:a:x"] = {"x", std::nullopt, "a", AIProvider::codex, "X", *c.waiting, now};
        auto j = Json::parse(renderStatus(s, nullptr, StatusFormat::waybar, now));
        EXPECT_EQ(j["class"], c.level) << c.used;
    }
}

TEST_F(Status, ReadsWithoutChangingAnything) {
    writeFixture();
    struct stat before {};
    ASSERT_EQ(::stat(snapshotFile.c_str(), &before), 0);
    auto bytes = test::readText(snapshotFile);
    fs::remove(historyFile);
    EXPECT_EQ(run(StatusFormat::json).exitStatus, 0);
    EXPECT_EQ(test::readText(snapshotFile), bytes);
    EXPECT_FALSE(fs::exists(historyFile));  // no history is created by a reader

    // A snapshot that cannot be read is an error the user sees, and stays where it is.
    test::writeText(snapshotFile, "{not json");
    auto broken = run(StatusFormat::waybar);
    EXPECT_EQ(broken.exitStatus, 1);
    EXPECT_EQ(broken.output, "");
    EXPECT_TRUE(broken.error.starts_with("Tallyloom Companion cannot read its snapshot: ")) << broken.error;
    EXPECT_EQ(test::readText(snapshotFile), "{not json");

    EXPECT_EQ(runStatus(*request({"exe", "--status", "--yaml"}), env, now).exitStatus, 2);
}
