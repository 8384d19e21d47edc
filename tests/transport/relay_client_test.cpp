// The relay client against a real HTTPS server on loopback (relay_server.py), trusted through
// SSL_CERT_FILE by with_test_ca.sh, and the real vigilorb-peer opening what arrived.
#include <gtest/gtest.h>

#include <QTcpServer>

#include <memory>

#include "cloud/relay_settings.hpp"
#include "security/codec.hpp"
#include "relay_test_support.hpp"
#include "transport/cloud_relay_client.hpp"

using namespace vigilorb;
using namespace vigilorb::test;
using namespace std::chrono_literals;

namespace {

struct RelayClient : ::testing::Test {
    MemoryPreferences preferences;
    std::vector<QString> statuses;
    std::vector<std::pair<quint64, bool>> attempts;

    void SetUp() override { qtApplication(); }

    std::unique_ptr<transport::CloudRelayClient> client(const QString& base, store::CompanionSnapshot snapshot = {},
                                             transport::CloudRelayClient::Options options = {}) {
        auto key = testKey();
        auto c = std::make_unique<transport::CloudRelayClient>(security::RelayCredentials::make(base.toStdString(), key, companionID),
                                                    companionID, companionName, key, preferences,
                                                    std::move(snapshot), options);
        // The lines the status line would show for what the client reports.
        QObject::connect(c.get(), &transport::CloudRelayClient::reported, [this](const desktop::TransportReport& r) {
            for (const auto& line : desktop::TransportStatusBoard::linesFor(r)) statuses.push_back(QString::fromStdString(line));
        });
        QObject::connect(c.get(), &transport::CloudRelayClient::attemptFinished,
                         [this](quint64 n, bool ok) { attempts.emplace_back(n, ok); });
        return c;
    }
    static transport::CloudRelayClient::Options fast() {
        transport::CloudRelayClient::Options o;
        o.schedule.debounce = 300ms;
        o.schedule.retry = 300ms;
        o.requestTimeout = 10s;
        return o;
    }
};

const QString synced = "Encrypted cloud snapshot synced";
const QString offline = "Cloud sync is temporarily offline; local network and cached data remain available";

}  // namespace

TEST_F(RelayClient, AnAcceptedUploadIsAPutOfTheSealedSnapshotToTheChannelPath) {
    RelayServer server;
    ASSERT_NE(server.port(), 0);
    preferences.setInteger("relay.sequence.v1." + companionID, 41);
    auto c = client(server.base(), snapshotWithTask("First task"));
    c->start();
    ASSERT_TRUE(runUntil([&] { return !attempts.empty(); }));
    ASSERT_EQ(server.received.size(), 1u);
    const auto& r = server.received[0];
    auto key = testKey();
    auto credentials = security::RelayCredentials::make("", key, companionID);
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, QString::fromStdString("/base/v1/channels/" + credentials.channelID + "/sources/" + companionID));
    EXPECT_EQ(r.headers["Authorization"].toString(), QString::fromStdString("Bearer " + credentials.accessToken));
    EXPECT_EQ(r.headers["Content-Type"].toString(), "application/json");
    auto envelope = security::EncryptedCloudSnapshotEnvelope::decode(r.body.toStdString()).value();
    EXPECT_EQ(envelope.sequence, 42u);
    EXPECT_EQ(envelope.sourceID, companionID);
    EXPECT_EQ(envelope.sourceName, companionName);
    auto opened = openWithPeer(r.body, key);
    EXPECT_EQ(opened.status, 0) << opened.err.toStdString();
    EXPECT_TRUE(opened.out.contains("First task")) << opened.out.toStdString();
    // Only the key holder can open it.
    EXPECT_NE(openWithPeer(r.body, testKey(8)).status, 0);
    EXPECT_EQ(statuses, std::vector<QString>{synced});
    EXPECT_EQ(preferences.integer("relay.sequence.v1." + companionID), 42);
}

TEST_F(RelayClient, ChangesWithinTheDebounceBecomeOneUploadOfTheLastSnapshot) {
    RelayServer server;
    auto c = client(server.base(), {}, fast());
    c->start();
    ASSERT_TRUE(runUntil([&] { return attempts.size() == 1; }));
    c->setSnapshot(snapshotWithTask("one"));
    c->setSnapshot(snapshotWithTask("two"));
    c->setSnapshot(snapshotWithTask("three"));
    ASSERT_TRUE(runUntil([&] { return attempts.size() == 2; }));
    settle(900ms);  // three debounce spans: no further upload comes
    ASSERT_EQ(server.received.size(), 2u);
    auto opened = openWithPeer(server.received[1].body, testKey());
    EXPECT_TRUE(opened.out.contains("three")) << opened.out.toStdString();
    EXPECT_FALSE(opened.out.contains("two"));
    EXPECT_EQ(attempts[1], (std::pair<quint64, bool>{2, true}));
}

