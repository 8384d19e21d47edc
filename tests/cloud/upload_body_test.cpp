// The relay upload body: the whole sealed snapshot when it fits the relay's limit, else the
// newest state without the oldest finished tasks, else a refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "cloud/upload_body.hpp"
#include "security/snapshot_envelope.hpp"

using namespace vigilorb;
using namespace vigilorb::cloud;

namespace {

const UploadSource source{"mac-0f1e2d3c-4b5a-4697-8877-665544332211", "Ada's workstation",
                          *security::LocalPairingKey::fromBytes(Bytes(32, 0x5a))};
const Date now = Date::fromReference(800000000);
const std::string longTitle(maxTitleCharacters, 'T');

void addTask(store::CompanionSnapshot& s, const std::string& id, TaskState state, double age,
             const std::string& title = longTitle) {
    TaskSnapshot t{id, std::nullopt, "work", AIProvider::codex, title, state, now - age};
    s.tasksByID[store::CompanionSnapshot::taskKey(t)] = t;
}

// Two quotas, three active tasks (one waiting, with its action) and `finished` finished tasks,
// task f<i> finished i seconds ago; the active ones are older than every finished one.
store::CompanionSnapshot snapshot(std::size_t finished, std::size_t active = 3) {
    store::CompanionSnapshot s;
    for (auto account : {"work", "home"}) {
        AccountQuotaSnapshot q{std::nullopt, account, AIProvider::claude, {}, now - 5};
        s.quotasByAccount[store::CompanionSnapshot::quotaKey(q.provider, q.accountID)] = q;
    }
    for (std::size_t i = 0; i < active; ++i)
        addTask(s, "a" + std::to_string(i), i == 0 ? TaskState::waitingApproval : TaskState::running, 90000 + double(i));
    PendingAction action{"p0", std::nullopt, "a0", "work", AIProvider::codex, PendingActionKind::command, now - 90000};
    s.pendingActionsByID[store::CompanionSnapshot::actionKey(action)] = action;
    for (std::size_t i = 0; i < finished; ++i)
        addTask(s, "f" + std::to_string(i), i % 3 == 0 ? TaskState::failed : TaskState::completed, double(i + 1));
    return s;
}

security::DeviceSnapshotPayload opened(const UploadBody& body) {
    auto payload = security::EncryptedCloudSnapshotEnvelope::open(body.json, source.key);
    EXPECT_TRUE(payload.has_value());
    return security::DeviceSnapshotPayload::decode(security::crypto::stringOf(payload.value())).value();
}

}  // namespace

TEST(UploadBody, ASnapshotThatFitsGoesWhole) {
    auto s = snapshot(20);
    auto body = sealForRelay(s, source, 7, now);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->finishedTasksLeftOut, 0u);
    EXPECT_EQ(opened(*body), security::DeviceSnapshotPayload::make(s, now));
    EXPECT_EQ(body->payload, opened(*body));
    EXPECT_EQ(security::EncryptedCloudSnapshotEnvelope::decode(body->json).value().sequence, 7u);
}

TEST(UploadBody, OverTheLimitTheOldestFinishedTasksAreLeftOutAndNothingElse) {
    auto s = snapshot(1500);
    auto whole = sealForRelay(s, source, 1, now, SIZE_MAX).value();
    ASSERT_GT(whole.json.size(), security::relayBodyLimit);

    auto body = sealForRelay(s, source, 1, now);
    ASSERT_TRUE(body.has_value());
    EXPECT_LE(body->json.size(), security::relayBodyLimit);
    ASSERT_GT(body->finishedTasksLeftOut, 0u);
    ASSERT_LT(body->finishedTasksLeftOut, 1500u);

    auto payload = opened(*body);
    EXPECT_EQ(body->payload, payload);  // what the next upload is compared with
    EXPECT_EQ(payload.quotas.size(), 2u);
    EXPECT_EQ(payload.pendingActions.size(), 1u);
    std::size_t kept = 1500 - body->finishedTasksLeftOut;
    // Every active task, and exactly the newest finished ones: f0 … f<kept-1>.
    std::vector<std::string> ids;
    for (const auto& t : payload.tasks) ids.push_back(t.id);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kept; ++i) expected.push_back("f" + std::to_string(i));
    for (auto a : {"a0", "a1", "a2"}) expected.push_back(a);
    EXPECT_EQ(ids, expected);

    // As few as possible: one more finished task would not have fitted.
    auto withOneMore = s;
    for (std::size_t i = kept + 1; i < 1500; ++i)
        withOneMore.tasksByID.erase(store::CompanionSnapshot::taskKey(AIProvider::codex, "work", "f" + std::to_string(i)));
    auto bigger = sealForRelay(withOneMore, source, 1, now, SIZE_MAX).value();
    EXPECT_GT(bigger.json.size(), security::relayBodyLimit);

    std::cout << "[ figure ] " << 1500 << " finished tasks with " << maxTitleCharacters << "-character titles: whole envelope "
              << whole.json.size() << " bytes; the newest " << kept << " reach the phone whole in a "
              << body->json.size() << "-byte envelope (limit " << security::relayBodyLimit << ")\n";
    RecordProperty("finished_tasks_that_fit", static_cast<int>(kept));
}

TEST(UploadBody, RefusedWhenEvenWithoutFinishedTasksItDoesNotFit) {
    struct Case {
        const char* what;
        store::CompanionSnapshot snapshot;
        std::size_t limit;
    };
    const Case cases[] = {
        {"3,000 active tasks with long titles", snapshot(10, 3000), security::relayBodyLimit},
        {"a limit below any envelope", snapshot(0), 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sealForRelay(c.snapshot, source, 1, now, c.limit).error(), UploadBodyError::tooLarge) << c.what;
}
