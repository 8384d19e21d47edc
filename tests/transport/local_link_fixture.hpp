// What the local link tests share: fixed keys and identity, a snapshot maker, child processes
// (vigilorb-peer, `openssl s_client`) run while the server's event loop keeps running, and the
// fixture that starts a LocalLinkServer on loopback and records what it reports.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <iostream>
#include <memory>

#include "link/frame_codec.hpp"
#include "link/link_contract.hpp"
#include "security/pairing.hpp"
#include "security/snapshot_envelope.hpp"
#include "qt.hpp"
#include "temp_dir.hpp"
#include "transport/local_link_server.hpp"

namespace local_link_test {

using namespace vigilorb;

inline const std::string companionID = "mac-0f1e2d3c-4b5a-4697-8877-665544332211";
inline const security::LocalPairingKey activeKey = *security::LocalPairingKey::fromBytes(Bytes(32, 0x5a));
inline const security::LocalPairingKey otherKey = *security::LocalPairingKey::fromBytes(Bytes(32, 0x01));

inline store::CompanionSnapshot snapshotWithTask(const std::string& title, std::size_t tasks = 1) {
    store::CompanionSnapshot s;
    for (std::size_t i = 0; i < tasks; ++i) {
        auto id = "t" + std::to_string(i);
        s.tasksByID[id] = TaskSnapshot{id,    std::nullopt,       "work", AIProvider::codex,
                                       title, TaskState::running, Date::fromReference(700000000 + static_cast<double>(i))};
    }
    return s;
}

// A child process whose output is collected while the server's event loop keeps running.
struct Child {
    QProcess process;

    void start(const QString& program, const QStringList& args) {
        process.setProgram(program);
        process.setArguments(args);
        process.start();
        EXPECT_TRUE(process.waitForStarted(10000)) << program.toStdString();
    }
    bool finish(int ms = 30000) {
        return test::runUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::milliseconds(ms));
    }
    int exitCode() const { return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1; }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& line : process.readAllStandardOutput().split('\n'))
            if (!line.isEmpty()) out.push_back(line.toStdString());
        return out;
    }
    ~Child() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

// `openssl s_client` with a PSK, TLS 1.2 and the link's one suite: an independent receiver.
struct SClient {
    QProcess process;
    QProcess stall;  // with stall(): takes s_client's output and never reads it
    link::FrameDecoder decoder{link::maxEnvelopeFrame};
    QByteArray errors;

    void start(quint16 port, const Bytes& psk, const std::string& identity, bool stalled = false) {
        process.setProgram("openssl");
        process.setArguments({"s_client", "-connect", QString("127.0.0.1:%1").arg(port), "-tls1_2", "-cipher",
                              QString::fromLatin1(link::cipherSuite), "-psk",
                              QString::fromStdString(security::crypto::hexLowercase(psk)), "-psk_identity",
                              QString::fromStdString(identity), "-brief"});
        if (stalled) {
            // A full pipe stops s_client, which then stops reading the socket.
            process.setStandardOutputProcess(&stall);
            stall.start("sleep", {"600"});
        }
        process.start();
        EXPECT_TRUE(process.waitForStarted(10000));
    }
    // True once the handshake completed; false when s_client gave up.
    bool established() {
        test::runUntil([&] {
            errors += process.readAllStandardError();
            return errors.contains("CONNECTION ESTABLISHED") || process.state() == QProcess::NotRunning;
        });
        errors += process.readAllStandardError();
        return errors.contains("CONNECTION ESTABLISHED");
    }
    void send(const std::string& bytes) { process.write(bytes.data(), static_cast<qint64>(bytes.size())); }
    void sendFrame(const std::string& payload) { send(link::encodeFrame(payload)); }
    // Up to `count` frames; fewer when the companion ends the session first.
    std::vector<std::string> frames(std::size_t count) {
        std::vector<std::string> out;
        test::runUntil([&] {
            auto chunk = process.readAllStandardOutput();
            decoder.feed(std::string_view(chunk.constData(), static_cast<std::size_t>(chunk.size())));
            while (auto f = decoder.next()) out.push_back(*f);
            return out.size() >= count || process.state() == QProcess::NotRunning;
        });
        return out;
    }
    bool ended() { return test::runUntil([&] { return process.state() == QProcess::NotRunning; }); }
    ~SClient() {
        for (auto* p : {&process, &stall}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }
};

class LocalLink : public ::testing::Test {
protected:
    test::TempDir dir;
    std::unique_ptr<transport::LocalLinkServer> server;
    QStringList statuses;
    std::vector<link::Decline> declines;
    int admissions = 0;
    security::LocalPairingKey serverKey = activeKey;

    void startServer(store::CompanionSnapshot initial = {}, transport::LocalLinkServer::Options options = loopback()) {
        server = std::make_unique<transport::LocalLinkServer>(companionID, "Ada's workstation", serverKey, std::move(initial), options);
        // The lines the status line would show for what the server reports.
        QObject::connect(server.get(), &transport::LocalLinkServer::reported, [this](const desktop::TransportReport& r) {
            for (const auto& line : desktop::TransportStatusBoard::linesFor(r)) statuses << QString::fromStdString(line);
        });
        QObject::connect(server.get(), &transport::LocalLinkServer::declined, [this](link::Decline d) { declines.push_back(d); });
        QObject::connect(server.get(), &transport::LocalLinkServer::admitted, [this](const QString&) { ++admissions; });
        server->start();
        ASSERT_NE(server->port(), 0);
    }

    static transport::LocalLinkServer::Options loopback() {
        transport::LocalLinkServer::Options o;
        o.advertise = false;
        o.listenAddress = QHostAddress::LocalHost;
        return o;
    }

    std::string writeFile(const std::string& name, const std::string& bytes) {
        test::writeText(dir / name, bytes);
        return (dir / name).string();
    }

    static std::string hello(const security::LocalPairingKey& key = activeKey, const std::string& id = companionID,
                             Date created = Date::now(), std::string nonce = {}) {
        return security::PairingHello::make(key.bytes(), id, "Pixel", created, std::move(nonce)).encode().value();
    }

    // s_client with the session key and identity a receiver derives from the active key.
    void connect(SClient& client, bool stalled = false) {
        client.start(server->port(), link::sessionPreSharedKey(activeKey, companionID),
                     link::sessionPskIdentity(activeKey), stalled);
        ASSERT_TRUE(client.established()) << client.errors.toStdString();
    }

    void pairPeer(const std::string& state, const std::string& id = companionID) {
        // The same file `vigilorb-peer pair` writes; the key here is fixed so the server can use it.
        writeFile(state, R"({"companionID":")" + id + R"(","key":")" + security::crypto::hexLowercase(activeKey.bytes()) + "\"}");
    }
};

}  // namespace local_link_test