TEST_F(RelayClient, AnswersOutsideTwoHundredAreOfflineAndRetriedWithNewNumbersUntilAccepted) {
    for (const char* status : {"300", "401", "500"}) {
        SCOPED_TRACE(status);
        RelayServer server;
        server.command(QByteArray("status ") + status);
        preferences.remove("relay.sequence.v1." + companionID);
        statuses.clear();
        attempts.clear();
        auto c = client(server.base(), {}, fast());
        c->start();
        ASSERT_TRUE(runUntil([&] { return attempts.size() == 2; }));  // the first try and a retry
        EXPECT_EQ(statuses.front(), offline);
        EXPECT_FALSE(preferences.integer("relay.sequence.v1." + companionID));
        server.command("status 204");
        ASSERT_TRUE(runUntil([&] { return !attempts.empty() && attempts.back().second; }));
        auto accepted = attempts.back().first;
        EXPECT_GE(accepted, 3u);
        EXPECT_EQ(statuses.back(), synced);
        EXPECT_EQ(preferences.integer("relay.sequence.v1." + companionID), static_cast<long long>(accepted));
        settle(700ms);  // the success ended the retries
        EXPECT_EQ(attempts.back().first, accepted);
    }
}

TEST_F(RelayClient, AnUploadAsksForAPushOnlyForWhatThePhoneNotifiesAbout) {
    auto approval = snapshotWithTask("Ship the notes");
    approval.tasksByID.begin()->second.state = TaskState::waitingApproval;
    PendingAction action{"p1", std::nullopt, "t1", "work", AIProvider::claude, PendingActionKind::command,
                         Date::fromReference(800000000)};
    approval.pendingActionsByID[store::CompanionSnapshot::actionKey(action)] = action;
    auto quotaTick = approval;
    AccountQuotaSnapshot quota{std::nullopt, "work", AIProvider::claude,
                               {{QuotaWindowKind::fiveHour, 12, Date::now() + 3600, std::nullopt}}, Date::now()};
    quotaTick.quotasByAccount[store::CompanionSnapshot::quotaKey(quota.provider, quota.accountID)] = quota;
    auto failed = quotaTick;
    TaskSnapshot broken{"t2", std::nullopt, "work", AIProvider::claude, "Break the build", TaskState::failed,
                        Date::fromReference(800000001)};
    failed.tasksByID[store::CompanionSnapshot::taskKey(broken)] = broken;
    auto renamed = failed;
    renamed.tasksByID.begin()->second.title = "Ship the release notes";

    RelayServer server;
    // The push header of each request the relay received, "" where there was none.
    auto hints = [&] {
        std::vector<QString> out;
        for (const auto& r : server.received) out.push_back(r.headers.value("Vigilorb-Push").toString());
        return out;
    };
    auto c = client(server.base(), snapshotWithTask("Ship the notes"), fast());
    c->start();
    ASSERT_TRUE(runUntil([&] { return attempts.size() == 1; }));
    c->setSnapshot(approval);
    ASSERT_TRUE(runUntil([&] { return attempts.size() == 2; }));
    c->setSnapshot(quotaTick);
    ASSERT_TRUE(runUntil([&] { return attempts.size() == 3; }));
    EXPECT_EQ(hints(), (std::vector<QString>{"", "notify", ""}));

    // Attempts are compared with what the relay last accepted: every retry of a failed upload
    // asks for the push its change deserves, until one is stored.
    server.command("status 503");
    c->setSnapshot(failed);
    ASSERT_TRUE(runUntil([&] { return attempts.size() == 5; }));
    server.command("status 204");
    ASSERT_TRUE(runUntil([&] { return attempts.back().second; }));
    auto stored = attempts.size();
    c->setSnapshot(renamed);
    ASSERT_TRUE(runUntil([&] { return attempts.size() == stored + 1; }));
    std::vector<QString> expected{"", "notify", ""};
    expected.resize(stored, "notify");
    expected.push_back("");
    EXPECT_EQ(hints(), expected);

    // A client started anew does not know what the relay holds: an approval waiting is told
    // again, a failed task is not.
    auto settled = failed;
    settled.pendingActionsByID.clear();
    settled.tasksByID.begin()->second.state = TaskState::running;
    for (const auto& [snapshot, hint] : {std::pair{approval, "notify"}, {settled, ""}}) {
        c.reset();
        server.received.clear();
        attempts.clear();
        c = client(server.base(), snapshot, fast());
        c->start();
        ASSERT_TRUE(runUntil([&] { return attempts.size() == 1; }));
        EXPECT_EQ(hints(), std::vector<QString>{hint});
    }
}

