// Where the push key and subscriptions live, on SQLite and on a real Redis (started by
// with_redis.sh; without it the Redis cases are skipped): one key for all, the per-channel
// limit, conditional removal, and subscriptions that go with their channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "relay/protocol.hpp"
#include "relay/redis_push_store.hpp"
#include "relay/redis_store.hpp"
#include "relay/sqlite_push_store.hpp"
#include "relay/sqlite_store.hpp"
#include "relay_fixtures.hpp"
#include "temp_dir.hpp"

using namespace vigilorb;
using namespace vigilorb::relay;

namespace {

class PushStoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "sqlite") {
            auto sqlite = std::make_unique<SQLiteStore>(dir / "data");
            push = std::make_unique<SQLitePushStore>(*sqlite);
            store = std::move(sqlite);
            return;
        }
        const char* url = std::getenv("VIGILORB_REDIS_URL");
        if (!url) GTEST_SKIP() << "no Redis (run under with_redis.sh)";
        static std::atomic<int> counter{0};
        auto redis = std::make_unique<RedisStore>(url, "p" + std::to_string(::getpid()) + "-" +
                                                           std::to_string(counter++) + ":");
        push = std::make_unique<RedisPushStore>(*redis);
        store = std::move(redis);
    }

    // Binds the party's channel with one envelope stored at `at` (or stores a later one).
    void bind(const test::RelayParty& party, Date at, std::uint64_t sequence = 1) {
        PutRequest r{party.credentials.channelID, tokenDigest(party.credentials.accessToken), party.companionID, sequence,
                     at, party.envelope(sequence), at, at - maxAge, 64};
        ASSERT_EQ(store->put(r), PutOutcome::stored);
    }
    std::vector<std::string> ids(std::string_view channel) {
        std::vector<std::string> out;
        for (const auto& s : push->subscriptions(channel)) out.push_back(s.id);
        return out;
    }

    static constexpr double maxAge = 30 * 86400.0;
    test::TempDir dir;
    std::unique_ptr<Store> store;
    std::unique_ptr<PushStore> push;
};

}  // namespace

TEST_P(PushStoreTest, TheFirstKeyKeptIsEveryonesKey) {
    EXPECT_EQ(push->vapidKey("first"), "first");
    EXPECT_EQ(push->vapidKey("second"), "first");
}

TEST_P(PushStoreTest, SubscriptionsPerChannel) {
    test::RelayParty party("mac-0f1e2d3c-4b5a-4697-8877-665544332211");
    const auto& channel = party.credentials.channelID;
    bind(party, Date::now());
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(push->putSubscription(channel, "s" + std::to_string(100 + i), "{\"n\":" + std::to_string(i) + "}", 16),
                  SubscribeOutcome::stored);
    EXPECT_EQ(push->putSubscription(channel, "s200", "{}", 16), SubscribeOutcome::tooMany);
    EXPECT_EQ(push->putSubscription(channel, "s100", "{\"n\":\"new\"}", 16), SubscribeOutcome::stored);
    auto listed = push->subscriptions(channel);
    ASSERT_EQ(listed.size(), 16u);
    EXPECT_EQ(listed.front(), (StoredSubscription{"s100", "{\"n\":\"new\"}"}));
    EXPECT_TRUE(push->subscriptions(std::string(64, 'f')).empty());

    // A "gone" for the endpoint that was replaced leaves the new one alone.
    push->deleteSubscriptionIf(channel, "s100", "{\"n\":0}");
    push->deleteSubscriptionIf(channel, "s101", "{\"n\":1}");
    push->deleteSubscription(channel, "s102");
    push->deleteSubscription(channel, "absent");
    auto left = ids(channel);
    EXPECT_EQ(left.size(), 14u);
    EXPECT_EQ(left[0], "s100");
    EXPECT_EQ(left[1], "s103");
}

TEST_P(PushStoreTest, SubscriptionsGoWithTheirChannel) {
    test::RelayParty stale("mac-0f1e2d3c-4b5a-4697-8877-665544332211");
    test::RelayParty fresh("mac-11111111-2222-4333-8444-555555555555", "another key");
    Date now = Date::now();
    bind(stale, now - maxAge - 10);
    bind(fresh, now);
    push->putSubscription(stale.credentials.channelID, "a", "{}", 16);
    push->putSubscription(fresh.credentials.channelID, "b", "{}", 16);

    if (GetParam() == "redis") {
        // Redis expires the binding by itself; its going is what the subscriptions follow.
        auto& redis = static_cast<RedisStore&>(*store);
        auto ttl = [&](const std::string& key) {
            return std::stoll(redis.evaluate("return redis.call('PTTL', KEYS[1])", {redis.keyPrefix() + key}, {})[0]);
        };
        const auto subscriptions = "push:subs:" + fresh.credentials.channelID;
        EXPECT_GT(ttl(subscriptions), 0);
        EXPECT_LE(ttl(subscriptions), ttl("bind:" + fresh.credentials.channelID));
        // Every upload renews them with the binding, also one that pushes nothing and so never
        // reads them.
        redis.evaluate("return redis.call('PEXPIRE', KEYS[1], 60000)", {redis.keyPrefix() + subscriptions}, {});
        bind(fresh, now, 2);
        EXPECT_GT(ttl(subscriptions), maxAge * 1000);
        redis.evaluate("return redis.call('DEL', KEYS[1])", {redis.keyPrefix() + "bind:" + stale.credentials.channelID},
                       {});
    } else {
        store->sweep(now - maxAge);
        push->sweep();
    }
    EXPECT_TRUE(ids(stale.credentials.channelID).empty());
    EXPECT_EQ(ids(fresh.credentials.channelID), std::vector<std::string>{"b"});
}

INSTANTIATE_TEST_SUITE_P(Stores, PushStoreTest, ::testing::Values("sqlite", "redis"),
                         [](const auto& info) { return info.param; });
