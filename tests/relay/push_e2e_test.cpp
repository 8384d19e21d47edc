// Push notifications as they travel: the real relay, a companion's uploads, and a stand-in push
// service over HTTPS on loopback (push_service.py, certificate from with_test_ca.sh) that opens
// every message with Python's cryptography and verifies its VAPID token.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "model/json.hpp"
#include "relay_process.hpp"
#include "server_fixtures.hpp"

using namespace vigilorb;
using namespace vigilorb::test;
using namespace std::chrono_literals;

namespace {

const std::string contact = "mailto:ops@relay.example.net";

std::map<std::string, std::string> environment() {
    auto env = baseEnvironment();
    if (const char* file = std::getenv("SSL_CERT_FILE")) env["SSL_CERT_FILE"] = file;
    return env;
}

std::filesystem::path certificates() {
    const char* dir = std::getenv("TEST_CERTS");
    if (!dir) throw std::runtime_error("TEST_CERTS is not set (run under with_test_ca.sh)");
    return dir;
}

class PushService {
public:
    // `certificate`: "server" is signed by the CA the relay trusts, "rogue" by one it does not.
    explicit PushService(const std::string& certificate = "server")
        : child_({"/usr/bin/python3", (sourceDir() / "tests/relay/push_service.py").string(), "--cert",
                  (certificates() / (certificate + ".pem")).string(), "--key",
                  (certificates() / (certificate + ".key")).string()},
                 baseEnvironment()) {
        eventually([&] { return !child_.running() || child_.out().find('\n') != std::string::npos; }, 20s);
        auto first = Json::parse(child_.out().substr(0, child_.out().find('\n')), nullptr, false);
        if (!first.is_object()) throw std::runtime_error("push service did not start: " + child_.err());
        port_ = first["port"].get<int>();
        p256dh_ = first["p256dh"].get<std::string>();
        auth_ = first["auth"].get<std::string>();
    }

    std::string subscription(const std::string& name, const std::string& answers) const {
        return R"({"endpoint":"https://127.0.0.1:)" + std::to_string(port_) + "/push/" + name + "/" + answers +
               R"(","expirationTime":null,"keys":{"p256dh":")" + p256dh_ + R"(","auth":")" + auth_ + R"("}})";
    }
    // The pushes that reached `name`, in order of arrival.
    std::vector<Json> pushes(const std::string& name, const std::string& kind = "push") {
        child_.running();
        std::vector<Json> out;
        std::size_t from = 0;
        const auto& text = child_.out();
        for (auto end = text.find('\n'); end != std::string::npos; from = end + 1, end = text.find('\n', from)) {
            auto event = Json::parse(text.substr(from, end - from), nullptr, false);
            if (event.is_object() && event.value("event", "") == kind && event["path"].get<std::string>().starts_with("/push/" + name + "/"))
                out.push_back(std::move(event));
        }
        return out;
    }
    std::vector<Json> waitFor(const std::string& name, std::size_t count, const std::string& kind = "push") {
        eventually([&] { return pushes(name, kind).size() >= count; }, 30s);
        return pushes(name, kind);
    }
    // Every event of this kind, whatever its path.
    std::size_t count(const std::string& kind) {
        child_.running();
        std::size_t n = 0;
        std::size_t from = 0;
        const auto& text = child_.out();
        for (auto end = text.find('\n'); end != std::string::npos; from = end + 1, end = text.find('\n', from)) {
            auto event = Json::parse(text.substr(from, end - from), nullptr, false);
            if (event.is_object() && event.value("event", "") == kind) ++n;
        }
        return n;
    }
    void release() { child_.signal(SIGUSR1); }

private:
    ChildProcess child_;
    int port_ = 0;
    std::string p256dh_, auth_;
};

