// vigilorb-relay: keeps the newest sealed envelope per channel and source for holders of the
// channel's token. It never sees plaintext.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model/standard_options.hpp"
#include "platform/host_name.hpp"
#include "relay/command_line.hpp"
#include "relay/http_server.hpp"
#include "relay/push_sender.hpp"
#include "relay/redis_push_store.hpp"
#include "relay/redis_store.hpp"
#include "relay/sqlite_push_store.hpp"
#include "relay/sqlite_store.hpp"

using namespace vigilorb;
using namespace vigilorb::relay;

namespace {

// Push services want a way to reach whoever runs the relay; without --push-contact that is the
// postmaster of this host.
std::string defaultPushContact() {
    std::string contact = "mailto:postmaster@" + platform::kernelHostName().value_or("");
    return webpush::isContact(contact) ? contact : "mailto:postmaster@localhost";
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The relay's whole life once its options are settled: 1 with a message when it cannot start,
// 0 after SIGINT or SIGTERM.
int serve(const Options& o, std::optional<RedisAddress> redis, const sigset_t& stopSignals) {
    auto fail = [](const std::string& message) {
        std::cerr << "vigilorb-relay: " << message << "\n";
        return 1;
    };
    // The stores and libcurl report what stops them from starting by throwing.
    try {
        std::unique_ptr<Store> store;
        if (redis)
            store = std::make_unique<RedisStore>(std::move(*redis));
        else
            store = std::make_unique<SQLiteStore>(*o.data);
        RelayService service(*store, o.service);
        ServerOptions server = serverOptionsOf(o);
        auto pageFolder = o.page ? std::optional<std::filesystem::path>(*o.page) : StaticFiles::besideExecutable();
        if (pageFolder && !o.noPage) {
            auto page = StaticFiles::load(*pageFolder);
            if (!page) return fail(page.error());
            server.page = std::make_shared<const StaticFiles>(std::move(*page));
        }
        if (o.certificate) {
            server.tlsCertificatePEM = readFile(*o.certificate);
            if (!server.tlsCertificatePEM) return fail("cannot read " + *o.certificate);
            server.tlsKeyPEM = readFile(*o.key);
            if (!server.tlsKeyPEM) return fail("cannot read " + *o.key);
        }
        std::unique_ptr<PushStore> pushStore;
        if (o.redis)
            pushStore = std::make_unique<RedisPushStore>(static_cast<RedisStore&>(*store));
        else
            pushStore = std::make_unique<SQLitePushStore>(static_cast<SQLiteStore&>(*store));
        // Push: the key every process on this store shares, and the sender thread.
        auto pushKey = webpush::KeyPair::fromPEM(pushStore->vapidKey(webpush::KeyPair::generate().pem()));
        if (!pushKey) return fail("the stored push key is not a P-256 private key");
        PushSenderOptions push;
        push.contact = o.pushContact.value_or(defaultPushContact());
        push.allowPrivateEndpoints = o.pushAllowPrivate;
        std::mutex logMutex;
        PushSender sender(*pushStore, *pushKey, push, [&logMutex](const std::string& line) {
            std::lock_guard lock(logMutex);
            std::cerr << "vigilorb-relay: " << line << std::endl;
        });
        service.enablePush(PushApi{pushStore.get(), webpush::base64url(pushKey->publicKey()),
                                   [&sender](const std::string& channel, const StoredEnvelope& stored,
                                             webpush::UploadPush push) {
                                       sender.envelopeStored(channel, stored, push);
                                   }});
        sender.start();
        HttpServer http(service, *store, server);
        store->setListener([&http](const std::string& channel, const StoredEnvelope& stored) {
            http.publish(channel, stored);
        });
        store->setGapListener([&http] { http.refetchAll(); });
        if (auto started = http.start(); !started) return fail(started.error().detail);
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
        return fail(e.what());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto answered = answerHelpOrVersion(argc, argv, "vigilorb-relay", VIGILORB_VERSION, usage)) return *answered;
    auto options = parseOptions(argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>());
    std::optional<RedisAddress> redis;
    if (options && options->redis) {
        if (auto address = redisAddressOf(*options))
            redis = std::move(*address);
        else
            options = std::unexpected(address.error());
    }
    if (!options) {
        std::cerr << "vigilorb-relay: " << options.error().detail << "\n" << usage;
        return 2;
    }
    if (auto refusal = plainHTTPRefusal(*options)) {
        std::cerr << "vigilorb-relay: " << *refusal << "\n";
        return 2;
    }
    // SIGPIPE from a vanished client must not end the server; the rest are awaited.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return serve(*options, std::move(redis), stopSignals);
}
