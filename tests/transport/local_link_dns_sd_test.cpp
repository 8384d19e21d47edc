// The local link's DNS-SD advertisement: without an Avahi daemon, and against a private one
// (with_avahi.sh) that avahi-browse and vigilorb-peer query.
#include "local_link_fixture.hpp"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

using namespace vigilorb;
using namespace local_link_test;

namespace {

TEST(NoAvahi, ListenerRunsAndTheStatusSaysTheLinkIsNotAdvertised) {
    // Run with DBUS_SYSTEM_BUS_ADDRESS pointing nowhere: no Avahi daemon can be reached.
    transport::LocalLinkServer::Options options;
    options.listenAddress = QHostAddress::LocalHost;
    transport::LocalLinkServer server(companionID, "Ada", activeKey, {}, options);
    QStringList statuses;
    QObject::connect(&server, &transport::LocalLinkServer::reported, [&](const desktop::TransportReport& r) {
        for (const auto& line : desktop::TransportStatusBoard::linesFor(r)) statuses << QString::fromStdString(line);
    });
    server.start();
    // Reported later, so the controller's own "Waiting…" right after start() does not hide it.
    EXPECT_TRUE(statuses.isEmpty());
    ASSERT_TRUE(test::runUntil([&] { return !statuses.isEmpty(); }));
    EXPECT_EQ(statuses, QStringList{"Could not make the local connection available"});
    ASSERT_NE(server.port(), 0);
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, server.port());
    EXPECT_TRUE(test::runUntil([&] { return probe.state() == QAbstractSocket::ConnectedState; }));
}

// Inside with_avahi.sh: a private Avahi daemon on loopback, in a network namespace of its own.
class DnsSd : public LocalLink {
protected:
    // avahi-browse's resolved entries of the link's service type, as its parsable fields.
    static std::vector<QStringList> browse() {
        QProcess p;
        p.start("avahi-browse", {"-rpt", QString::fromLatin1(link::serviceType)});
        p.waitForFinished(20000);
        std::vector<QStringList> out;
        for (const auto& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n'))
            if (line.startsWith("=;")) out.push_back(line.split(';'));
        return out;
    }
    // avahi-browse writes some characters of a name as a backslash and three decimal digits.
    static QString unescaped(const QString& name) {
        QString out;
        for (qsizetype i = 0; i < name.size(); ++i) {
            if (name[i] == '\\' && i + 3 < name.size() && name.mid(i + 1, 3).toInt() > 0) {
                out += QChar(name.mid(i + 1, 3).toInt());
                i += 3;
            } else {
                out += name[i];
            }
        }
        return out;
    }
    // The resolved entry published under `name`.
    static std::optional<QStringList> entryNamed(const QString& name) {
        for (const auto& fields : browse())
            if (fields.size() >= 10 && unescaped(fields[3]) == name) return fields;
        return std::nullopt;
    }
    // vigilorb-peer listening with the pairing in state.json and no address: it has to find
    // its companion by DNS-SD.
    void listenByDiscovery(Child& peer, const QStringList& options) {
        peer.start(QString::fromLatin1(VIGILORB_PEER),
                   QStringList{"listen", "--state", QString::fromStdString((dir / "state.json").string())} + options);
    }
    void startAdvertised(store::CompanionSnapshot initial = {}) {
        transport::LocalLinkServer::Options options;
        options.advertise = true;
        startServer(std::move(initial), options);
    }
};

TEST_F(DnsSd, ServiceCarriesTheNameTxtAndPortAndThePeerFindsIt) {
    startAdvertised(snapshotWithTask("found by name"));
    std::optional<QStringList> entry;
    ASSERT_TRUE(test::runUntil([&] { return (entry = entryNamed("VLOB-44332211")).has_value(); }));
    EXPECT_EQ((*entry)[8], QString::number(server->port()));
    EXPECT_EQ((*entry)[9], QString::fromStdString("\"companion=" + companionID + "\""));

    pairPeer("state.json");
    Child peer;
    listenByDiscovery(peer, {"--count", "1", "--timeout", "30"});
    ASSERT_TRUE(peer.finish());
    ASSERT_EQ(peer.exitCode(), 0) << peer.process.readAllStandardError().toStdString();
    auto lines = peer.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(security::DeviceSnapshotPayload::decode(lines[0]).value().tasks.at(0).title, "found by name");
    EXPECT_FALSE(statuses.contains("Could not make the local connection available"));
}

TEST_F(DnsSd, TakenNameGetsTheAlternativeAndThePeerStillFindsItsCompanion) {
    // Another service already holds our name, for another companion.
    QProcess squatter;
    squatter.start("avahi-publish", {"-s", "VLOB-44332211", QString::fromLatin1(link::serviceType), "9",
                                     "companion=mac-11111111-2222-4333-8444-555555555555"});
    ASSERT_TRUE(test::runUntil([&] { return entryNamed("VLOB-44332211").has_value(); }));

    startAdvertised(snapshotWithTask("ours"));
    std::optional<QStringList> entry;
    ASSERT_TRUE(test::runUntil([&] { return (entry = entryNamed("VLOB-44332211 #2")).has_value(); }));
    EXPECT_EQ((*entry)[8], QString::number(server->port()));

    pairPeer("state.json");
    Child peer;
    listenByDiscovery(peer, {"--count", "1", "--timeout", "30"});
    ASSERT_TRUE(peer.finish());
    ASSERT_EQ(peer.exitCode(), 0) << peer.process.readAllStandardError().toStdString();
    EXPECT_EQ(security::DeviceSnapshotPayload::decode(peer.lines().at(0)).value().tasks.at(0).title, "ours");
    squatter.terminate();
    squatter.waitForFinished(5000);
}

TEST_F(DnsSd, PeerWithoutAnAdvertisedCompanionSaysSo) {
    pairPeer("state.json", "mac-99999999-2222-4333-8444-555555555555");
    Child peer;
    listenByDiscovery(peer, {"--browse-timeout", "1"});
    ASSERT_TRUE(peer.finish());
    EXPECT_EQ(peer.exitCode(), 1);
    EXPECT_EQ(peer.process.readAllStandardError().toStdString(), "companionNotFound\n");
}


}  // namespace