// An upload as a companion sends it when the phone has something to be told: with the push
// header. `push` nullptr: without it.
int upload(int port, const RelayParty& p, const std::string& envelope, const char* push = "notify") {
    auto headers = auth(p);
    if (push) headers.emplace_back("Vigilorb-Push", push);
    return http(port, "PUT", sourcePath(p), headers, envelope).status;
}
std::string subscriptionPath(const RelayParty& p, const std::string& id) {
    return "/v1/channels/" + p.credentials.channelID + "/push-subscriptions/" + id;
}
int subscribe(int port, const RelayParty& p, const std::string& id, const std::string& body) {
    return http(port, "PUT", subscriptionPath(p, id), auth(p), body).status;
}
std::string publicKey(int port) {
    auto reply = http(port, "GET", "/v1/push/public-key");
    return Json::parse(reply.body, nullptr, false).value("publicKey", "");
}

std::vector<std::string> storedSubscriptionIDs(const std::filesystem::path& data) {
    auto listed = run({"/usr/bin/sqlite3", (data / "relay.sqlite3").string(), "SELECT id FROM push_subscriptions ORDER BY id"},
                      baseEnvironment());
    std::vector<std::string> ids;
    std::size_t from = 0;
    for (auto end = listed.out.find('\n'); end != std::string::npos; from = end + 1, end = listed.out.find('\n', from))
        ids.push_back(listed.out.substr(from, end - from));
    return ids;
}

// What a push must always be: opened, signed for this relay with its key, sent as the
// standard asks.
void expectWellFormed(const Json& push, const std::string& key) {
    EXPECT_FALSE(push.contains("decryptError")) << push.dump();
    EXPECT_EQ(push["vapid"].value("valid", false), true) << push.dump();
    EXPECT_EQ(push["vapid"].value("sub", ""), contact);
    EXPECT_EQ(push["vapid"].value("k", ""), key);
    EXPECT_EQ(push["contentEncoding"], "aes128gcm");
    EXPECT_EQ(push["ttl"], "3600");
    EXPECT_EQ(push["urgency"], "high");
    EXPECT_LE(push["size"].get<int>(), 4096);
}

class RelayPush : public ::testing::Test {
protected:
    RelayProcess start(bool allowPrivate = true, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--push-contact", contact};
        if (allowPrivate) args.push_back("--push-allow-private-endpoints");
        if (more.empty()) more = {"--data", (dir / "data").string()};
        args.insert(args.end(), more.begin(), more.end());
        return RelayProcess(args, environment());
    }

    // Binds the party's channel with envelopes 1 and 2 and returns once the relay has dealt
    // with both: a push reads the channel's subscriptions when the sender takes it up, so a
    // subscription made just after an upload may still get that upload's push.
    void bindChannel(int port) {
        ASSERT_EQ(upload(port, party, party.envelope(1)), 204);
        ASSERT_EQ(subscribe(port, party, "probe", service.subscription("probe", "201")), 204);
        ASSERT_EQ(upload(port, party, party.envelope(2)), 204);
        eventually([&] {
            auto pushes = service.pushes("probe");
            return !pushes.empty() && pushes.back()["message"]["sequence"] == 2;
        }, 30s);
        ASSERT_EQ(http(port, "DELETE", subscriptionPath(party, "probe"), auth(party)).status, 204);
    }

    TempDir dir;
    PushService service;
    RelayParty party{ada};
};

}  // namespace

