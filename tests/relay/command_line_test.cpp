// vigilorb-relay's command line as the executable reads it: what each option sets, what is
// refused and in which words (the relay prints them unchanged), and the settings the server
// gets from it.
#include <gtest/gtest.h>

#include <functional>

#include "relay/command_line.hpp"
#include "temp_dir.hpp"

using namespace vigilorb;
using namespace vigilorb::relay;
using namespace vigilorb::test;

namespace {

using Arguments = std::vector<std::string>;

Arguments withStore(Arguments more) {
    Arguments all = {"--listen", "127.0.0.1:8443", "--data", "/var/lib/relay"};
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

}  // namespace

TEST(RelayCommandLine, AcceptedCommandLines) {
    struct Case {
        const char* name;
        Arguments arguments;
        std::function<void(const Options&)> check;
    } cases[] = {
        {"the least", withStore({}),
         [](const Options& o) {
             EXPECT_EQ(o.host, "127.0.0.1");
             EXPECT_EQ(o.port, 8443);
             EXPECT_EQ(o.data, "/var/lib/relay");
             EXPECT_EQ(o.threads, 4u);
             EXPECT_FALSE(o.redis || o.certificate || o.allowPlainHTTP || o.trustProxy || o.noPage);
         }},
        {"IPv6 in brackets, port 0", {"--listen", "[::1]:0", "--redis", "redis://cache"},
         [](const Options& o) {
             EXPECT_EQ(o.host, "::1");
             EXPECT_EQ(o.port, 0);
             EXPECT_EQ(o.redis, "redis://cache");
         }},
        {"localhost is loopback", {"--listen", "localhost:65535", "--data", "d"},
         [](const Options& o) {
             EXPECT_EQ(o.host, "127.0.0.1");
             EXPECT_EQ(o.port, 65535);
         }},
        {"numbers", withStore({"--max-age-days", "2", "--puts-per-minute", "0.5", "--threads", "0", "--idle-timeout",
                               "7.9", "--stream-memory", "4", "--connections-per-address", "3"}),
         [](const Options& o) {
             EXPECT_EQ(o.service.maxAgeSeconds, 2 * 86400);
             EXPECT_EQ(o.service.putsPerMinute, 0.5);
             EXPECT_EQ(o.threads, 1u);  // never none
             EXPECT_EQ(o.idleTimeout, 7u);
             EXPECT_EQ(o.streamMemoryMiB, 4);
             EXPECT_EQ(o.connectionsPerAddress, 3u);
         }},
        {"flags and files",
         withStore({"--tls-cert", "c.pem", "--tls-key", "k.pem", "--allow-plain-http", "--trust-proxy", "--no-page",
                    "--push-contact", "mailto:ops@relay.example.net", "--push-allow-private-endpoints"}),
         [](const Options& o) {
             EXPECT_EQ(o.certificate, "c.pem");
             EXPECT_EQ(o.key, "k.pem");
             EXPECT_TRUE(o.allowPlainHTTP && o.trustProxy && o.noPage && o.pushAllowPrivate);
             EXPECT_EQ(o.pushContact, "mailto:ops@relay.example.net");
         }},
        // A value is taken as it comes, even when it looks like an option.
        {"a value that looks like an option", withStore({"--page", "--no-page"}),
         [](const Options& o) {
             EXPECT_EQ(o.page, "--no-page");
             EXPECT_FALSE(o.noPage);
         }},
    };
    for (const auto& c : cases) {
        auto options = parseOptions(c.arguments);
        ASSERT_TRUE(options) << c.name << ": " << options.error().detail;
        c.check(*options);
    }
}

TEST(RelayCommandLine, RefusedCommandLinesSayWhy) {
    struct Case {
        Arguments arguments;
        OptionsError code;
        const char* detail;
    } cases[] = {
        {{}, OptionsError::missingOption, "--listen is required"},
        {{"--listen", "127.0.0.1:0"}, OptionsError::missingOption, "--data or --redis is required"},
        {{"--listen"}, OptionsError::missingValue, "--listen needs a value"},
        {withStore({"--threads"}), OptionsError::missingValue, "--threads needs a value"},
        {{"--verbose", "--listen", "127.0.0.1:0"}, OptionsError::unknownOption, "unknown option --verbose"},
        {{"--listen", "127.0.0.1"}, OptionsError::badValue, "--listen takes HOST:PORT"},
        {{"--listen", "127.0.0.1:http"}, OptionsError::badValue, "the port takes a non-negative number"},
        {{"--listen", "127.0.0.1:-1"}, OptionsError::badValue, "the port takes a non-negative number"},
        {{"--listen", "127.0.0.1:70000"}, OptionsError::badValue, "the port must be 0 to 65535"},
        {{"--listen", "127.0.0.1:80.5"}, OptionsError::badValue, "the port must be 0 to 65535"},
        {withStore({"--threads", "4x"}), OptionsError::badValue, "--threads takes a non-negative number"},
        {withStore({"--max-age-days", "-1"}), OptionsError::badValue, "--max-age-days takes a non-negative number"},
        {withStore({"--stream-memory", "3.5"}), OptionsError::badValue, "--stream-memory takes at least 4 (MiB)"},
        {withStore({"--push-contact", "ops@relay.example.net"}), OptionsError::badValue,
         "--push-contact takes a mailto: or https: URI"},
        {withStore({"--tls-key", "k.pem"}), OptionsError::conflict, "--tls-cert and --tls-key go together"},
        {withStore({"--redis-password-file", "p"}), OptionsError::conflict, "--redis-password-file goes with --redis"},
        // The first refusal is the one told.
        {{"--threads", "many", "--bogus"}, OptionsError::badValue, "--threads takes a non-negative number"},
    };
    for (const auto& c : cases) {
        auto options = parseOptions(c.arguments);
        ASSERT_FALSE(options) << c.detail;
        EXPECT_EQ(options.error(), (OptionsFailure{c.code, c.detail}));
    }
}

TEST(RelayCommandLine, RedisPasswordFromItsFile) {
    TempDir dir;
    writeText(dir / "password", "s3cret\r\n");
    writeText(dir / "empty", "\n");
    auto redis = [&](std::string url, std::optional<std::filesystem::path> file = std::nullopt) {
        Options o;
        o.redis = std::move(url);
        if (file) o.redisPasswordFile = file->string();
        return redisAddressOf(o);
    };
    EXPECT_EQ(redis("unix:/run/redis.sock", dir / "password").value().password, "s3cret");
    EXPECT_EQ(redis("redis://:inline@cache").value().password, "inline");
    struct Case {
        const char* name;
        std::expected<RedisAddress, OptionsFailure> result;
        OptionsError code;
        std::string detail;
    } cases[] = {
        {"not an address", redis("rediss://:inline@cache"), OptionsError::badValue,
         "--redis: not a Redis address; give redis://[[USER]:PASSWORD@]HOST[:PORT][/DB], unix:/PATH[?db=N] or "
         "redis+unix:///PATH[?db=N]"},
        {"two passwords", redis("redis://:inline@cache", dir / "password"), OptionsError::conflict,
         "the Redis password goes either in the URL or in --redis-password-file, not both"},
        {"no file", redis("unix:/run/redis.sock", dir / "none"), OptionsError::unreadableFile,
         "cannot read the Redis password file " + (dir / "none").string()},
        {"empty file", redis("unix:/run/redis.sock", dir / "empty"), OptionsError::unreadableFile,
         "the Redis password file " + (dir / "empty").string() + " is empty"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error(), (OptionsFailure{c.code, c.detail})) << c.name;
    }
}

TEST(RelayCommandLine, PlainHTTPOnlyOnLoopbackUnlessAllowed) {
    auto refusal = [](Arguments more) { return plainHTTPRefusal(parseOptions(more).value()); };
    EXPECT_EQ(refusal({"--listen", "127.0.0.2:0", "--data", "d"}), std::nullopt);
    EXPECT_EQ(refusal({"--listen", "[::1]:0", "--data", "d"}), std::nullopt);
    EXPECT_EQ(refusal({"--listen", "0.0.0.0:0", "--data", "d", "--allow-plain-http"}), std::nullopt);
    EXPECT_EQ(refusal({"--listen", "0.0.0.0:0", "--data", "d", "--tls-cert", "c", "--tls-key", "k"}), std::nullopt);
    EXPECT_EQ(refusal({"--listen", "[2001:db8::1]:443", "--data", "d"}),
              "refusing plain HTTP on the non-loopback address 2001:db8::1; give --tls-cert and --tls-key, listen on "
              "loopback behind a TLS proxy, or pass --allow-plain-http");
}

TEST(RelayCommandLine, ServerSettings) {
    auto server = [](Arguments more) { return serverOptionsOf(parseOptions(withStore(more)).value()); };
    auto plain = server({});
    EXPECT_EQ(plain.connectionsPerAddress, ServerOptions{}.connectionsPerAddress);
    EXPECT_EQ(plain.streamMemory, 64u * 1024 * 1024);
    // Behind a proxy every client comes from the proxy's address: no per-address limit, unless
    // one is asked for.
    EXPECT_EQ(server({"--trust-proxy"}).connectionsPerAddress, 0u);
    EXPECT_EQ(server({"--trust-proxy", "--connections-per-address", "8"}).connectionsPerAddress, 8u);
    // No timeout is shorter than a second.
    auto hasty = server({"--request-timeout", "0", "--idle-timeout", "0", "--stream-memory", "4.5"});
    EXPECT_EQ(hasty.requestDeadline, std::chrono::seconds(1));
    EXPECT_EQ(hasty.idleTimeoutSeconds, 1u);
    EXPECT_EQ(hasty.streamMemory, 4u * 1024 * 1024 + 512 * 1024);
}
