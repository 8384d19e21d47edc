// The relay on a Redis of its own on a Unix socket with a password: the password from a file,
// refusals that never repeat it, an outage and a restart the relay lives through, and a Redis
// without room.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "relay_process.hpp"
#include "server_fixtures.hpp"

using namespace vigilorb;
using namespace vigilorb::test;
using namespace std::chrono_literals;

namespace {
// A private redis-server on a Unix socket with a password, persisting every write, so it can
// be stopped and started again with its data.
class RedisOnASocket {
public:
    // `settings`: more redis-server options.
    RedisOnASocket(std::filesystem::path dir, std::string password, std::vector<std::string> settings = {})
        : dir_(std::move(dir)), password_(std::move(password)), settings_(std::move(settings)) {
        start();
    }
    std::string socket() const { return (dir_ / "redis.sock").string(); }
    void start() {
        std::vector<std::string> argv = {"/usr/bin/redis-server", "--port", "0", "--unixsocket", socket(),
                                         "--unixsocketperm", "700", "--requirepass", password_, "--dir", dir_.string(),
                                         "--save", "", "--appendonly", "yes", "--appendfsync", "always", "--logfile",
                                         (dir_ / "redis.log").string()};
        argv.insert(argv.end(), settings_.begin(), settings_.end());
        child_ = std::make_unique<ChildProcess>(argv, baseEnvironment());
        bool up = eventually([&] { return cli({"ping"}) == "PONG\n"; }, 20s);
        if (!up) throw std::runtime_error("redis-server did not start: " + readText(dir_ / "redis.log"));
    }
    // What redis-cli prints for one command.
    std::string cli(const std::vector<std::string>& command) const {
        std::vector<std::string> argv = {"/usr/bin/redis-cli", "-s", socket(), "--no-auth-warning", "-a", password_};
        argv.insert(argv.end(), command.begin(), command.end());
        return run(argv, baseEnvironment()).out;
    }
    // The relay's pooled connections as Redis sees them: neither subscribers nor redis-cli itself.
    int pooledConnections() const {
        std::istringstream clients(cli({"CLIENT", "LIST"}));
        int count = 0;
        for (std::string line; std::getline(clients, line);)
            if (line.find(" sub=0 ") != std::string::npos && line.find(" cmd=client") == std::string::npos) ++count;
        return count;
    }
    void stop() {
        child_->signal(SIGTERM);
        child_->wait();
    }

private:
    std::filesystem::path dir_;
    std::string password_;
    std::vector<std::string> settings_;
    std::unique_ptr<ChildProcess> child_;
};

struct Answer {
    int status;
    std::chrono::steady_clock::duration took;
};

// `count` GETs of the party's envelope sent at once, each on its own connection.
std::vector<Answer> getAtOnce(int port, const RelayParty& party, int count) {
    std::vector<std::future<Answer>> pending;
    for (int i = 0; i < count; ++i)
        pending.push_back(std::async(std::launch::async, [&] {
            auto started = std::chrono::steady_clock::now();
            int status = get(port, party).status;
            return Answer{status, std::chrono::steady_clock::now() - started};
        }));
    std::vector<Answer> answers;
    for (auto& answer : pending) answers.push_back(answer.get());
    return answers;
}
}  // namespace

