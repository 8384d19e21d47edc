// vigilorb-peer as the phone would run it: a real child process, documents on stdin.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "child_process.hpp"
#include "link/link_contract.hpp"
#include "peer/peer_state.hpp"
#include "security/cloud_envelope.hpp"
#include "security/pairing.hpp"
#include "security/snapshot_envelope.hpp"
#include "temp_dir.hpp"

using namespace vigilorb;

namespace {

// vigilorb-peer with `args`, `input` on its standard input.
test::Finished runPeer(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{(test::binDir() / "vigilorb-peer").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run(argv, test::baseEnvironment(), input);
}

const security::CompanionIdentity identity{"mac-0f1e2d3c-4b5a-4697-8877-665544332211", "Ada's workstation"};

security::LocalPairingKey sampleKey() { return *security::LocalPairingKey::fromBytes(security::crypto::sha256(security::crypto::bytesOf("peer test"))); }

store::CompanionSnapshot snapshot() {
    store::CompanionSnapshot s;
    s.tasksByID["k"] = TaskSnapshot{"t1", std::nullopt, "work", AIProvider::codex, "Build", TaskState::running,
                                    Date::fromReference(700000000)};
    return s;
}

}  // namespace

TEST(Peer, InvitationYieldsCompanionKeyIdentifierAndCode) {
    Date now = Date::now();
    auto inv = security::PairingInvitation::generate(identity, std::nullopt, now).value();
    auto key = security::LocalPairingKey::deriveFromInvitation(inv, now).value();
    auto run = runPeer({"invitation"}, inv.qrPayload().value());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, R"({"companionID":")" + identity.id + R"(","keyIdentifier":")" + key.keyIdentifier() +
                           R"(","verificationCode":")" + inv.verificationCode() + "\"}\n");
}

TEST(Peer, InvitationRefusals) {
    auto inv = security::PairingInvitation::generate(identity, std::nullopt, Date::fromReference(1000)).value();
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {"expired", inv.qrPayload().value(), {"invitation", "--now", "1121"}, "expired"},
        {"not yet valid", inv.qrPayload().value(), {"invitation", "--now", "969"}, "notYetValid"},
        {"not an invitation", "{\"id\":1}", {"invitation"}, "invalidInvitation"},
        {"schema", [&] { auto i = inv; i.schemaVersion = 2; return i.qrPayload().value(); }(), {"invitation", "--now", "1000"},
         "incompatibleSchema"},
        {"window", [&] { auto i = inv; i.expiresAt = i.issuedAt + 301; return i.qrPayload().value(); }(),
         {"invitation", "--now", "1000"}, "invalidValidityWindow"},
    };
    for (auto& c : cases) {
        auto run = runPeer(c.args, c.input);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.err, std::string(c.error) + "\n") << c.name;
        EXPECT_EQ(run.out, "") << c.name;
    }
}

TEST(Peer, VerifiesSignedEnvelopes) {
    auto key = sampleKey();
    Date now = Date::now();
    auto envelope = security::SignedSnapshotEnvelope::create(snapshot(), key, now).value();
    auto hex = security::crypto::hexLowercase(key.bytes());
    auto ok = runPeer({"verify", "--key", hex}, envelope);
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, security::DeviceSnapshotPayload::make(snapshot(), now).encode().value());

    auto tampered = json::parse(envelope).value();
    tampered["keyIdentifier"] = "ffffffffffffffff";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        const char* error;
    } cases[] = {
        {{"verify", "--key", security::crypto::hexLowercase(Bytes(32, 1))}, envelope, "invalidAuthenticationCode"},
        {{"verify", "--key", hex}, tampered.dump(), "invalidAuthenticationCode"},
        {{"verify", "--key", hex, "--now", std::to_string(now.sinceReference + 121)}, envelope, "envelopeExpired"},
        {{"verify", "--key", hex, "--now", std::to_string(now.sinceReference - 60)}, envelope, "envelopeFromFuture"},
        {{"verify", "--key", hex.substr(2)}, envelope, "invalidPairingKey"},
        {{"verify", "--key", hex}, "[]", "incompatibleSchema"},
    };
    for (auto& c : cases) {
        auto run = runPeer(c.args, c.input);
        EXPECT_EQ(run.status, 1) << c.error;
        EXPECT_EQ(run.err, std::string(c.error) + "\n");
    }
}

