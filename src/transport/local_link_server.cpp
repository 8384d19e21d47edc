#include "transport/local_link_server.hpp"

#include <QMetaObject>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <unistd.h>

#include <algorithm>

#include "link/frame_codec.hpp"
#include "link/link_contract.hpp"
#include "security/snapshot_envelope.hpp"
#include "transport/avahi_advertiser.hpp"

namespace vigilorb::transport {

namespace {

namespace reports = desktop::transport_reports;

QByteArray toQByteArray(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// TLS 1.2, one ECDHE-PSK suite, no certificates on either side.
QSslConfiguration linkConfiguration() {
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setProtocol(QSsl::TlsV1_2);
    c.setCiphers({QSslCipher(QString::fromLatin1(link::cipherSuite), QSsl::TlsV1_2)});
    c.setPeerVerifyMode(QSslSocket::VerifyNone);
    return c;
}

// Connections are counted against the address they come from; an IPv4-mapped IPv6 address is
// its IPv4 address. Each IPv6 address counts on its own, not its /64: every host on the phone's
// network shares that prefix, so a neighbour could otherwise displace the phone itself.
std::string waitingAddressKey(const QHostAddress& peer) {
    bool isV4 = false;
    quint32 v4 = peer.toIPv4Address(&isV4);
    if (isV4) return QHostAddress(v4).toString().toStdString();
    QHostAddress withoutScope = peer;
    withoutScope.setScopeId({});
    return withoutScope.toString().toStdString();
}

}  // namespace

// Hands each accepted descriptor to the server, which wraps it in a TLS socket of its own.
class LocalLinkListener final : public QTcpServer {
public:
    explicit LocalLinkListener(LocalLinkServer* server) : QTcpServer(server), server_(server) {}

protected:
    void incomingConnection(qintptr descriptor) override { server_->accept(descriptor); }

private:
    LocalLinkServer* server_;
};

LocalLinkServer::LocalLinkServer(std::string companionID, std::string companionName, security::LocalPairingKey key,
                                 store::CompanionSnapshot initialSnapshot, Options options, QObject* parent)
    : QObject(parent),
      companionID_(std::move(companionID)),
      companionName_(std::move(companionName)),
      key_(std::move(key)),
      snapshot_(std::move(initialSnapshot)),
      options_(options),
      psk_(toQByteArray(link::sessionPreSharedKey(key_, companionID_))),
      pskIdentity_(QByteArray::fromStdString(link::sessionPskIdentity(key_))) {}

LocalLinkServer::~LocalLinkServer() {
    advertiser_.reset();
    for (auto& [socket, connection] : connections_) {
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
    connections_.clear();
}

void LocalLinkServer::start() {
    if (listener_) return;
    listener_ = new LocalLinkListener(this);
    if (!listener_->listen(options_.listenAddress, options_.port)) {
        reportLater(reports::LinkUnavailable{});
        return;
    }
    if (!options_.advertise) return;
    advertiser_ = std::make_unique<AvahiAdvertiser>();
    connect(advertiser_.get(), &AvahiAdvertiser::failed, this, [this] { emit reported(reports::LinkUnavailable{}); },
            Qt::QueuedConnection);
    advertiser_->start(link::peerDisplayName(companionID_), link::serviceType, listener_->serverPort(),
                       link::txtRecord(companionID_));
}

quint16 LocalLinkServer::port() const { return listener_ ? listener_->serverPort() : 0; }

std::size_t LocalLinkServer::waitingConnections() const {
    std::size_t n = 0;
    for (const auto& [socket, c] : connections_)
        if (c.admission->waiting()) ++n;
    return n;
}

std::size_t LocalLinkServer::admittedReceivers() const {
    std::size_t n = 0;
    for (const auto& [socket, c] : connections_)
        if (c.admission->state() == link::ReceiverAdmission::State::admitted) ++n;
    return n;
}

void LocalLinkServer::reportLater(const desktop::TransportReport& report) {
    // Queued, so that a caller which reports its own line right after start() does not hide it.
    QMetaObject::invokeMethod(this, [this, report] { emit reported(report); }, Qt::QueuedConnection);
}

void LocalLinkServer::accept(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(static_cast<int>(descriptor));
        delete socket;
        return;
    }
    Connection c;
    c.id = nextConnectionID_++;
    if (auto displaced = waitingRoom_.arrive(c.id, waitingAddressKey(socket->peerAddress()))) {
        auto it = std::find_if(connections_.begin(), connections_.end(),
                               [&](const auto& entry) { return entry.second.id == *displaced; });
        if (it != connections_.end()) {
            QSslSocket* old = it->first;
            it->second.admission->closed();
            drop(old);
            emit declined(link::Decline::displaced);
        }
    }
    socket->setSslConfiguration(linkConfiguration());
    c.socket = socket;
    c.admission = std::make_unique<link::ReceiverAdmission>(
        companionID_, key_, nonces_,
        link::ReceiverAdmission::deadlinesFrom(std::chrono::steady_clock::now(), options_.handshakeTimeout,
                                               options_.helloTimeout));
    c.deadline = new QTimer(socket);
    c.deadline->setSingleShot(true);
    c.deadline->setTimerType(Qt::PreciseTimer);
    connect(c.deadline, &QTimer::timeout, this, [this, socket] {
        auto it = connections_.find(socket);
        if (it == connections_.end()) return;
        // The timer may fire a hair early; the state machine decides against its own deadlines.
        auto step = it->second.admission->tick(std::chrono::steady_clock::now());
        if (std::holds_alternative<std::monostate>(step)) {
            armDeadline(it->second);
            return;
        }
        apply(socket, step);
    });
    armDeadline(c);

    connect(socket, &QSslSocket::preSharedKeyAuthenticationRequired, this,
            [this](QSslPreSharedKeyAuthenticator* authenticator) {
                // Another identity gets no key, which fails the handshake.
                if (authenticator->identity() == pskIdentity_) authenticator->setPreSharedKey(psk_);
            });
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        auto it = connections_.find(socket);
        if (it == connections_.end()) return;
        it->second.admission->encrypted();
        armDeadline(it->second);
    });
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadable(socket); });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] { onGone(socket); });
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) { onGone(socket); });
    connect(socket, &QSslSocket::sslErrors, this, [this, socket](const QList<QSslError>&) { onGone(socket); });
    connections_.emplace(socket, std::move(c));
    socket->startServerEncryption();
}