TEST(RelayRedis, OnAUnixSocketWithThePasswordInAFile) {
    TempDir dir;
    const std::string password = "s3cret-" + std::to_string(std::random_device{}());
    RedisOnASocket redis(dir.path(), password);
    auto passwordFile = (dir / "redis-password").string();
    writeText(passwordFile, password + "\n");
    RelayProcess first({"--redis", "redis+unix://" + redis.socket(), "--redis-password-file", passwordFile});
    RelayProcess second({"--redis", "unix:" + redis.socket(), "--redis-password-file", passwordFile});
    RelayParty party(ada);
    auto body = party.envelope(1);
    EXPECT_EQ(put(first.port(), party, body).status, 204);
    EXPECT_EQ(get(second.port(), party).body, body);

    // Refusals name what is wrong and never repeat the password.
    writeText(dir / "wrong-password", "not it");
    auto relay = (binDir() / "vigilorb-relay").string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        const char* message;
    } cases[] = {
        {"wrong password", {"--redis", "unix:" + redis.socket(), "--redis-password-file", (dir / "wrong-password").string()},
         1, "WRONGPASS"},
        {"no password", {"--redis", "unix:" + redis.socket()}, 1, "NOAUTH"},
        {"password in the URL and a file", {"--redis", "redis://:" + password + "@127.0.0.1:1", "--redis-password-file",
                                            passwordFile}, 2, "either in the URL or in --redis-password-file"},
        {"not a Redis address", {"--redis", "redis+unix://:" + password + "@" + redis.socket()}, 2,
         "not a Redis address"},
        {"nothing listening", {"--redis", "redis://:" + password + "@127.0.0.1:1"}, 1, "redis at 127.0.0.1:1"},
        {"no password file", {"--redis", "unix:" + redis.socket(), "--redis-password-file", (dir / "none").string()}, 2,
         "cannot read the Redis password file"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {relay, "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto result = run(argv, baseEnvironment());
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
        EXPECT_EQ(result.err.find(password), std::string::npos) << c.name << ": " << result.err;
    }
}

TEST(RelayRedis, AnswersUnavailableWhileRedisIsDownAndServesAgainWhenItReturns) {
    TempDir dir;
    const std::string password = "outage-" + std::to_string(std::random_device{}());
    RedisOnASocket redis(dir.path(), password);
    writeText(dir / "redis-password", password);
    RelayProcess relay({"--redis", "unix:" + redis.socket(), "--redis-password-file", (dir / "redis-password").string()});
    RelayParty party(ada);
    auto first = party.envelope(1);
    ASSERT_EQ(put(relay.port(), party, first).status, 204);
    EventStream stream(relay.port(), eventsPath(party), party.credentials.accessToken, honest);
    ASSERT_EQ(stream.waitFor(1).size(), 1u);

    redis.stop();
    auto down = put(relay.port(), party, party.envelope(2));
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(get(relay.port(), party).status, 503);
    EXPECT_EQ(EventStream(relay.port(), eventsPath(party), party.credentials.accessToken, honest).status(), 503);

    redis.start();
    auto back = std::chrono::steady_clock::now();
    // The relay is not restarted: its next requests reach Redis again.
    EXPECT_TRUE(eventually([&] { return get(relay.port(), party).status == 200; }, 20s));
    std::cout << "served again " << std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count()
              << " s after redis-server was up\n";
    EXPECT_EQ(get(relay.port(), party).body, first);
    auto second = party.envelope(3);
    ASSERT_EQ(put(relay.port(), party, second).status, 204);
    // The stream opened before the outage hears of it, however soon after Redis came back it was stored.
    auto events = stream.waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], second);
    EXPECT_TRUE(relay.running());
}

TEST(RelayRedis, EveryPooledConnectionServesAgainAfterARestart) {
    TempDir dir;
    const std::string password = "restart-" + std::to_string(std::random_device{}());
    RedisOnASocket redis(dir.path(), password);
    writeText(dir / "redis-password", password);
    // More threads than pooled connections, so that requests can be waiting on all of them at once.
    RelayProcess relay({"--redis", "unix:" + redis.socket(), "--redis-password-file",
                        (dir / "redis-password").string(), "--threads", "8"});
    constexpr int pooled = 4;  // the relay's connections for requests (RedisStore's default)
    constexpr int burst = 8;
    RelayParty party(ada);
    auto body = party.envelope(1);
    ASSERT_EQ(put(relay.port(), party, body).status, 204);
    // While Redis holds every command for a second, each request in a burst holds a pooled
    // connection (or waits for one): enough bursts leave every pooled connection open.
    auto heldBurst = [&] {
        redis.cli({"CLIENT", "PAUSE", "1000", "ALL"});
        return getAtOnce(relay.port(), party, burst);
    };
    ASSERT_TRUE(eventually([&] {
        heldBurst();
        return redis.pooledConnections() == pooled;
    }));

    // A restart closes all of them while the relay is idle. Each is found closed by the request
    // that takes it, which is answered all the same; once Redis counts as many connections as
    // before, every closed one has been taken and replaced.
    redis.stop();
    redis.start();
    ASSERT_TRUE(eventually([&] {
        for (auto answer : heldBurst()) EXPECT_EQ(answer.status, 200);
        return redis.pooledConnections() == pooled;
    }));
    EXPECT_EQ(get(relay.port(), party).body, body);
    EXPECT_EQ(put(relay.port(), party, party.envelope(2)).status, 204);

    // A Redis that is really down is answered at once: one failed connect, no retrying.
    redis.stop();
    auto answers = getAtOnce(relay.port(), party, burst);
    auto more = getAtOnce(relay.port(), party, 1);
    answers.insert(answers.end(), more.begin(), more.end());
    for (auto answer : answers) {
        EXPECT_EQ(answer.status, 503);
        EXPECT_LT(answer.took, 2s);
    }
    EXPECT_TRUE(relay.running());
}