TEST(Peer, OpensSealedEnvelopes) {
    auto key = sampleKey();
    Date now = Date::fromReference(700000300.5);
    auto sealed = security::EncryptedCloudSnapshotEnvelope::seal(snapshot(), identity.id, identity.name, key, 3, now).value();
    auto ok = runPeer({"open", "--key", security::crypto::hexLowercase(key.bytes())}, sealed.encode().value());
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, security::DeviceSnapshotPayload::make(snapshot(), now).encode().value());

    auto changed = sealed;
    changed.sequence = 4;
    auto bad = runPeer({"open", "--key", security::crypto::hexLowercase(key.bytes())}, changed.encode().value());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "authenticationFailed\n");
    auto other = runPeer({"open", "--key", security::crypto::hexLowercase(Bytes(32, 2))}, sealed.encode().value());
    EXPECT_EQ(other.err, "unknownKey\n");
}

TEST(Peer, BuildsHellosTheCompanionAccepts) {
    auto key = sampleKey();
    auto run = runPeer({"hello", "--key", security::crypto::hexLowercase(key.bytes()), "--companion", identity.id, "--device", "Ada’s phone"}, "");
    ASSERT_EQ(run.status, 0) << run.err;
    auto hello = security::PairingHello::decode(run.out).value();
    EXPECT_EQ(hello.companionID, identity.id);
    EXPECT_EQ(hello.deviceName, "Ada’s phone");
    EXPECT_TRUE(hello.verify(key.bytes(), Date::now()));
    EXPECT_EQ(hello.verify(Bytes(32, 3), Date::now()), std::unexpected(security::LocalSnapshotProtocolError::invalidAuthenticationCode));
    // Each hello has its own nonce.
    auto second = runPeer({"hello", "--key", security::crypto::hexLowercase(key.bytes()), "--companion", identity.id, "--device", "P"}, "");
    EXPECT_NE(security::PairingHello::decode(second.out).value().nonce, hello.nonce);
    // A device name that is not UTF-8 cannot go into JSON: refused as input, nothing printed.
    auto latin1 = runPeer({"hello", "--key", security::crypto::hexLowercase(key.bytes()), "--companion", identity.id, "--device", "Caf\xE9"}, "");
    EXPECT_EQ(latin1.status, 1);
    EXPECT_EQ(latin1.err, "invalidInput\n");
    EXPECT_EQ(latin1.out, "");
}

TEST(Peer, UsageErrors) {
    const std::string key(64, '0');
    for (auto args : std::vector<std::vector<std::string>>{{},
                                                           {"unknown"},
                                                           {"verify"},
                                                           {"hello", "--key"},
                                                           {"verify", "--key", key, "--now", "nan"},
                                                           {"verify", "--key", key, "--now", "-inf"}}) {
        auto run = runPeer(args, "");
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("usage:"), std::string::npos);
    }
}

TEST(PeerPairing, PairStoresTheDerivedKeyInAPrivateFile) {
    test::TempDir dir;
    Date now = Date::now();
    auto inv = security::PairingInvitation::generate(identity, std::string("https://relay.example/base"), now).value();
    auto state = dir / "fresh" / "pairing.json";
    auto run = runPeer({"pair", "--state", state.string()}, inv.qrPayload().value());
    ASSERT_EQ(run.status, 0) << run.err;
    auto key = security::LocalPairingKey::deriveFromInvitation(inv, now).value();
    EXPECT_EQ(run.out, R"({"companionID":")" + identity.id + R"(","keyIdentifier":")" + key.keyIdentifier() +
                           R"(","verificationCode":")" + inv.verificationCode() + "\"}\n");

    auto stored = peer::loadPairing(state);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (peer::StoredPairing{identity.id, identity.name, key, "https://relay.example/base"}));
    EXPECT_EQ(std::filesystem::status(state).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(state.parent_path()).permissions(), std::filesystem::perms::owner_all);
    // The secret itself is never written down.
    EXPECT_EQ(test::readText(state).find(security::crypto::base64Encode(inv.secret)), std::string::npos);
    EXPECT_EQ(test::readText(state).find(security::crypto::hexLowercase(inv.secret)), std::string::npos);

    // Pairing again replaces the pairing: the old key is gone.
    auto again = security::PairingInvitation::generate(identity, std::nullopt, now).value();
    ASSERT_EQ(runPeer({"pair", "--state", state.string()}, again.qrPayload().value()).status, 0);
    EXPECT_EQ(peer::loadPairing(state)->key, security::LocalPairingKey::deriveFromInvitation(again, now).value());
    EXPECT_EQ(peer::loadPairing(state)->relayBaseURL, std::nullopt);
}