TEST_F(RelayPush, DeliversWhatOnlyThePhoneCanRead) {
    auto relay = start();
    auto key = publicKey(relay.port());
    ASSERT_EQ(key.size(), 87u);  // base64url of 65 bytes
    bindChannel(relay.port());
    ASSERT_EQ(subscribe(relay.port(), party, "phone", service.subscription("a", "201")), 204);

    auto envelope = party.envelope(3);
    ASSERT_EQ(upload(relay.port(), party, envelope), 204);
    auto pushes = service.waitFor("a", 1);
    ASSERT_EQ(pushes.size(), 1u);
    expectWellFormed(pushes[0], key);
    EXPECT_EQ(pushes[0]["message"], (Json{{"sourceID", ada}, {"sequence", 3}, {"envelope", Json::parse(envelope)}}));

    // An envelope too big for one record is announced without it.
    ASSERT_EQ(upload(relay.port(), party, party.envelope(4, R"({"generatedAt":1,"tasks":[")" + std::string(4000, 'x') + "\"]}")),
              204);
    pushes = service.waitFor("a", 2);
    ASSERT_EQ(pushes.size(), 2u);
    expectWellFormed(pushes[1], key);
    EXPECT_EQ(pushes[1]["message"], (Json{{"sourceID", ada}, {"sequence", 4}}));
}

TEST_F(RelayPush, FollowsThePushServicesAnswers) {
    auto relay = start();
    bindChannel(relay.port());
    for (auto [id, answers] : {std::pair{"retry", "429r0,503r0,201"}, {"gone", "410"}, {"large", "413"}, {"bad", "400"}})
        ASSERT_EQ(subscribe(relay.port(), party, id, service.subscription(id, answers)), 204) << id;
    ASSERT_EQ(upload(relay.port(), party, party.envelope(3)), 204);

    auto retried = service.waitFor("retry", 3);
    ASSERT_EQ(retried.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(retried[i]["message"]["sequence"], 3);
    EXPECT_EQ(retried[2]["answer"], 201);

    auto large = service.waitFor("large", 2);
    ASSERT_EQ(large.size(), 2u);
    EXPECT_TRUE(large[0]["message"].contains("envelope"));
    EXPECT_EQ(large[1]["message"], (Json{{"sourceID", ada}, {"sequence", 3}}));

    // 410: the subscription is deleted; 400: dropped with one line in the log.
    EXPECT_TRUE(eventually([&] { return storedSubscriptionIDs(dir / "data") == std::vector<std::string>{"bad", "large", "retry"}; }, 20s))
        << ::testing::PrintToString(storedSubscriptionIDs(dir / "data"));
    EXPECT_TRUE(eventually([&] { relay.running(); return relay.err().find("answered 400") != std::string::npos; }, 20s))
        << relay.err();
    EXPECT_EQ(service.pushes("gone").size(), 1u);
    EXPECT_EQ(service.pushes("bad").size(), 1u);
}

TEST_F(RelayPush, OnlyUploadsThatAskForItPush) {
    auto relay = start();
    bindChannel(relay.port());
    ASSERT_EQ(subscribe(relay.port(), party, "phone", service.subscription("q", "201")), 204);
    // Stored, but no push: no header, or any value but the one.
    ASSERT_EQ(upload(relay.port(), party, party.envelope(3), nullptr), 204);
    ASSERT_EQ(upload(relay.port(), party, party.envelope(4), "Notify"), 204);
    ASSERT_EQ(upload(relay.port(), party, party.envelope(5), "yes"), 204);
    ASSERT_EQ(upload(relay.port(), party, party.envelope(6)), 204);
    // One subscription's pushes go one at a time in order, so any push of 3 to 5 would have
    // arrived before this one.
    auto pushes = service.waitFor("q", 1);
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(pushes[0]["message"]["sequence"], 6);
    EXPECT_EQ(service.pushes("q").size(), 1u);
}

TEST_F(RelayPush, APushServiceWithACertificateNobodyTrustsGetsNothing) {
    // Certificate checks are never off: an endpoint whose certificate does not chain to a
    // trusted authority is refused in the handshake, while a trusted one on the same channel
    // is served.
    PushService rogue("rogue");
    auto relay = start();
    bindChannel(relay.port());
    ASSERT_EQ(subscribe(relay.port(), party, "rogue", rogue.subscription("r", "201")), 204);
    ASSERT_EQ(subscribe(relay.port(), party, "phone", service.subscription("t", "201")), 204);
    ASSERT_EQ(upload(relay.port(), party, party.envelope(3)), 204);
    EXPECT_FALSE(service.waitFor("t", 1).empty());
    eventually([&] { return rogue.count("tlsRefused") >= 1; }, 30s);
    EXPECT_GE(rogue.count("tlsRefused"), 1u);
    EXPECT_EQ(rogue.count("push"), 0u);
}

TEST_F(RelayPush, ARedirectIsNotFollowed) {
    // A push service that answers with a redirect does not get to send the relay elsewhere:
    // the answer counts as a refusal of that message, and the next message is sent as usual.
    auto relay = start();
    bindChannel(relay.port());
    ASSERT_EQ(subscribe(relay.port(), party, "phone", service.subscription("r", "307")), 204);
    ASSERT_EQ(upload(relay.port(), party, party.envelope(3)), 204);
    auto first = service.waitFor("r", 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["answer"], 307);
    // One subscription's pushes go one at a time, so a followed redirect would have reached
    // the service before the next message does.
    ASSERT_EQ(upload(relay.port(), party, party.envelope(4)), 204);
    auto pushes = service.waitFor("r", 2);
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[1]["message"]["sequence"], 4);
    EXPECT_TRUE(service.pushes("r-moved").empty());
}

