#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>

#include <nlohmann/json.hpp>

#include "app/notifications.hpp"
#include "model/files.hpp"
#include "store/snapshot.hpp"
#include "window_fixture.hpp"

using namespace vigilorb;
using namespace vigilorb::test;

namespace {

// The recording notification server on this test's private session bus.
struct NotificationServer {
    TempDir dir;
    std::filesystem::path record = dir / "notifications.jsonl";
    QProcess process;

    NotificationServer() {
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start("/usr/bin/python3", {QString::fromStdString(std::string(std::getenv("VIGILORB_SOURCE_DIR")) +
                                                                  "/tests/app/notification_server.py"),
                                           QString::fromStdString(record.string())});
    }
    ~NotificationServer() {
        process.kill();
        process.waitForFinished();
    }
    bool ready() {
        return eventually([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications").value();
        });
    }
    std::vector<nlohmann::json> received() {
        std::vector<nlohmann::json> all;
        if (!std::filesystem::exists(record)) return all;
        std::istringstream lines(readText(record));
        for (std::string line; std::getline(lines, line);) all.push_back(nlohmann::json::parse(line));
        return all;
    }
};

NormalizedProviderEvent pending(const std::string& id, const std::string& taskID) {
    return NormalizedProviderEvent::pendingAction(PendingAction{id, std::nullopt, taskID, "work", AIProvider::claude,
                                                                PendingActionKind::permissions, Date::now()});
}

NormalizedProviderEvent waiting(const std::string& id, const std::string& title) {
    return NormalizedProviderEvent::task(
        TaskSnapshot{id, std::nullopt, "work", AIProvider::claude, title, TaskState::waitingApproval, Date::now()});
}

// A runtime on a snapshot stored before its start and fed only by the test, its notification
// switch in memory, and what it sends going to the session bus.
struct NotifyingRuntime {
    TempDir dir;
    MemoryPreferences preferences;
    std::unique_ptr<runtime::ProviderRuntimeController> runtime;
    app::DesktopNotifications notifications;

    explicit NotifyingRuntime(const store::CompanionSnapshot& stored) {
        auto snapshotFile = dir / "snapshot-v1.json";
        EXPECT_TRUE(files::writeAtomically(snapshotFile, store::encodeSnapshot(stored)));
        runtime::ProviderRuntimeOptions options;
        options.snapshotFile = snapshotFile;
        options.preferences = &preferences;
        options.sides = {};
        options.claudeCLIFallbackFolders = {};
        options.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        runtime = std::make_unique<runtime::ProviderRuntimeController>(std::move(options));
    }
    std::function<bool()> enabled() {
        return [this] { return preferences.boolean(app::notifyApprovalsKey).value_or(true); };
    }
    void switchTo(bool on) { preferences.setBoolean(app::notifyApprovalsKey, on); }
    void send(const std::string& summary, const std::string& body) {
        notifications.notify(QString::fromStdString(summary), QString::fromStdString(body));
    }
    bool startedUp() {
        bool started = false;
        QObject::connect(runtime.get(), &runtime::ProviderRuntimeController::startedUp, [&] { started = true; });
        return eventually([&] { return started; });
    }
};

TEST(ApprovalNotifications, OnePerNewPendingActionNoneForThoseFoundAtStartUpAndNoneWhenSwitchedOff) {
    application();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under with_session_bus.sh";
    NotificationServer server;
    ASSERT_TRUE(server.ready());

    // Stored before the start: an approval that was already pending.
    store::CompanionSnapshot stored;
    auto oldTask = TaskSnapshot{"old", std::nullopt, "work", AIProvider::claude, "Old task", TaskState::waitingApproval, Date::now()};
    stored.tasksByID[store::CompanionSnapshot::taskKey(oldTask)] = oldTask;
    auto oldAction = PendingAction{"p-old", std::nullopt, "old", "work", AIProvider::claude, PendingActionKind::permissions, Date::now()};
    stored.pendingActionsByID[store::CompanionSnapshot::actionKey(oldAction)] = oldAction;
    NotifyingRuntime fixture(stored);
    auto& runtime = *fixture.runtime;
    app::ApprovalNotifications approvals(runtime, fixture.enabled(), [&](const desktop::PendingActionNotification& n) {
        fixture.send(n.summary, n.body);
    });
    ASSERT_TRUE(fixture.startedUp());
    ASSERT_EQ(runtime.snapshot().pendingActionsByID.size(), 1u);

    runtime.recordEvents({waiting("t1", "Fix the login test"), pending("p1", "t1")}, "Claude/work");
    ASSERT_TRUE(eventually([&] { return server.received().size() == 1; }));

    // Switched off: a new request passes silently, and is not announced when switched on again.
    fixture.switchTo(false);
    runtime.recordEvents({waiting("t2", "Quiet one"), pending("p2", "t2")}, "Claude/work");
    fixture.switchTo(true);
    runtime.recordEvents({waiting("t3", "Deploy"), pending("p3", "t3")}, "Claude/work");
    ASSERT_TRUE(eventually([&] { return server.received().size() == 2; }));
    // The same snapshot again: nothing new.
    runtime.publish(runtime.snapshot());
    QTest::qWait(300);

    auto all = server.received();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["app_name"], "Tallyloom Companion");
    EXPECT_EQ(all[0]["summary"], "Claude is waiting for approval");
    EXPECT_EQ(all[0]["body"], "work \u00B7 Fix the login test \u00B7 Permission request");
    EXPECT_EQ(all[0]["hints"]["desktop-entry"], "com.tarnbrook.VigilorbCompanion");
    EXPECT_EQ(all[0]["app_icon"], "com.tarnbrook.VigilorbCompanion");
    EXPECT_EQ(all[1]["body"], "work \u00B7 Deploy \u00B7 Permission request");
}

