// vigilorb-relay: keeps the newest sealed envelope per channel and source for holders of the
// channel's token. It never sees plaintext.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "model/standard_options.hpp"
#include "relay/http_server.hpp"
#include "relay/push_sender.hpp"
#include "relay/redis_push_store.hpp"
#include "relay/redis_store.hpp"
#include "relay/sqlite_push_store.hpp"
#include "relay/sqlite_store.hpp"

using namespace vigilorb;
using namespace vigilorb::relay;

namespace {

constexpr const char* usage =
    "usage: vigilorb-relay --listen HOST:PORT (--data DIR | --redis URL [--redis-password-file FILE])\n"
    "                      [--tls-cert FILE --tls-key FILE] [--allow-plain-http] [--trust-proxy]\n"
    "                      [--page DIR | --no-page]\n"
    "                      [--max-age-days N] [--puts-per-minute N] [--auth-failures-per-minute N]\n"
    "                      [--threads N] [--max-subscribers N] [--connections-per-address N]\n"
    "                      [--request-timeout SECONDS] [--idle-timeout SECONDS]\n"
    "                      [--streams-per-address N] [--stream-memory MIB]\n"
    "                      [--push-contact mailto:ADDRESS|https://URL] [--push-allow-private-endpoints]\n"
    "HOST is a numeric address ([::1] for IPv6); PORT 0 picks a free port. Plain HTTP is only\n"
    "served on a loopback address unless --allow-plain-http is given. The phone page is served at\n"
    "the root from DIR, by default share/vigilorb-relay/page beside the bin folder when it is there.\n"
    "       vigilorb-relay --help | --version\n";

struct UsageError {
    std::string message;
};

struct Options {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> data, redis, redisPasswordFile, certificate, key, page;
    bool noPage = false;
    bool allowPlainHTTP = false, trustProxy = false;
    ServiceSettings service;
    unsigned threads = 4, maxSubscribers = 1024;
    std::optional<unsigned> connectionsPerAddress;
    unsigned requestTimeout = 30, idleTimeout = 10;
    unsigned streamsPerAddress = 16;
    double streamMemoryMiB = 64;
    std::optional<std::string> pushContact;
    bool pushAllowPrivate = false;
};

double number(const std::string& text, const char* name) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        throw UsageError{std::string(name) + " takes a non-negative number"};
    return value;
}

Options parse(int argc, char** argv) {
    Options o;
    bool listen = false;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError{name + " needs a value"};
            return argv[++i];
        };
        if (name == "--listen") {
            std::string text = value();
            auto colon = text.rfind(':');
            if (colon == std::string::npos) throw UsageError{"--listen takes HOST:PORT"};
            o.host = text.substr(0, colon);
            if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
            if (o.host == "localhost") o.host = "127.0.0.1";
            double port = number(text.substr(colon + 1), "the port");
            if (port > 65535 || port != static_cast<int>(port)) throw UsageError{"the port must be 0 to 65535"};
            o.port = static_cast<std::uint16_t>(port);
            listen = true;
        } else if (name == "--data") {
            o.data = value();
        } else if (name == "--redis") {
            o.redis = value();
        } else if (name == "--redis-password-file") {
            o.redisPasswordFile = value();
        } else if (name == "--tls-cert") {
            o.certificate = value();
        } else if (name == "--tls-key") {
            o.key = value();
        } else if (name == "--allow-plain-http") {
            o.allowPlainHTTP = true;
        } else if (name == "--trust-proxy") {
            o.trustProxy = true;
        } else if (name == "--page") {
            o.page = value();
        } else if (name == "--no-page") {
            o.noPage = true;
        } else if (name == "--max-age-days") {
            o.service.maxAgeSeconds = number(value(), "--max-age-days") * 86400;
        } else if (name == "--puts-per-minute") {
            o.service.putsPerMinute = number(value(), "--puts-per-minute");
        } else if (name == "--auth-failures-per-minute") {
            o.service.authFailuresPerMinute = number(value(), "--auth-failures-per-minute");
        } else if (name == "--threads") {
            o.threads = static_cast<unsigned>(number(value(), "--threads"));
        } else if (name == "--connections-per-address") {
            o.connectionsPerAddress = static_cast<unsigned>(number(value(), "--connections-per-address"));
        } else if (name == "--request-timeout") {
            o.requestTimeout = static_cast<unsigned>(number(value(), "--request-timeout"));
        } else if (name == "--idle-timeout") {
            o.idleTimeout = static_cast<unsigned>(number(value(), "--idle-timeout"));
        } else if (name == "--push-contact") {
            o.pushContact = value();
            if (!webpush::isContact(*o.pushContact))
                throw UsageError{"--push-contact takes a mailto: or https: URI"};
        } else if (name == "--push-allow-private-endpoints") {
            o.pushAllowPrivate = true;
        } else if (name == "--max-subscribers") {
            o.maxSubscribers = static_cast<unsigned>(number(value(), "--max-subscribers"));
        } else if (name == "--streams-per-address") {
            o.streamsPerAddress = static_cast<unsigned>(number(value(), "--streams-per-address"));
        } else if (name == "--stream-memory") {
            o.streamMemoryMiB = number(value(), "--stream-memory");
            if (o.streamMemoryMiB < 4) throw UsageError{"--stream-memory takes at least 4 (MiB)"};
        } else {
            throw UsageError{"unknown option " + name};
        }
    }
    if (!listen) throw UsageError{"--listen is required"};
    if (!o.data && !o.redis) throw UsageError{"--data or --redis is required"};
    if (o.certificate.has_value() != o.key.has_value()) throw UsageError{"--tls-cert and --tls-key go together"};
    if (o.redisPasswordFile && !o.redis) throw UsageError{"--redis-password-file goes with --redis"};
    if (o.threads == 0) o.threads = 1;
    return o;
}