void LocalLinkServer::armDeadline(Connection& connection) {
    auto next = connection.admission->nextDeadline();
    if (!next) {
        connection.deadline->stop();
        return;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
    connection.deadline->start(std::max(left, std::chrono::milliseconds(1)));
}

void LocalLinkServer::onReadable(QSslSocket* socket) {
    auto it = connections_.find(socket);
    if (it == connections_.end()) return;
    while (socket->bytesAvailable() > 0) {
        constexpr qint64 readChunkBytes = 64 * 1024;
        QByteArray chunk = socket->read(readChunkBytes);
        if (chunk.isEmpty()) break;
        auto step = it->second.admission->receive(std::string_view(chunk.constData(), static_cast<std::size_t>(chunk.size())),
                                                  Date::now(), std::chrono::steady_clock::now());
        if (!std::holds_alternative<std::monostate>(step)) {
            apply(socket, step);
            if (!connections_.contains(socket)) return;
        }
    }
}

void LocalLinkServer::apply(QSslSocket* socket, const link::AdmissionStep& step) {
    auto it = connections_.find(socket);
    if (it == connections_.end()) return;
    if (auto* declinedStep = std::get_if<link::Declined>(&step)) {
        auto reason = declinedStep->reason;
        drop(socket);
        emit declined(reason);
        return;
    }
    if (auto* admittedStep = std::get_if<link::Admitted>(&step)) {
        it->second.deadline->stop();
        waitingRoom_.leave(it->second.id);
        emit reported(reports::PhoneAdmitted{admittedStep->deviceName});
        if (sendTo({socket})) emit reported(reports::SnapshotDelivered{});
        if (connections_.contains(socket)) emit admitted(QString::fromStdString(admittedStep->deviceName));
    }
}

void LocalLinkServer::drop(QSslSocket* socket) {
    auto node = connections_.extract(socket);
    if (node.empty()) return;
    waitingRoom_.leave(node.mapped().id);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void LocalLinkServer::onGone(QSslSocket* socket) {
    auto it = connections_.find(socket);
    if (it == connections_.end()) return;
    bool wasAdmitted = it->second.admission->state() == link::ReceiverAdmission::State::admitted;
    auto step = it->second.admission->closed();
    drop(socket);
    if (auto* declinedStep = std::get_if<link::Declined>(&step)) emit declined(declinedStep->reason);
    if (wasAdmitted && admittedReceivers() == 0) emit reported(reports::LastPhoneLeft{});
}

void LocalLinkServer::setSnapshot(const store::CompanionSnapshot& snapshot) {
    snapshot_ = snapshot;
    std::vector<QSslSocket*> receivers;
    for (const auto& [socket, c] : connections_)
        if (c.admission->state() == link::ReceiverAdmission::State::admitted) receivers.push_back(socket);
    // With nobody admitted, nothing is sent and the status stays as it is.
    if (receivers.empty()) return;
    if (sendTo(receivers)) emit reported(reports::SnapshotDelivered{});
}

bool LocalLinkServer::sendTo(const std::vector<QSslSocket*>& receivers) {
    auto envelope = security::SignedSnapshotEnvelope::create(snapshot_, key_, Date::now());
    if (!envelope) {
        emit reported(reports::SnapshotNotDelivered{});
        return false;
    }
    std::string frame = link::encodeFrame(*envelope);
    bool allQueued = true;
    for (auto* socket : receivers) {
        auto queued = static_cast<std::size_t>(socket->bytesToWrite() + socket->encryptedBytesToWrite());
        if (!link::mayQueue(queued, frame.size()) ||
            socket->write(frame.data(), static_cast<qint64>(frame.size())) != static_cast<qint64>(frame.size())) {
            // A receiver that stopped reading is dropped rather than left to grow our memory.
            allQueued = false;
            drop(socket);
        }
    }
    if (!allQueued) {
        emit reported(reports::SnapshotNotDelivered{});
        return false;
    }
    return true;
}

}  // namespace vigilorb::transport