TEST(PeerPairing, RefusedInvitationLeavesTheStoredPairingAlone) {
    test::TempDir dir;
    auto state = dir / "pairing.json";
    auto inv = security::PairingInvitation::generate(identity, std::nullopt, Date::fromReference(1000)).value();
    ASSERT_EQ(runPeer({"pair", "--state", state.string(), "--now", "1000"}, inv.qrPayload().value()).status, 0);
    auto before = test::readText(state);
    struct Case {
        std::string input;
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {security::PairingInvitation::generate(identity, std::nullopt, Date::fromReference(1000)).value().qrPayload().value(),
         {"pair", "--now", "1121"}, "expired"},
        {"not json", {"pair"}, "invalidInvitation"},
    };
    for (auto& c : cases) {
        c.args.insert(c.args.end(), {"--state", state.string()});
        auto run = runPeer(c.args, c.input);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string(c.error) + "\n");
        EXPECT_EQ(test::readText(state), before);
    }
}

TEST(PeerPairing, ListenNeedsAReadablePairing) {
    test::TempDir dir;
    test::writeText(dir / "broken.json", R"({"companionID":"mac-x","key":"abcd"})");
    struct Case {
        std::filesystem::path state;
        const char* error;
    } cases[] = {
        {dir / "absent.json", "notPaired"},
        {dir / "broken.json", "unreadableState"},
        {dir.path(), "unreadableState"},  // a folder where the file should be
    };
    for (const auto& c : cases) {
        auto run = runPeer({"listen", "--state", c.state.string(), "--address", "127.0.0.1:9"}, "");
        EXPECT_EQ(run.status, 1) << c.state;
        EXPECT_EQ(run.err, std::string(c.error) + "\n") << c.state;
    }
}

TEST(PeerPairing, DefaultStateFileFollowsTheDataHome) {
    auto env = [](std::map<std::string, std::string> vars) {
        return [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional(it->second);
        };
    };
    EXPECT_EQ(peer::defaultStateFile(env({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}})), "/d/VigilorbPeer/pairing.json");
    EXPECT_EQ(peer::defaultStateFile(env({{"HOME", "/h"}})), "/h/.local/share/VigilorbPeer/pairing.json");
}

namespace {

// A loopback server that closes every connection at once: with `tls`, it answers the
// ClientHello with the link's first TLS-PSK flight (as the companion does) and then closes,
// so the receiver's next writes meet a closed socket; without, it resets on accept.
class ClosingServer {
public:
    ClosingServer(bool tls, const security::LocalPairingKey& key, const std::string& companion)
        : tls_(tls), psk_(link::sessionPreSharedKey(key, companion)), identity_(link::sessionPskIdentity(key)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx_, link::cipherSuite);
        SSL_CTX_set_app_data(ctx_, this);
        SSL_CTX_set_psk_server_callback(ctx_, [](SSL* ssl, const char* identity, unsigned char* psk, unsigned int max) -> unsigned {
            auto* self = static_cast<ClosingServer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
            if (self->identity_ != identity || self->psk_.size() > max) return 0;
            std::copy(self->psk_.begin(), self->psk_.end(), psk);
            return static_cast<unsigned>(self->psk_.size());
        });
        thread_ = std::thread([this] {
            while (true) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;  // the listener was shut down
                if (tls_) {
                    // Once the ClientHello is there, one non-blocking step: it is read, the
                    // server's flight is sent, and the step stops waiting for the client's reply.
                    pollfd p{c, POLLIN, 0};
                    ::poll(&p, 1, 10000);
                    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
                    SSL* ssl = SSL_new(ctx_);
                    SSL_set_fd(ssl, c);
                    SSL_accept(ssl);
                    SSL_free(ssl);
                    ::close(c);
                    continue;
                }
                linger reset{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(c);
            }
        });
    }
    ~ClosingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }

