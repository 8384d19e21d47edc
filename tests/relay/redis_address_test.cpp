// The --redis text: which forms reach which server, which are refused, and that what is said
// about an address never carries its password.
#include <gtest/gtest.h>

#include "relay/redis_address.hpp"

using namespace vigilorb::relay;

TEST(RelayRedisAddress, AcceptedForms) {
    struct Case {
        const char* url;
        RedisAddress address;
        const char* endpoint;
    } cases[] = {
        {"redis://127.0.0.1:6380/2", {.host = "127.0.0.1", .port = 6380, .database = 2}, "127.0.0.1:6380"},
        {"redis://:secret@[::1]:7000", {.host = "::1", .port = 7000, .password = "secret"}, "::1:7000"},
        // The last '@' ends the credentials, the first ':' ends the user name.
        {"redis://relay:p@ss:w0rd@redis.internal",
         {.host = "redis.internal", .username = "relay", .password = "p@ss:w0rd"}, "redis.internal:6379"},
        {"redis://", {.host = "127.0.0.1"}, "127.0.0.1:6379"},
        {"redis://cache/", {.host = "cache"}, "cache:6379"},
        {"unix:/run/redis/redis.sock", {.socketPath = "/run/redis/redis.sock"}, "/run/redis/redis.sock"},
        {"unix:///run/redis/redis.sock", {.socketPath = "/run/redis/redis.sock"}, "/run/redis/redis.sock"},
        {"redis+unix:///run/redis/redis.sock", {.socketPath = "/run/redis/redis.sock"}, "/run/redis/redis.sock"},
        {"redis+unix:///run/redis/redis.sock?db=3", {.socketPath = "/run/redis/redis.sock", .database = 3},
         "/run/redis/redis.sock"},
    };
    for (const auto& c : cases) {
        auto a = parseRedisURL(c.url);
        ASSERT_TRUE(a) << c.url;
        EXPECT_EQ(a->host, c.address.host) << c.url;
        EXPECT_EQ(a->port, c.address.port) << c.url;
        EXPECT_EQ(a->socketPath, c.address.socketPath) << c.url;
        EXPECT_EQ(a->username, c.address.username) << c.url;
        EXPECT_EQ(a->password, c.address.password) << c.url;
        EXPECT_EQ(a->database, c.address.database) << c.url;
        EXPECT_EQ(redisEndpoint(*a), c.endpoint) << c.url;
    }
}

TEST(RelayRedisAddress, RefusedForms) {
    for (const char* bad : {"http://x", "rediss://cache:6380", "redis://h:99999", "redis://h:0", "redis://h:port",
                            "redis://h/db", "redis://[::1", "redis://[::1]x", "unix:", "unix:?db=1",
                            "redis+unix://relative/redis.sock", "redis+unix://:secret@/run/redis.sock",
                            "unix:/run/redis.sock?database=1", "unix:/run/redis.sock?db=-1", "unix:/run/redis.sock?db=2x",
                            "redis://h:6379x", "redis://h/2x", "redis://h/-1", ""})
        EXPECT_EQ(parseRedisURL(bad), std::nullopt) << bad;
    // The refusal names the forms, never the text it was given.
    EXPECT_EQ(redisAddressRefusal(), "not a Redis address; give redis://[[USER]:PASSWORD@]HOST[:PORT][/DB], "
                                     "unix:/PATH[?db=N] or redis+unix:///PATH[?db=N]");
}