TEST_F(RelayPush, OneInFlightPerSubscriptionAndTheNewestWaits) {
    auto relay = start();
    bindChannel(relay.port());
    ASSERT_EQ(subscribe(relay.port(), party, "phone", service.subscription("h", "hold")), 204);
    ASSERT_EQ(upload(relay.port(), party, party.envelope(3)), 204);
    service.waitFor("h", 1, "held");
    // The push service is holding the first push: uploads are still answered at once. The push
    // waiting behind it carries the newest envelope, also one whose upload asked for no push.
    ASSERT_EQ(upload(relay.port(), party, party.envelope(4)), 204);
    for (std::uint64_t sequence : {5, 6}) ASSERT_EQ(upload(relay.port(), party, party.envelope(sequence), nullptr), 204);
    service.release();
    auto pushes = service.waitFor("h", 2);
    // With nothing waiting, an upload without the header starts no push.
    ASSERT_EQ(upload(relay.port(), party, party.envelope(7), nullptr), 204);
    ASSERT_EQ(upload(relay.port(), party, party.envelope(8)), 204);
    pushes = service.waitFor("h", 3);
    std::vector<int> sequences;
    for (const auto& p : pushes) sequences.push_back(p["message"]["sequence"].get<int>());
    EXPECT_EQ(sequences, (std::vector<int>{3, 6, 8}));
}

TEST_F(RelayPush, RefusesPrivateEndpointsUnlessAllowed) {
    auto relay = start(false);
    ASSERT_EQ(upload(relay.port(), party, party.envelope(1)), 204);
    ASSERT_EQ(subscribe(relay.port(), party, "phone", service.subscription("p", "201")), 204);
    ASSERT_EQ(upload(relay.port(), party, party.envelope(2)), 204);
    EXPECT_TRUE(eventually([&] {
        relay.running();
        return relay.err().find("127.0.0.1, which is not a public address") != std::string::npos;
    }, 20s)) << relay.err();
    EXPECT_TRUE(service.pushes("p").empty());
}