private:
    bool tls_;
    Bytes psk_;
    std::string identity_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(PeerNetwork, AServerThatClosesAtOnceIsAnErrorNotADeathBySignal) {
    test::TempDir dir;
    auto key = sampleKey();
    auto hex = security::crypto::hexLowercase(key.bytes());
    test::writeText(dir / "key", hex + "\n");
    test::writeText(dir / "pairing.json", R"({"companionID":")" + identity.id + R"(","key":")" + hex + "\"}");
    struct Case {
        const char* what;
        bool tls;
        std::function<std::vector<std::string>(const std::string& address)> args;
        std::vector<std::string> errors;  // where the reset lands decides which
    };
    const Case cases[] = {
        {"listen, closed after the first flight", true,
         [&](const std::string& a) {
             return std::vector<std::string>{"listen", "--state", (dir / "pairing.json").string(), "--address", a, "--timeout", "10"};
         },
         {"handshakeFailed\n", "connectionClosed\n"}},
        {"listen, reset on accept", false,
         [&](const std::string& a) {
             return std::vector<std::string>{"listen", "--state", (dir / "pairing.json").string(), "--address", a, "--timeout", "10"};
         },
         // A reset that lands before connect() returns fails the connection itself.
         {"handshakeFailed\n", "connectionClosed\n", "connectionFailed\n"}},
        {"fetch over https, reset on accept", false,
         [&](const std::string& a) {
             return std::vector<std::string>{"fetch", "--relay", "https://" + a, "--companion", identity.id, "--key-file", (dir / "key").string()};
         },
         {"relayUnavailable\n"}},
    };
    for (const auto& c : cases) {
        ClosingServer server(c.tls, key, identity.id);
        // Several times: the reset may come before or after a write.
        for (int i = 0; i < 3; ++i) {
            auto run = runPeer(c.args("127.0.0.1:" + std::to_string(server.port())), "");
            EXPECT_EQ(run.status, 1) << c.what << " (141: killed by SIGPIPE)";
            EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), run.err), c.errors.end()) << c.what << ": " << run.err;
        }
    }
}

TEST(PeerNetwork, PlainHttpRelaysOnlyOnThisMachine) {
    test::TempDir dir;
    test::writeText(dir / "key", security::crypto::hexLowercase(sampleKey().bytes()));
    struct Case {
        std::string url;
        bool allowed;
    };
    // Port 9 on loopback: nothing listens, so an allowed address ends as relayUnavailable.
    const Case cases[] = {
        {"http://relay.example.com", false},
        {"http://10.0.0.1:9", false},
        {"http://127.0.0.1.evil.example:9", false},
        {"http://127.0.0.1@evil.example:9", false},
        {"http://[::2]:9", false},
        {"http://127.0.0.1:9", true},
        {"HTTP://127.1.2.3:9/base", true},
        {"http://localhost:9", true},
        {"http://[::1]:9", true},
    };
    for (const auto& c : cases) {
        auto run = runPeer({"fetch", "--relay", c.url, "--companion", identity.id, "--key-file", (dir / "key").string()}, "");
        EXPECT_EQ(run.status, 1) << c.url;
        EXPECT_EQ(run.err, c.allowed ? "relayUnavailable\n" : "invalidRelayAddress\n") << c.url;
    }
}

TEST(PeerNetwork, KeyFromAFileInsteadOfTheArguments) {
    auto key = sampleKey();
    auto sealed = security::EncryptedCloudSnapshotEnvelope::seal(snapshot(), identity.id, identity.name, key, 3,
                                                                 Date::fromReference(700000300)).value().encode().value();
    test::TempDir dir;
    struct Case {
        const char* what;
        std::optional<std::string> fileText;  // none: no such file
        const char* error;                    // empty: opened
    };
    const Case cases[] = {
        {"hex and a newline", security::crypto::hexLowercase(key.bytes()) + "\n", ""},
        {"upper-case hex between spaces", "  " + [&] {
             auto hex = security::crypto::hexLowercase(key.bytes());
             for (auto& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return hex;
         }() + " \n", ""},
        {"another key", security::crypto::hexLowercase(Bytes(32, 2)), "unknownKey\n"},
        {"one digit short", security::crypto::hexLowercase(key.bytes()).substr(1), "invalidPairingKey\n"},
        {"empty", "", "invalidPairingKey\n"},
        {"missing", std::nullopt, "invalidPairingKey\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto file = dir / ("key" + std::to_string(n++));
        if (c.fileText) test::writeText(file, *c.fileText);
        auto run = runPeer({"open", "--key-file", file.string()}, sealed);
        EXPECT_EQ(run.err, c.error) << c.what;
        EXPECT_EQ(run.status, *c.error ? 1 : 0) << c.what;
    }
}
