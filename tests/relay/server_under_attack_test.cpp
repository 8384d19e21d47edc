// The relay under hostile traffic: noise, endless headers, trickling clients, token guessing
// and channel probing, while an honest client keeps being served.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay_process.hpp"
#include "server_fixtures.hpp"

using namespace vigilorb;
using namespace vigilorb::test;
using namespace std::chrono_literals;

// Hostile traffic from 127.0.0.1 while an honest client at 127.0.0.2 keeps being served.
class RelayUnderAttack : public ::testing::Test {
protected:
    void SetUp() override {
        relay = std::make_unique<RelayProcess>(
            std::vector<std::string>{"--data", (dir / "data").string(), "--request-timeout", "3", "--idle-timeout", "5"},
            smallQuarantineEnvironment());
        ASSERT_EQ(put(relay->port(), party, stored).status, 204);
    }
    void expectHonestServed() {
        auto reply = get(relay->port(), party);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, stored);
        EXPECT_TRUE(relay->running());
    }
    TempDir dir;
    RelayParty party{ada};
    std::string stored = party.envelope(1);
    std::unique_ptr<RelayProcess> relay;
};

TEST_F(RelayUnderAttack, RandomBytesAndHugeHeaders) {
    std::mt19937 random(7);
    long before = relay->residentKiB();
    for (int i = 0; i < 200; ++i) {
        Socket s(relay->port());
        std::string noise(1 + random() % 4096, '\0');
        for (auto& c : noise) c = static_cast<char>(random());
        s.send(noise);
        s.receive(5ms);
    }
    // Endless header lines: the server must stop reading at its header budget.
    for (int i = 0; i < 20; ++i) {
        Socket s(relay->port());
        s.send("GET / HTTP/1.1\r\nHost: r\r\n");
        std::string line = "X-" + std::to_string(i) + ": " + std::string(4000, 'h') + "\r\n";
        for (int n = 0; n < 2000 && s.send(line); ++n) {
        }
    }
    expectHonestServed();
    EXPECT_LT(relay->residentKiB() - before, 32 * 1024) << "KiB grown";
}

TEST_F(RelayUnderAttack, SlowClientsAreCutOffAndHoldNothing) {
    std::vector<std::unique_ptr<Socket>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<Socket>(relay->port()));
        if (i % 2 == 0) {
            slow.back()->send("GET " + sourcePath(party) + " HTTP/1.1\r\nHost: r\r\nX-Slow: ");
            continue;
        }
        // Half of them are kept-alive connections whose first request was answered; their
        // next request line then arrives one byte at a time.
        slow.back()->send("GET /nothing HTTP/1.1\r\nHost: r\r\n\r\n");
        std::string answer;
        while (answer.find("\r\n\r\n") == std::string::npos || !answer.ends_with("}\n")) {
            auto part = slow.back()->receive(20s);
            ASSERT_TRUE(part && !part->empty()) << "no answer to the first request";
            answer += *part;
        }
        ASSERT_EQ(parseReply(answer).status, 404);
        slow.back()->send("G");
    }
    std::atomic<bool> stop{false};
    std::atomic<int> closed{0};
    // One byte per slow client every half second: never idle, never finished.
    std::thread trickle([&] {
        std::vector<bool> gone(slow.size(), false);
        while (!stop) {
            for (std::size_t i = 0; i < slow.size(); ++i) {
                if (gone[i]) continue;
                if (!slow[i]->send("a") || !slow[i]->receive(1ms)) {
                    gone[i] = true;
                    ++closed;
                }
            }
            std::this_thread::sleep_for(500ms);
        }
    });
    expectHonestServed();
    // Every trickling request is ended at its deadline (3 s here), however busy it looks.
    EXPECT_TRUE(eventually([&] { return closed == static_cast<int>(slow.size()); }, std::chrono::seconds(60)))
        << closed << " of " << slow.size();
    stop = true;
    trickle.join();
    expectHonestServed();
}

TEST_F(RelayUnderAttack, TenThousandBadTokens) {
    long before = relay->residentKiB();
    std::atomic<int> unauthorised{0}, limited{0}, other{0};
    std::vector<std::thread> attackers;
    for (int t = 0; t < 4; ++t)
        attackers.emplace_back([&, t] {
            std::mt19937_64 random(static_cast<unsigned>(t));
            for (int i = 0; i < 2500; ++i) {
                char token[65];
                std::snprintf(token, sizeof token, "%016llx%016llx%016llx%016llx",
                              static_cast<unsigned long long>(random()), static_cast<unsigned long long>(random()),
                              static_cast<unsigned long long>(random()), static_cast<unsigned long long>(random()));
                auto reply = http(relay->port(), "GET", sourcePath(party), {{"Authorization", std::string("Bearer ") + token}});
                (reply.status == 401 ? unauthorised : reply.status == 429 ? limited : other)++;
            }
        });
    // Meanwhile the owner keeps reading.
    int served = 0;
    for (int i = 0; i < 20; ++i) served += get(relay->port(), party).status == 200;
    for (auto& t : attackers) t.join();
    EXPECT_EQ(served, 20);
    EXPECT_EQ(unauthorised + limited + other, 10000);
    EXPECT_EQ(other.load(), 0);
    // A handful of guesses is answered, the rest only earns "wait".
    EXPECT_LE(unauthorised.load(), 40);
    expectHonestServed();
    EXPECT_LT(relay->residentKiB() - before, 16 * 1024) << "KiB grown";
}

TEST_F(RelayUnderAttack, LookingForChannelsIsRateLimited) {
    std::atomic<int> notFound{0}, limited{0}, other{0};
    std::vector<std::thread> probers;
    for (int t = 0; t < 4; ++t)
        probers.emplace_back([&, t] {
            std::mt19937_64 random(static_cast<unsigned>(100 + t));
            for (int i = 0; i < 375; ++i) {
                RelayParty guess(ada, std::to_string(random()));
                auto reply = get(relay->port(), guess, "127.0.0.1");
                (reply.status == 404 ? notFound : reply.status == 429 ? limited : other)++;
            }
        });
    for (auto& t : probers) t.join();
    EXPECT_EQ(notFound + limited + other, 1500);
    EXPECT_EQ(other.load(), 0);
    // The burst of 20 and what refills meanwhile are answered; the rest only earns "wait".
    EXPECT_LE(notFound.load(), 40);
    expectHonestServed();
}
