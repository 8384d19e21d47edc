// The local link when others crowd it: idle connections flooding from another address, the
// waiting places of one address, an oversize hello, a receiver that stops reading.
#include "local_link_fixture.hpp"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

using namespace vigilorb;
using namespace local_link_test;

namespace {

// Idle TCP connections from one source address, each reopened 50 ms after the server closes
// it, the way a flood keeps its places.
class IdleFlood {
public:
    IdleFlood(const QHostAddress& from, quint16 port, std::size_t count, std::size_t maxReconnects)
        : from_(from), port_(port), maxReconnects_(maxReconnects) {
        for (std::size_t i = 0; i < count; ++i) {
            sockets_.push_back(std::make_unique<QTcpSocket>());
            auto* socket = sockets_.back().get();
            QObject::connect(socket, &QTcpSocket::disconnected, [this, socket] { reconnect(socket); });
            QObject::connect(socket, &QTcpSocket::errorOccurred, [this, socket] { reconnect(socket); });
            open(socket);
        }
    }
    std::size_t connected() const {
        return static_cast<std::size_t>(std::count_if(sockets_.begin(), sockets_.end(), [](const auto& s) {
            return s->state() == QAbstractSocket::ConnectedState;
        }));
    }
    std::size_t reconnects() const { return reconnects_; }

private:
    void open(QTcpSocket* socket) {
        socket->bind(from_);
        socket->connectToHost(QHostAddress::LocalHost, port_);
    }
    void reconnect(QTcpSocket* socket) {
        if (reconnects_ >= maxReconnects_) return;
        ++reconnects_;
        // Shortly, and not from inside the socket's own signal.
        QTimer::singleShot(50, socket, [this, socket] {
            socket->abort();
            open(socket);
        });
    }
    QHostAddress from_;
    quint16 port_;
    std::size_t maxReconnects_;
    std::size_t reconnects_ = 0;
    std::vector<std::unique_ptr<QTcpSocket>> sockets_;
};

TEST_F(LocalLink, PairedReceiverGetsInWhileAnotherAddressFloodsIdleConnections) {
    startServer(snapshotWithTask("through the flood"));
    pairPeer("state.json");
    auto receive = [&] {
        auto started = std::chrono::steady_clock::now();
        Child peer;
        peer.start(QString::fromLatin1(VIGILORB_PEER),
                   {"listen", "--state", QString::fromStdString((dir / "state.json").string()), "--address",
                    QString("127.0.0.1:%1").arg(server->port()), "--count", "1", "--timeout", "30"});
        EXPECT_TRUE(peer.finish());
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_EQ(peer.exitCode(), 0) << peer.process.readAllStandardError().toStdString();
        auto lines = peer.lines();
        EXPECT_EQ(lines.size(), 1u);
        if (!lines.empty()) {
            EXPECT_EQ(security::DeviceSnapshotPayload::decode(lines[0]).value().tasks.at(0).title, "through the flood");
        }
        return took;
    };
    auto alone = receive();

    // 40 idle connections from 127.0.0.2, each reopened whenever it is closed (at most 10,000
    // times: about 14 s of churn, far longer than the receiver needs).
    IdleFlood flood(QHostAddress("127.0.0.2"), server->port(), 40, 10000);
    ASSERT_TRUE(test::runUntil([&] { return flood.reconnects() >= 36 && server->waitingConnections() == link::maxWaitingPerAddress; }));
    auto flooded = receive();
    // The flood never held more than its address's places, and it was still going.
    EXPECT_LE(server->waitingConnections(), link::maxWaitingPerAddress);
    EXPECT_LT(flood.reconnects(), 10000u);
    EXPECT_EQ(admissions, 2);
    std::cout << "[ figure ] paired receiver admitted in " << alone.count() << " ms alone, " << flooded.count()
              << " ms while 127.0.0.2 held " << link::maxWaitingPerAddress << " of its 40 idle connections waiting ("
              << flood.reconnects() << " reconnects)\n";
    RecordProperty("admitted_alone_ms", static_cast<int>(alone.count()));
    RecordProperty("admitted_during_flood_ms", static_cast<int>(flooded.count()));
}

TEST_F(LocalLink, WaitingPlacesOfOneAddressAreCappedAndTheOldestGoes) {
    startServer();
    std::vector<std::unique_ptr<QTcpSocket>> waiting;
    for (std::size_t i = 0; i < link::maxWaitingPerAddress; ++i) {
        waiting.push_back(std::make_unique<QTcpSocket>());
        waiting.back()->connectToHost(QHostAddress::LocalHost, server->port());
        // One at a time, so the order of acceptance is known.
        ASSERT_TRUE(test::runUntil([&] { return server->waitingConnections() == i + 1; }));
    }
    // One more from the same address: the oldest is closed, the newest waits.
    QTcpSocket newest;
    newest.connectToHost(QHostAddress::LocalHost, server->port());
    ASSERT_TRUE(test::runUntil([&] { return waiting.front()->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(server->waitingConnections(), link::maxWaitingPerAddress);
    EXPECT_EQ(declines, std::vector<link::Decline>{link::Decline::displaced});
    for (std::size_t i = 1; i < waiting.size(); ++i) EXPECT_EQ(waiting[i]->state(), QAbstractSocket::ConnectedState) << i;
    EXPECT_EQ(newest.state(), QAbstractSocket::ConnectedState);

    // A receiver with a hello from the same address gets in all the same.
    SClient receiver;
    connect(receiver);
    receiver.sendFrame(hello());
    EXPECT_EQ(receiver.frames(1).size(), 1u);
    EXPECT_EQ(admissions, 1);
}

TEST_F(LocalLink, HelloFrameOverSixteenKiBClosesTheConnection) {
    startServer();
    SClient client;
    connect(client);
    // The header alone announces one byte too many; some payload follows.
    client.send(link::encodeFrame(std::string(link::maxHelloFrame + 1, 'x')).substr(0, 4 + 100));
    ASSERT_TRUE(client.ended());
    ASSERT_EQ(declines.size(), 1u);
    EXPECT_EQ(declines[0], link::Decline::helloTooLarge);
    EXPECT_TRUE(statuses.isEmpty());
}

TEST_F(LocalLink, ReceiverThatStopsReadingIsDroppedAtTheQueueLimit) {
    startServer();
    SClient stalled;
    connect(stalled, true);
    stalled.sendFrame(hello());
    ASSERT_TRUE(test::runUntil([&] { return admissions == 1; }));
    statuses.clear();

    // About 1.3 MiB per envelope; the receiver reads nothing, so they pile up in our buffers
    // (after the kernel's) until the limit is reached.
    auto big = snapshotWithTask(std::string(1000, 'q'), 1000);
    std::size_t sent = 0;
    std::size_t frameSize = security::SignedSnapshotEnvelope::create(big, activeKey, Date::now()).value().size();
    for (int i = 0; i < 200 && server->admittedReceivers() == 1; ++i) {
        server->setSnapshot(big);
        sent += frameSize;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(server->admittedReceivers(), 0u);
    EXPECT_GE(sent, link::maxQueuedBytes);
    ASSERT_FALSE(statuses.isEmpty());
    EXPECT_EQ(statuses.back(), "Snapshot delivery failed");
}


}  // namespace
