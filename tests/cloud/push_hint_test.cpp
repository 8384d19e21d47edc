// Whether an upload asks the relay for a push: pairs of payloads, the last accepted and the next.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "cloud/push_hint.hpp"
#include "cloud/upload_body.hpp"

using namespace vigilorb;
using namespace vigilorb::cloud;

namespace {

const Date now = Date::fromReference(800000000);
const Date reset = now + 3600;  // the current 5-hour window's

TaskSnapshot task(const std::string& id, TaskState state, const std::string& account = "work") {
    return {id, std::nullopt, account, AIProvider::claude, "Task " + id, state, now - 10};
}
PendingAction action(const std::string& id, const std::string& taskID,
                     PendingActionKind kind = PendingActionKind::command) {
    return {id, std::nullopt, taskID, "work", AIProvider::claude, kind, now - 5};
}
QuotaWindow window(double used, std::optional<Date> resetsAt = reset, QuotaWindowKind kind = QuotaWindowKind::fiveHour) {
    return {kind, used, resetsAt, std::nullopt};
}
AccountQuotaSnapshot quota(std::vector<QuotaWindow> windows, const std::string& account = "work", Date capturedAt = now) {
    return {std::nullopt, account, AIProvider::claude, std::move(windows), capturedAt};
}

struct Content {
    std::vector<TaskSnapshot> tasks = {};
    std::vector<PendingAction> actions = {};
    std::vector<AccountQuotaSnapshot> quotas = {};
};
security::DeviceSnapshotPayload payload(Content c, Date generatedAt = now) {
    security::DeviceSnapshotPayload p;
    p.generatedAt = generatedAt;
    p.tasks = std::move(c.tasks);
    p.pendingActions = std::move(c.actions);
    p.quotas = std::move(c.quotas);
    return p;
}

}  // namespace

TEST(PushHint, WhatDeservesAPush) {
    const auto running = payload({.tasks = {task("1", TaskState::running)}});
    const auto approval = payload({.tasks = {task("1", TaskState::waitingApproval)}, .actions = {action("a1", "1")}});
    const auto failed = payload({.tasks = {task("1", TaskState::failed)}});
    const auto at = [](double used, std::optional<Date> resetsAt = reset, Date generatedAt = now) {
        return payload({.quotas = {quota({window(used, resetsAt)})}}, generatedAt);
    };
    struct Case {
        const char* name;
        std::optional<security::DeviceSnapshotPayload> previous;  // nothing: the first upload since the start
        security::DeviceSnapshotPayload next;
        bool push;
    };
    const Case cases[] = {
        // Approvals and questions.
        {"a new approval", running, approval, true},
        {"the same approval again", approval, approval, false},
        {"the approval answered", approval, running, false},
        {"a second request on the same task", approval,
         payload({.tasks = {task("1", TaskState::waitingApproval)}, .actions = {action("a1", "1"), action("a2", "1")}}),
         true},
        {"a question", running,
         payload({.tasks = {task("1", TaskState::running)}, .actions = {action("q1", "1", PendingActionKind::userInput)}}),
         true},
        {"a task waiting for input without a request", running, payload({.tasks = {task("1", TaskState::waitingInput)}}),
         true},
        {"its request arrives later", payload({.tasks = {task("1", TaskState::waitingApproval)}}),
         payload({.tasks = {task("1", TaskState::waitingApproval)}, .actions = {action("a1", "1")}}), true},
        // Failed tasks, and what is not worth a word.
        {"a task that failed", running, failed, true},
        {"a failed task not seen before", payload({}), failed, true},
        {"still failed", failed, failed, false},
        {"completed, cancelled, stale, a new running task", running,
         payload({.tasks = {task("1", TaskState::completed), task("2", TaskState::cancelled), task("3", TaskState::stale),
                            task("4", TaskState::running)}}),
         false},
        {"the same task in another account fails", failed,
         payload({.tasks = {task("1", TaskState::failed), task("1", TaskState::failed, "home")}}), true},
        // Quota windows.
        {"a quota tick under 80 %", at(50), at(79.9), false},
        {"to 80 %", at(79.9), at(80), true},
        {"on within 80 %", at(85), at(90), false},
        {"to 100 %", at(90), at(100), true},
        {"from 50 % straight to 100 %", at(50), at(100), true},
        {"100 % again", at(100), at(100), false},
        {"falling back", at(85), at(75), false},
        {"the reset estimated anew, within ten minutes", at(85), at(85, reset + 600), false},
        {"a later window already over 80 %", at(85), at(85, reset + 18000), true},
        {"the next window, first reported after the reset, at 85 %", at(85), at(85, reset + 18000, reset + 60), true},
        {"an old report after the reset", at(10), at(95, reset, reset + 60), false},
        {"no reset time, from 60 % to 85 %", at(60, std::nullopt), at(85, std::nullopt), true},
        {"no reset time, on over 80 %", at(85, std::nullopt), at(90, std::nullopt), false},
        {"a window not reported before, at 85 %", at(10),
         payload({.quotas = {quota({window(10), window(85, now + 86400, QuotaWindowKind::sevenDay)})}}), true},
        {"another account's window at 85 %", at(10),
         payload({.quotas = {quota({window(10)}), quota({window(85)}, "home")}}), true},
        {"the older of two reports over 80 %", at(10),
         payload({.quotas = {quota({window(10)}), quota({window(85)}, "work", now - 60)}}), false},
        // The first upload since the start: the relay's last state is unknown.
        {"at start, an approval waits", std::nullopt, approval, true},
        {"at start, a task waits without a request", std::nullopt,
         payload({.tasks = {task("1", TaskState::waitingInput)}}), true},
        {"at start, a failed task and a full quota", std::nullopt,
         payload({.tasks = {task("1", TaskState::failed)}, .quotas = {quota({window(100)})}}), false},
        {"at start, nothing", std::nullopt, payload({}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(deservesPush(c.previous ? &*c.previous : nullptr, c.next), c.push) << c.name;
}

// The rule compares what the phone receives: a task the size limit left out of the last upload
// was never seen there, so its failure is still news.
TEST(PushHint, ComparesWhatWasSentNotTheWholeSnapshot) {
    const UploadSource source{"mac-0f1e2d3c-4b5a-4697-8877-665544332211", "Ada's workstation",
                              *security::LocalPairingKey::fromBytes(Bytes(32, 0x5a))};
    store::CompanionSnapshot s;
    auto add = [&](TaskSnapshot t) { s.tasksByID[store::CompanionSnapshot::taskKey(t)] = t; };
    auto failed = task("old", TaskState::failed);
    failed.updatedAt = now - 3600;
    add(failed);
    add(task("new", TaskState::completed));
    auto whole = sealForRelay(s, source, 1, now, SIZE_MAX).value();
    auto trimmed = sealForRelay(s, source, 1, now, whole.json.size() - 1).value();
    ASSERT_EQ(trimmed.finishedTasksLeftOut, 1u);
    ASSERT_EQ(trimmed.payload.tasks.size(), 1u);

    EXPECT_TRUE(deservesPush(&trimmed.payload, whole.payload));
    EXPECT_FALSE(deservesPush(&whole.payload, trimmed.payload));
}
