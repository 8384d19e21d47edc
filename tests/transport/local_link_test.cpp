// The local link over real sockets and real TLS: LocalLinkServer against vigilorb-peer (OpenSSL
// in another process) and against OpenSSL's own s_client, whose standard streams the tests
// frame and unframe. This file: the handshake, the hello and what an admitted receiver gets.
#include "local_link_fixture.hpp"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

using namespace vigilorb;
using namespace local_link_test;

namespace {

TEST_F(LocalLink, HandshakeNeedsTheDerivedKeyAndItsIdentity) {
    startServer(snapshotWithTask("Build"));
    struct Case {
        const char* what;
        Bytes psk;
        std::string identity;
        bool completes;
    };
    const std::string rightIdentity = link::sessionPskIdentity(activeKey);
    const Case cases[] = {
        {"derived key, key identifier", link::sessionPreSharedKey(activeKey, companionID), rightIdentity, true},
        {"another pairing key", link::sessionPreSharedKey(otherKey, companionID), rightIdentity, false},
        {"right key, another identity", link::sessionPreSharedKey(activeKey, companionID), "0000000000000000", false},
        {"right key, the other key's identity", link::sessionPreSharedKey(activeKey, companionID),
         link::sessionPskIdentity(otherKey), false},
        {"the pairing key itself, not derived", activeKey.bytes(), rightIdentity, false},
        {"derived for another companion ID", link::sessionPreSharedKey(activeKey, "mac-other"), rightIdentity, false},
    };
    for (const auto& c : cases) {
        SClient client;
        client.start(server->port(), c.psk, c.identity);
        ASSERT_EQ(client.established(), c.completes) << c.what << ": " << client.errors.toStdString();
        if (!c.completes) continue;
        client.sendFrame(hello());
        auto frames = client.frames(1);
        ASSERT_EQ(frames.size(), 1u) << c.what;
        security::SnapshotNonceReplayGuard guard;
        auto payload = security::DeviceSnapshotPayload::decode(
            security::crypto::stringOf(security::SignedEnvelopeReceiver::check(frames[0], activeKey, Date::now(), guard).value())).value();
        ASSERT_EQ(payload.tasks.size(), 1u);
        EXPECT_EQ(payload.tasks[0].title, "Build");
    }
    ASSERT_TRUE(test::runUntil([&] { return server->waitingConnections() == 0 && server->admittedReceivers() == 0; }));
    // Only the admitted receiver moved the status; the failed handshakes said nothing.
    EXPECT_EQ(statuses, (QStringList{"Authenticated Pixel; reconnecting automatically\u2026", "Phone connected",
                                     "Read-only snapshot sent", "Waiting for a paired phone"}));
}

TEST_F(LocalLink, OnlyTlsOneTwoWithTheOneSuite) {
    startServer();
    struct Case {
        const char* what;
        QStringList protocol;
    };
    const Case cases[] = {
        {"TLS 1.3", {"-tls1_3"}},
        {"TLS 1.2, PSK without ephemeral keys", {"-tls1_2", "-cipher", "PSK-CHACHA20-POLY1305"}},
        {"TLS 1.2, ECDHE-PSK with AES-CBC", {"-tls1_2", "-cipher", "ECDHE-PSK-AES128-CBC-SHA256"}},
    };
    for (const auto& c : cases) {
        QProcess p;
        p.start("openssl", QStringList{"s_client", "-connect", QString("127.0.0.1:%1").arg(server->port()), "-psk",
                                       QString::fromStdString(security::crypto::hexLowercase(link::sessionPreSharedKey(activeKey, companionID))),
                                       "-psk_identity", QString::fromStdString(link::sessionPskIdentity(activeKey)), "-brief"} +
                               c.protocol);
        ASSERT_TRUE(test::runUntil([&] { return p.state() == QProcess::NotRunning; })) << c.what;
        EXPECT_FALSE(p.readAllStandardError().contains("CONNECTION ESTABLISHED")) << c.what;
    }
    EXPECT_EQ(admissions, 0);
}

TEST_F(LocalLink, DeclinedHellosCloseSilently) {
    startServer();
    struct Case {
        const char* what;
        std::string firstFrame;
        link::Decline reason;
    };
    const Case cases[] = {
        {"empty first frame", "", link::Decline::noHello},
        {"malformed JSON", "{\"schemaVersion\":", link::Decline::undecodableHello},
        {"another companion", hello(activeKey, "mac-11111111-2222-4333-8444-555555555555"), link::Decline::otherCompanion},
        {"stale hello", hello(activeKey, companionID, Date::now() - 120), link::Decline::failedVerification},
        {"forged with another key", hello(otherKey), link::Decline::failedVerification},
    };
    for (const auto& c : cases) {
        SClient client;
        connect(client);
        client.sendFrame(c.firstFrame);
        EXPECT_TRUE(client.frames(1).empty()) << c.what;
        ASSERT_TRUE(client.ended()) << c.what;
        ASSERT_FALSE(declines.empty()) << c.what;
        EXPECT_EQ(declines.back(), c.reason) << c.what;
    }
    EXPECT_TRUE(statuses.isEmpty()) << statuses.join("|").toStdString();

    // The same valid hello twice: admitted once, then declined for its consumed nonce.
    auto once = hello(activeKey, companionID, Date::now(), "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
    {
        SClient first;
        connect(first);
        first.sendFrame(once);
        EXPECT_EQ(first.frames(1).size(), 1u);
    }
    ASSERT_TRUE(test::runUntil([&] { return server->admittedReceivers() == 0; }));
    statuses.clear();
    SClient replay;
    connect(replay);
    replay.sendFrame(once);
    EXPECT_TRUE(replay.frames(1).empty());
    EXPECT_EQ(declines.back(), link::Decline::consumedNonce);
    EXPECT_TRUE(statuses.isEmpty());
}

TEST_F(LocalLink, BytesAfterTheHelloAreIgnored) {
    startServer(snapshotWithTask("one"));
    SClient client;
    connect(client);
    // The hello, then a second hello, junk and a header far over any limit, in one write.
    client.send(link::encodeFrame(hello()) + link::encodeFrame(hello()) + link::encodeFrame("junk") +
                std::string("\xff\xff\xff\xff", 4));
    ASSERT_EQ(client.frames(1).size(), 1u);
    client.send(std::string(100000, 'z'));
    server->setSnapshot(snapshotWithTask("two"));
    auto next = client.frames(1);
    ASSERT_EQ(next.size(), 1u);
    security::SnapshotNonceReplayGuard guard;
    auto payload = security::SignedEnvelopeReceiver::check(next[0], activeKey, Date::now(), guard).value();
    EXPECT_EQ(security::DeviceSnapshotPayload::decode(security::crypto::stringOf(payload)).value().tasks.at(0).title, "two");
    EXPECT_EQ(admissions, 1);
    EXPECT_TRUE(declines.empty());
}

TEST_F(LocalLink, PeerReceivesTheCurrentSnapshotThenEachChange) {
    startServer(snapshotWithTask("first"));
    // Nobody admitted yet: a change is kept, nothing is sent and the status does not move.
    server->setSnapshot(snapshotWithTask("current"));
    EXPECT_TRUE(statuses.isEmpty());

    pairPeer("state.json");
    Child peer;
    peer.start(QString::fromLatin1(VIGILORB_PEER),
               {"listen", "--state", QString::fromStdString((dir / "state.json").string()), "--address",
                QString("127.0.0.1:%1").arg(server->port()), "--count", "3", "--device", "Test phone", "--timeout", "30"});
    ASSERT_TRUE(test::runUntil([&] { return admissions == 1; }));
    server->setSnapshot(snapshotWithTask("second"));
    server->setSnapshot(snapshotWithTask("third"));
    ASSERT_TRUE(peer.finish());
    ASSERT_EQ(peer.exitCode(), 0) << peer.process.readAllStandardError().toStdString();
    auto lines = peer.lines();
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> titles;
    for (const auto& line : lines) titles.push_back(security::DeviceSnapshotPayload::decode(line).value().tasks.at(0).title);
    EXPECT_EQ(titles, (std::vector<std::string>{"current", "second", "third"}));

    ASSERT_TRUE(test::runUntil([&] { return server->admittedReceivers() == 0; }));
    EXPECT_EQ(statuses, (QStringList{"Authenticated Test phone; reconnecting automatically\u2026", "Phone connected",
                                     "Read-only snapshot sent", "Read-only snapshot sent", "Read-only snapshot sent",
                                     "Waiting for a paired phone"}));
}

TEST_F(LocalLink, PeerPairedFromAnInvitationIsAdmitted) {
    // What the companion does on pairing: an invitation, and the key derived from it.
    Date now = Date::now();
    auto invitation = security::PairingInvitation::generate({companionID, "Ada's workstation"}, std::nullopt, now).value();
    serverKey = security::LocalPairingKey::deriveFromInvitation(invitation, now).value();
    startServer(snapshotWithTask("paired"));

    auto state = QString::fromStdString((dir / "phone" / "pairing.json").string());
    Child pair;
    pair.start(QString::fromLatin1(VIGILORB_PEER), {"pair", "--state", state});
    auto qr = invitation.qrPayload().value();
    pair.process.write(qr.data(), static_cast<qint64>(qr.size()));
    pair.process.closeWriteChannel();
    ASSERT_TRUE(pair.finish());
    ASSERT_EQ(pair.exitCode(), 0) << pair.process.readAllStandardError().toStdString();

    Child listen;
    listen.start(QString::fromLatin1(VIGILORB_PEER), {"listen", "--state", state, "--address",
                                                      QString("127.0.0.1:%1").arg(server->port()), "--count", "1", "--timeout", "30"});
    ASSERT_TRUE(listen.finish());
    ASSERT_EQ(listen.exitCode(), 0) << listen.process.readAllStandardError().toStdString();
    EXPECT_EQ(security::DeviceSnapshotPayload::decode(listen.lines().at(0)).value().tasks.at(0).title, "paired");
}

TEST_F(LocalLink, PeerWithAnotherKeyNeverCompletesTheHandshake) {
    startServer();
    writeFile("wrong.json", R"({"companionID":")" + companionID + R"(","key":")" + security::crypto::hexLowercase(otherKey.bytes()) + "\"}");
    Child peer;
    peer.start(QString::fromLatin1(VIGILORB_PEER), {"listen", "--state", QString::fromStdString((dir / "wrong.json").string()),
                                                    "--address", QString("127.0.0.1:%1").arg(server->port()), "--timeout", "30"});
    ASSERT_TRUE(peer.finish());
    EXPECT_EQ(peer.exitCode(), 1);
    EXPECT_EQ(peer.process.readAllStandardError().toStdString(), "handshakeFailed\n");
    EXPECT_EQ(admissions, 0);
    EXPECT_TRUE(statuses.isEmpty());
}

TEST_F(LocalLink, ConnectionsWithoutTlsOrAHelloInTimeAreClosed) {
    auto options = loopback();
    options.handshakeTimeout = std::chrono::milliseconds(200);
    options.helloTimeout = std::chrono::milliseconds(600);
    startServer({}, options);

    // Plain TCP that never starts TLS: closed at the handshake deadline.
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(test::runUntil([&] { return silent.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(declines, std::vector<link::Decline>{link::Decline::handshakeTimedOut});

    // TLS completed, then nothing; then TLS and half a hello: closed at the hello deadline.
    SClient quiet, partial;
    connect(quiet);
    connect(partial);
    partial.send(link::encodeFrame(hello()).substr(0, 20));
    ASSERT_TRUE(quiet.ended());
    ASSERT_TRUE(partial.ended());
    EXPECT_EQ(std::count(declines.begin(), declines.end(), link::Decline::helloTimedOut), 2);
    EXPECT_EQ(server->waitingConnections(), 0u);
    EXPECT_TRUE(statuses.isEmpty());
}


}  // namespace

int main(int argc, char** argv) {
    vigilorb::test::qtApplication();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