NormalizedProviderEvent quotaAt(double fiveHour, double sevenDay) {
    AccountQuotaSnapshot quota;
    quota.accountID = "work";
    quota.provider = AIProvider::claude;
    quota.windows = {{QuotaWindowKind::fiveHour, fiveHour, Date::now() + 7530, std::nullopt},
                     {QuotaWindowKind::sevenDay, sevenDay, std::nullopt, std::nullopt}};
    quota.capturedAt = Date::now();
    return NormalizedProviderEvent::quota(quota);
}

TEST(QuotaNotifications, EachThresholdOnceNoneForTheStateAtStartUpAndNoneWhenSwitchedOff) {
    application();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under with_session_bus.sh";
    NotificationServer server;
    ASSERT_TRUE(server.ready());

    // Stored before the start, without a source: a 5-hour window already past 80 %. The events
    // below come from a named source; both report the same account.
    store::CompanionSnapshot stored;
    auto storedQuota = std::get<AccountQuotaSnapshot>(quotaAt(85, 10).value);
    stored.quotasByAccount[storedQuota.id()] = storedQuota;
    NotifyingRuntime fixture(stored);
    auto& runtime = *fixture.runtime;
    app::QuotaNotifications alerts(runtime, fixture.enabled(), [&](const desktop::QuotaNotification& n) {
        fixture.send(n.summary, n.body);
    });
    ASSERT_TRUE(fixture.startedUp());

    runtime.recordEvents({quotaAt(90, 10)}, "Claude/work");  // still the 80 % found at start-up
    runtime.recordEvents({quotaAt(100, 10)}, "Claude/work");
    ASSERT_TRUE(eventually([&] { return server.received().size() == 1; }));
    // Switched off: the 7-day window's 80 % passes silently and is not announced later.
    fixture.switchTo(false);
    runtime.recordEvents({quotaAt(100, 85)}, "Claude/work");
    fixture.switchTo(true);
    runtime.recordEvents({quotaAt(100, 100)}, "Claude/work");
    ASSERT_TRUE(eventually([&] { return server.received().size() == 2; }));
    runtime.recordEvents({quotaAt(100, 100)}, "Claude/work");
    QTest::qWait(300);

    auto all = server.received();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["summary"], "Claude 5-hour quota at 100%");
    EXPECT_EQ(all[0]["body"], "work \u00B7 resets in 2 h 5 min");
    EXPECT_EQ(all[1]["summary"], "Claude 7-day quota at 100%");
    EXPECT_EQ(all[1]["body"], "work");
}

TEST(ApprovalNotifications, WithoutANotificationServerNothingBreaks) {
    application();
    // No server owns the name on this bus: the call goes nowhere and nobody waits.
    app::DesktopNotifications notifications;
    EXPECT_TRUE(notifications.notify("summary", "body"));
    app::DesktopNotifications unconnected(QDBusConnection("nonexistent"));
    EXPECT_FALSE(unconnected.notify("summary", "body"));
}

}  // namespace