TEST_F(RelayClient, TooLargeIsSaidOnceAndNotRetriedUntilTheSnapshotChanges) {
    // Active tasks alone over the relay's limit: nothing can be left out, nothing is sent.
    store::CompanionSnapshot huge;
    for (int i = 0; i < 3000; ++i) {
        TaskSnapshot t{"t" + std::to_string(i), std::nullopt, "work", AIProvider::claude, std::string(480, 'x'),
                       TaskState::running, Date::fromReference(800000000 + i)};
        huge.tasksByID[store::CompanionSnapshot::taskKey(t)] = t;
    }
    struct Case {
        const char* what;
        store::CompanionSnapshot snapshot;
        const char* relayStatus;
        std::size_t requests;
    };
    const Case cases[] = {
        {"a snapshot that cannot fit", huge, "204", 0},
        {"a relay that answers 413", snapshotWithTask("fits here"), "413", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RelayServer server;
        server.command(QByteArray("status ") + c.relayStatus);
        statuses.clear();
        attempts.clear();
        auto client_ = client(server.base(), c.snapshot, fast());
        client_->start();
        ASSERT_TRUE(runUntil([&] { return attempts.size() == 1; }));
        settle(900ms);  // three retry spans: no second attempt
        EXPECT_EQ(attempts.size(), 1u);
        EXPECT_EQ(server.received.size(), c.requests);
        EXPECT_EQ(statuses, std::vector<QString>{
            "Cloud sync paused: the current state is too large for the relay; local network remains available"});
        // A change is tried again; one that fits is synced.
        server.command("status 204");
        client_->setSnapshot(snapshotWithTask("smaller now"));
        ASSERT_TRUE(runUntil([&] { return attempts.size() == 2; }));
        EXPECT_TRUE(attempts.back().second);
        EXPECT_EQ(statuses.back(), synced);
    }
}

TEST_F(RelayClient, ARelayThatAnswersTooLateIsOffline) {
    RelayServer server;
    server.command("delay 5");
    auto options = fast();
    options.requestTimeout = 500ms;
    options.schedule.retry = 60s;
    auto c = client(server.base(), {}, options);
    QElapsedTimer clock;
    clock.start();
    c->start();
    ASSERT_TRUE(runUntil([&] { return !attempts.empty(); }));
    EXPECT_LT(clock.elapsed(), 4000);  // given up, not answered
    EXPECT_EQ(attempts[0], (std::pair<quint64, bool>{1, false}));
    EXPECT_EQ(statuses, std::vector<QString>{offline});
}

TEST_F(RelayClient, ARelayThatIsDownIsOfflineAndRetried) {
    quint16 port;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    auto c = client(QString("https://127.0.0.1:%1").arg(port), {}, fast());
    c->start();
    ASSERT_TRUE(runUntil([&] { return attempts.size() >= 2; }));
    EXPECT_EQ(attempts[0], (std::pair<quint64, bool>{1, false}));
    EXPECT_EQ(attempts[1], (std::pair<quint64, bool>{2, false}));
    EXPECT_EQ(statuses.front(), offline);
    EXPECT_FALSE(preferences.integer("relay.sequence.v1." + companionID));
}

TEST_F(RelayClient, ACertificateFromAnotherAuthorityIsNeverSentTheSnapshot) {
    RelayServer server("rogue");
    ASSERT_NE(server.port(), 0);
    auto c = client(server.base(), snapshotWithTask("secret title"), fast());
    c->start();
    ASSERT_TRUE(runUntil([&] { return attempts.size() >= 2; }));
    EXPECT_FALSE(attempts[0].second);
    EXPECT_FALSE(attempts[1].second);
    EXPECT_EQ(statuses.front(), offline);
    settle(200ms);
    EXPECT_TRUE(server.received.empty());
}

TEST_F(RelayClient, AClientDroppedDuringAnUploadSaysNothingMore) {
    RelayServer server;
    server.command("delay 2");
    auto c = client(server.base(), {}, fast());
    c->start();
    ASSERT_TRUE(runUntil([&] { return !server.received.empty(); }));
    c.reset();
    settle(300ms);
    EXPECT_TRUE(statuses.empty());
    EXPECT_TRUE(attempts.empty());
}