TEST_F(RelayPush, SubscriptionRulesAndTheKeyKeptAcrossRestarts) {
    std::string key;
    {
        auto relay = start();
        int port = relay.port();
        key = publicKey(port);
        RelayParty other("mac-11111111-2222-4333-8444-555555555555", "another key");
        auto good = service.subscription("s", "201");
        auto offCurve = good;
        offCurve.replace(offCurve.find("\"auth\"") - 4, 1, offCurve[offCurve.find("\"auth\"") - 4] == 'A' ? "B" : "A");
        EXPECT_EQ(http(port, "POST", "/v1/push/public-key").status, 405);
        EXPECT_EQ(subscribe(port, party, "phone", good), 404);  // nothing stored on the channel yet
        ASSERT_EQ(upload(port, party, party.envelope(1)), 204);
        struct Case {
            const char* name;
            std::string method, path;
            Headers headers;
            std::string body;
            int status;
        } cases[] = {
            {"stored", "PUT", subscriptionPath(party, "phone"), auth(party), good, 204},
            {"replaced", "PUT", subscriptionPath(party, "phone"), auth(party), good, 204},
            {"wrong token", "PUT", subscriptionPath(party, "x"), auth(other), good, 401},
            {"no token", "PUT", subscriptionPath(party, "x"), {{"Content-Type", "application/json"}}, good, 401},
            {"bad ID", "PUT", subscriptionPath(party, "a.b"), auth(party), good, 400},
            {"long ID", "PUT", subscriptionPath(party, std::string(65, 'a')), auth(party), good, 400},
            {"bad channel", "PUT", "/v1/channels/xyz/push-subscriptions/a", auth(party), good, 400},
            {"not JSON", "PUT", subscriptionPath(party, "x"), auth(party), "{", 400},
            {"off-curve key", "PUT", subscriptionPath(party, "x"), auth(party), offCurve, 400},
            {"plain http", "PUT", subscriptionPath(party, "x"), auth(party),
             R"({"endpoint":"http://127.0.0.1/p","keys":{"p256dh":"x","auth":"y"}})", 400},
            {"not JSON type", "PUT", subscriptionPath(party, "x"), {auth(party)[0], {"Content-Type", "text/plain"}}, good, 415},
            {"too big", "PUT", subscriptionPath(party, "x"), auth(party), std::string(5000, ' '), 413},
            {"GET", "GET", subscriptionPath(party, "x"), auth(party), {}, 405},
            {"deleted", "DELETE", subscriptionPath(party, "phone"), auth(party), {}, 204},
            {"deleted again", "DELETE", subscriptionPath(party, "phone"), auth(party), {}, 204},
            {"delete, wrong token", "DELETE", subscriptionPath(party, "x"), auth(other), {}, 401},
        };
        for (const auto& c : cases) EXPECT_EQ(http(port, c.method, c.path, c.headers, c.body).status, c.status) << c.name;
        EXPECT_TRUE(storedSubscriptionIDs(dir / "data").empty());

        for (int i = 0; i < 16; ++i) ASSERT_EQ(subscribe(port, party, "s" + std::to_string(i), good), 204) << i;
        EXPECT_EQ(subscribe(port, party, "s16", good), 409);
        EXPECT_EQ(subscribe(port, party, "s15", good), 204);  // replacing takes no room
    }
    auto restarted = start();
    EXPECT_EQ(publicKey(restarted.port()), key);
}

TEST_F(RelayPush, ProcessesOnOneRedisShareTheKeyAndBothPush) {
    const char* url = std::getenv("VIGILORB_REDIS_URL");
    if (!url) GTEST_SKIP() << "no Redis (run under with_redis.sh)";
    auto first = start(true, {"--redis", url});
    auto second = start(true, {"--redis", url});
    auto key = publicKey(first.port());
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(publicKey(second.port()), key);

    bindChannel(first.port());
    ASSERT_EQ(subscribe(second.port(), party, "phone", service.subscription("r", "201")), 204);
    ASSERT_EQ(upload(first.port(), party, party.envelope(3)), 204);
    service.waitFor("r", 1);
    ASSERT_EQ(upload(second.port(), party, party.envelope(4)), 204);
    auto pushes = service.waitFor("r", 2);
    ASSERT_EQ(pushes.size(), 2u);
    for (const auto& p : pushes) expectWellFormed(p, key);
    EXPECT_EQ(pushes[0]["message"]["sequence"], 3);
    EXPECT_EQ(pushes[1]["message"]["sequence"], 4);
}