// Push services want a way to reach whoever runs the relay; without --push-contact that is the
// postmaster of this host.
std::string defaultPushContact() {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    std::string contact = std::string("mailto:postmaster@") + host;
    return webpush::isContact(contact) ? contact : "mailto:postmaster@localhost";
}

bool isLoopbackHost(const std::string& host) { return host.starts_with("127.") || host == "::1"; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The Redis address with the password from its file, if one is given. Neither the URL nor the
// password is ever printed.
RedisAddress redisAddress(const Options& o) {
    auto address = parseRedisURL(*o.redis);
    if (!address) throw UsageError{std::string("--redis: not a Redis address; ") + redisAddressForms};
    if (o.redisPasswordFile) {
        if (!address->password.empty())
            throw UsageError{"the Redis password goes either in the URL or in --redis-password-file, not both"};
        std::ifstream in(*o.redisPasswordFile, std::ios::binary);
        if (!in) throw UsageError{"cannot read the Redis password file " + *o.redisPasswordFile};
        std::string password(std::istreambuf_iterator<char>(in), {});
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
        if (password.empty()) throw UsageError{"the Redis password file " + *o.redisPasswordFile + " is empty"};
        address->password = std::move(password);
    }
    return *address;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto answered = answerHelpOrVersion(argc, argv, "vigilorb-relay", VIGILORB_VERSION, usage)) return *answered;
    Options o;
    std::optional<RedisAddress> redis;
    try {
        o = parse(argc, argv);
        if (o.redis) redis = redisAddress(o);
    } catch (const UsageError& e) {
        std::cerr << "vigilorb-relay: " << e.message << "\n" << usage;
        return 2;
    }
    if (!o.certificate && !isLoopbackHost(o.host) && !o.allowPlainHTTP) {
        std::cerr << "vigilorb-relay: refusing plain HTTP on the non-loopback address " << o.host
                  << "; give --tls-cert and --tls-key, listen on loopback behind a TLS proxy, or pass "
                     "--allow-plain-http\n";
        return 2;
    }
    // SIGPIPE from a vanished client must not end the server; the rest are awaited below.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        std::unique_ptr<Store> store;
        if (redis)
            store = std::make_unique<RedisStore>(std::move(*redis));
        else
            store = std::make_unique<SQLiteStore>(*o.data);
        RelayService service(*store, o.service);
        ServerOptions server;
        server.host = o.host;
        server.port = o.port;
        server.threads = o.threads;
        server.maxSubscribers = o.maxSubscribers;
        server.streamsPerAddress = o.streamsPerAddress;
        server.streamMemory = static_cast<std::size_t>(o.streamMemoryMiB * 1024 * 1024);
        server.trustProxy = o.trustProxy;
        // Behind a proxy every client arrives from the proxy's address.
        if (o.trustProxy) server.connectionsPerAddress = 0;
        if (o.connectionsPerAddress) server.connectionsPerAddress = *o.connectionsPerAddress;
        server.requestDeadline = std::chrono::seconds(std::max(1u, o.requestTimeout));
        server.idleTimeoutSeconds = std::max(1u, o.idleTimeout);
        auto pageFolder = o.page ? std::optional<std::filesystem::path>(*o.page) : StaticFiles::besideExecutable();
        if (pageFolder && !o.noPage) {
            auto page = StaticFiles::load(*pageFolder);
            if (!page) throw std::runtime_error(page.error());
            server.page = std::make_shared<const StaticFiles>(std::move(*page));
        }
        if (o.certificate) {
            server.tlsCertificatePEM = readFile(*o.certificate);
            server.tlsKeyPEM = readFile(*o.key);
        }
        // Push: the key every process on this store shares, and the sender thread.
        std::unique_ptr<PushStore> pushStore;
        if (o.redis)
            pushStore = std::make_unique<RedisPushStore>(static_cast<RedisStore&>(*store));
        else
            pushStore = std::make_unique<SQLitePushStore>(static_cast<SQLiteStore&>(*store));
        auto pushKey = webpush::KeyPair::fromPEM(pushStore->vapidKey(webpush::KeyPair::generate().pem()));
        if (!pushKey) throw std::runtime_error("the stored push key is not a P-256 private key");
        PushSenderOptions push;
        push.contact = o.pushContact.value_or(defaultPushContact());
        push.allowPrivateEndpoints = o.pushAllowPrivate;
        std::mutex logMutex;
        PushSender sender(*pushStore, *pushKey, push, [&logMutex](const std::string& line) {
            std::lock_guard lock(logMutex);
            std::cerr << "vigilorb-relay: " << line << std::endl;
        });
        service.enablePush(PushApi{pushStore.get(), webpush::base64url(pushKey->publicKey()),
                                   [&sender](const std::string& channel, const StoredEnvelope& stored) {
                                       sender.envelopeStored(channel, stored);
                                   }});
        sender.start();
        HttpServer http(service, *store, server);
        store->setListener([&http](const std::string& channel, const StoredEnvelope& stored) {
            http.publish(channel, stored);
        });
        store->setGapListener([&http] { http.refetchAll(); });
        http.start();
        std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
        std::cout << "vigilorb-relay listening on " << (o.certificate ? "https://" : "http://") << host << ":"
                  << http.port() << std::endl;
        int received = 0;
        sigwait(&stopSignals, &received);
        store->setListener(nullptr);
        store->setGapListener(nullptr);
        http.stop();
        sender.stop();
    } catch (const std::exception& e) {
        std::cerr << "vigilorb-relay: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