// Redis past its maxmemory refuses writes (noeviction): uploads are answered 507, what was stored
// before stays served, nothing is half stored, and uploads are taken again once Redis has room.
TEST(RelayRedis, AFullRedisRefusesUploadsAndLosesNothing) {
    TempDir dir;
    const std::string password = "full-" + std::to_string(std::random_device{}());
    // An empty Redis takes about 1 MB of it.
    RedisOnASocket redis(dir.path(), password, {"--maxmemory", "3mb", "--maxmemory-policy", "noeviction"});
    writeText(dir / "redis-password", password);
    RelayProcess relay({"--redis", "unix:" + redis.socket(), "--redis-password-file",
                        (dir / "redis-password").string(), "--puts-per-minute", "0"});

    std::map<std::string, std::string> stored;  // source ID → envelope, all on one channel
    RelayParty owner(ada, "full redis");
    auto sourcePathOf = [&](const std::string& source) {
        return "/v1/channels/" + owner.credentials.channelID + "/sources/" + source;
    };
    auto upload = [&](int n) {
        std::string source = "mac-full-" + std::to_string(n);
        RelayParty p(source, owner.key);
        auto body = p.envelope(1, std::string(100 * 1000, 'x'));
        auto reply = http(relay.port(), "PUT", sourcePathOf(source), auth(owner), body, honest);
        if (reply.status == 204) stored[source] = body;
        return reply;
    };
    HttpReply refused;
    std::string refusedPath;
    for (int n = 0; n < 60 && refused.status == 0; ++n) {
        auto reply = upload(n);
        if (reply.status != 204) refused = reply, refusedPath = sourcePathOf("mac-full-" + std::to_string(n));
    }
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_NE(refused.body.find("storage is full"), std::string::npos);
    ASSERT_FALSE(stored.empty());
    auto readBack = [&] {
        for (const auto& [source, body] : stored) {
            auto reply = http(relay.port(), "GET", sourcePathOf(source), auth(owner), {}, honest);
            EXPECT_EQ(reply.status, 200) << source;
            EXPECT_EQ(reply.body, body) << source;
        }
        auto list = http(relay.port(), "GET", "/v1/channels/" + owner.credentials.channelID + "/sources",
                         auth(owner), {}, honest);
        std::size_t listed = 0;
        for (auto at = list.body.find("\"sourceID\""); at != std::string::npos;
             at = list.body.find("\"sourceID\"", at + 1))
            ++listed;
        EXPECT_EQ(listed, stored.size()) << list.body;
    };
    // Everything accepted before is still served while Redis is full; the refused source is not
    // there at all.
    readBack();
    EXPECT_EQ(http(relay.port(), "GET", refusedPath, auth(owner), {}, honest).status, 404);
    EXPECT_EQ(upload(100).status, 507);
    // Room again: uploads are accepted without a restart.
    ASSERT_EQ(redis.cli({"CONFIG", "SET", "maxmemory", "0"}), "OK\n");
    EXPECT_EQ(upload(101).status, 204);
    readBack();
    EXPECT_TRUE(relay.running());
}
