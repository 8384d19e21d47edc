// vigilorb-relay as people run it: a real process on a loopback port, spoken to over raw
// sockets, curl and TLS, with SQLite or a real Redis (VIGILORB_REDIS_URL, from with_redis.sh).
// The other groups of this binary: server_redis_test, server_storage_test,
// server_under_attack_test, server_streams_test, peer_fetch_test.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "relay_process.hpp"
#include "server_fixtures.hpp"

using namespace vigilorb;
using namespace vigilorb::test;
using namespace std::chrono_literals;

TEST(RelayServer, StoresAndServesOverHTTP) {
    TempDir dir;
    RelayProcess relay({"--data", (dir / "data").string()});
    RelayParty party(ada);
    auto body = party.envelope(1);
    auto stored = put(relay.port(), party, body);
    EXPECT_EQ(stored.status, 204);
    auto fetched = get(relay.port(), party);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.headers["content-type"], "application/json");
    EXPECT_EQ(fetched.body, body);
    auto list = http(relay.port(), "GET", "/v1/channels/" + party.credentials.channelID + "/sources", auth(party), {},
                     honest);
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("\"sequence\":1"), std::string::npos);
    // The database holds the token's digest only.
    auto database = readText(dir / "data" / "relay.sqlite3") + readText(dir / "data" / "relay.sqlite3-wal");
    EXPECT_EQ(database.find(party.credentials.accessToken), std::string::npos);
    EXPECT_NE(database.find(party.credentials.channelID), std::string::npos);
}

// The phone page is served only when it is found: beside the executable as installed
// (share/vigilorb-relay/page beside its bin folder) and not turned off. Without it the API is
// served all the same, and the root is refused like any other path that is not the API's.
TEST(RelayServer, ServesTheAPIWithoutItsPage) {
    namespace fs = std::filesystem;
    TempDir dir;
    auto install = [&](const std::string& name, bool withPage) {
        fs::create_directories(dir / name / "bin");
        auto executable = dir / name / "bin" / "vigilorb-relay";
        fs::copy_file(binDir() / "vigilorb-relay", executable);
        if (withPage) {
            auto page = dir / name / "share" / "vigilorb-relay" / "page";
            fs::create_directories(page);
            writeText(page / "index.html", "<!doctype html><title>the phone page</title>");
        }
        return executable;
    };
    auto withPage = install("with-page", true), withoutPage = install("without-page", false);
    struct Case {
        const char* name;
        fs::path executable;
        std::vector<std::string> arguments;
        bool page;
    } cases[] = {
        {"a page beside the executable", withPage, {}, true},
        {"--no-page", withPage, {"--no-page"}, false},
        {"no page beside the executable", withoutPage, {}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"--data", (dir / ("data-" + std::to_string(++n))).string()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        RelayProcess relay(arguments, baseEnvironment(), {}, c.executable);
        auto root = http(relay.port(), "GET", "/", {}, {}, honest);
        if (c.page) {
            EXPECT_EQ(root.status, 200) << c.name;
            EXPECT_EQ(root.headers["content-type"], "text/html; charset=utf-8") << c.name;
            EXPECT_NE(root.body.find("the phone page"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(root.status, 404) << c.name;
            EXPECT_EQ(root.headers["content-type"], "application/json") << c.name;
            EXPECT_EQ(root.body, "{\"error\":\"no such resource\"}\n") << c.name;
        }
        auto key = http(relay.port(), "GET", "/v1/push/public-key", {}, {}, honest);
        EXPECT_EQ(key.status, 200) << c.name;
        EXPECT_NE(key.body.find("\"publicKey\":"), std::string::npos) << c.name;
        RelayParty party(ada);
        auto body = party.envelope(1);
        EXPECT_EQ(put(relay.port(), party, body).status, 204) << c.name;
        EXPECT_EQ(get(relay.port(), party).body, body) << c.name;
    }
}

TEST(RelayServer, RefusesOnTheWire) {
    TempDir dir;
    RelayProcess relay({"--data", (dir / "data").string(), "--idle-timeout", "2"});
    RelayParty party(ada);
    ASSERT_EQ(put(relay.port(), party, party.envelope(5)).status, 204);
    std::string big(1024 * 1024 + 1, ' ');
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"declared oversize body, not sent",
         "PUT " + sourcePath(party) + " HTTP/1.1\r\nHost: r\r\nAuthorization: Bearer " + party.credentials.accessToken +
             "\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n",
         413},
        {"chunked body past 1 MiB",
         "PUT " + sourcePath(party) + " HTTP/1.1\r\nHost: r\r\nAuthorization: Bearer " + party.credentials.accessToken +
             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + big + "\r\n0\r\n\r\n",
         413},
        {"64 KiB of headers",
         "GET " + sourcePath(party) + " HTTP/1.1\r\nHost: r\r\nX-Pad: " + std::string(64 * 1024, 'p') + "\r\n\r\n",
         431},
        {"stale sequence", requestText("PUT", sourcePath(party), auth(party), party.envelope(5)), 409},
        {"no token", requestText("GET", sourcePath(party), {}, {}), 401},
        {"escaped slash in the source",
         requestText("GET", "/v1/channels/" + party.credentials.channelID + "/sources/mac%2F1", auth(party), {}), 400},
        {"unknown path", requestText("GET", "/index.html", {}, {}), 404},
    };
    for (const auto& c : cases) {
        Socket s(relay.port(), honest);
        s.send(c.request);
        auto reply = parseReply(s.receiveAll(20s));
        EXPECT_EQ(reply.status, c.status) << c.name;
    }
    // Bytes that are not HTTP at all (here a TLS hello) are refused or dropped, never served.
    Socket tls(relay.port(), honest);
    tls.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(500, '\x01') + "\r\n\r\n");
    auto reply = parseReply(tls.receiveAll(20s));
    EXPECT_TRUE(reply.status == 0 || reply.status == 400) << reply.status;
    EXPECT_EQ(security::EncryptedCloudSnapshotEnvelope::decode(get(relay.port(), party).body).value().sequence, 5u);
    EXPECT_TRUE(relay.running());
}

TEST(RelayServer, CurlAsAPersonWouldUseIt) {
    TempDir dir;
    RelayProcess relay({"--data", (dir / "data").string()});
    RelayParty party(ada);
    writeText(dir / "envelope.json", party.envelope(3));
    auto url = "http://127.0.0.1:" + std::to_string(relay.port()) + sourcePath(party);
    auto bearer = "Authorization: Bearer " + party.credentials.accessToken;
    auto status = [&](const std::vector<std::string>& args) { return curl(dir, args).out; };
    EXPECT_EQ(status({"-X", "PUT", "-H", bearer, "-H", "Content-Type: application/json", "--data-binary",
                      "@" + (dir / "envelope.json").string(), url}),
              "204");
    EXPECT_EQ(status({"-H", bearer, url}), "200");
    EXPECT_EQ(readText(dir / "out"), readText(dir / "envelope.json"));
    EXPECT_EQ(status({"-X", "PUT", "-H", bearer, "-H", "Content-Type: application/json", "--data-binary",
                      "@" + (dir / "envelope.json").string(), url}),
              "409");
    EXPECT_EQ(status({url}), "401");
    EXPECT_EQ(status({"-H", "Authorization: Bearer " + std::string(64, '0'), url}), "401");
}

TEST(RelayServer, EventsReachEverySubscriber) {
    TempDir dir;
    RelayProcess relay({"--data", (dir / "data").string()});
    RelayParty party(ada);
    ASSERT_EQ(put(relay.port(), party, party.envelope(1)).status, 204);
    EventStream first(relay.port(), eventsPath(party), party.credentials.accessToken, honest);
    EventStream second(relay.port(), eventsPath(party), party.credentials.accessToken, honest);
    ASSERT_EQ(first.status(), 200);
    ASSERT_TRUE(first.live() && second.live());
    // The stored envelope comes first (had a newer one been stored meanwhile, only that one).
    for (auto* stream : {&first, &second}) ASSERT_EQ(stream->waitFor(1).size(), 1u);
    // A subscriber starts with what is stored, then hears each new envelope.
    auto next = party.envelope(2);
    ASSERT_EQ(put(relay.port(), party, next).status, 204);
    ASSERT_EQ(put(relay.port(), party, party.envelope(2)).status, 409);
    for (auto* stream : {&first, &second}) {
        auto events = stream->waitFor(2);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(security::EncryptedCloudSnapshotEnvelope::decode(events[0]).value().sequence, 1u);
        EXPECT_EQ(events[1], next);
    }
    EventStream stranger(relay.port(), eventsPath(party), std::string(64, '1'), honest);
    EXPECT_EQ(stranger.status(), 401);
}

TEST(RelayServer, TwoProcessesOnOneRedisBehaveAsOne) {
    if (redisURL().empty()) GTEST_SKIP() << "no Redis (run under with_redis.sh)";
    RelayProcess a({"--redis", redisURL()}), b({"--redis", redisURL()});
    RelayParty party("mac-shared-" + std::to_string(std::random_device{}()));
    EventStream onA(a.port(), eventsPath(party), party.credentials.accessToken, honest);
    // No channel yet: the first upload binds it; subscribers connect after that.
    EXPECT_EQ(onA.status(), 404);
    ASSERT_EQ(put(a.port(), party, party.envelope(1)).status, 204);
    EventStream first(a.port(), eventsPath(party), party.credentials.accessToken, honest);
    EventStream second(b.port(), eventsPath(party), party.credentials.accessToken, honest);
    ASSERT_TRUE(first.live() && second.live());
    // The stored envelope comes first (had a newer one been stored meanwhile, only that one).
    for (auto* stream : {&first, &second}) ASSERT_EQ(stream->waitFor(1).size(), 1u);
    auto next = party.envelope(2);
    ASSERT_EQ(put(b.port(), party, next).status, 204);
    for (auto* stream : {&first, &second}) {
        auto events = stream->waitFor(2);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], next);
    }
    // One sequence and one binding for both.
    EXPECT_EQ(put(a.port(), party, party.envelope(2)).status, 409);
    EXPECT_EQ(get(a.port(), party).body, next);
    RelayParty squatter(party.companionID, "squatter");
    auto refused = http(b.port(), "PUT", sourcePath(party),
                        {{"Authorization", "Bearer " + squatter.credentials.accessToken},
                         {"Content-Type", "application/json"}},
                        party.envelope(3), honest);
    EXPECT_EQ(refused.status, 401);
}

TEST(RelayServer, ServesTLSWithItsCertificate) {
    TempDir dir;
    ASSERT_TRUE(makeTestCertificates(dir));
    RelayProcess relay({"--data", (dir / "data").string(), "--tls-cert", (dir / "server.pem").string(), "--tls-key",
                        (dir / "server.key").string()});
    RelayParty party(ada);
    writeText(dir / "envelope.json", party.envelope(1));
    auto url = "https://127.0.0.1:" + std::to_string(relay.port()) + sourcePath(party);
    auto bearer = "Authorization: Bearer " + party.credentials.accessToken;
    EXPECT_EQ(curl(dir, {"--cacert", (dir / "ca.pem").string(), "-X", "PUT", "-H", bearer, "-H",
                         "Content-Type: application/json", "--data-binary", "@" + (dir / "envelope.json").string(),
                         url})
                  .out,
              "204");
    EXPECT_EQ(curl(dir, {"--cacert", (dir / "ca.pem").string(), "-H", bearer, url}).out, "200");
    EXPECT_EQ(readText(dir / "out"), readText(dir / "envelope.json"));
    // Without the test CA the certificate is not trusted; plain HTTP is not answered as HTTP.
    EXPECT_EQ(curl(dir, {"-H", bearer, url}).status, 60);
    EXPECT_EQ(http(relay.port(), "GET", sourcePath(party), auth(party), {}, honest).status, 0);
}

TEST(RelayServer, TLSOnlyWithCurrentVersionsAndAEADSuites) {
    TempDir dir;
    ASSERT_TRUE(makeTestCertificates(dir));
    RelayProcess relay({"--data", (dir / "data").string(), "--tls-cert", (dir / "server.pem").string(), "--tls-key",
                        (dir / "server.key").string()});
    auto target = "127.0.0.1:" + std::to_string(relay.port());
    // SECLEVEL=0 lets OpenSSL offer what it would refuse on its own, so a refusal here is
    // the relay's (it answers with an alert or hangs up).
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* agreed;  // nothing: the handshake must fail with the relay's alert
    } cases[] = {
        {"TLS 1.0", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, nullptr},
        {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, nullptr},
        {"TLS 1.2 CBC with SHA-1", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"}, nullptr},
        {"TLS 1.2 CBC with SHA-256", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"}, nullptr},
        {"TLS 1.2 AES-GCM", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS 1.2 ChaCha20-Poly1305", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
         "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"TLS 1.3", {"-tls1_3"}, "TLS_"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect", target, "-brief",
                                         "-CAfile", (dir / "ca.pem").string()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        auto result = run(argv, baseEnvironment());
        auto output = result.out + result.err;
        if (c.agreed) {
            EXPECT_EQ(result.status, 0) << c.name << ": " << output;
            EXPECT_NE(output.find(std::string("Ciphersuite: ") + c.agreed), std::string::npos) << c.name << ": " << output;
        } else {
            EXPECT_NE(result.status, 0) << c.name << ": " << output;
            EXPECT_TRUE(output.find("alert") != std::string::npos || output.find("unexpected eof") != std::string::npos)
                << c.name << ": " << output;
            EXPECT_EQ(output.find("Ciphersuite:"), std::string::npos) << c.name << ": " << output;
        }
    }
    EXPECT_TRUE(relay.running());
}

TEST(RelayServer, StartUpRefusals) {
    TempDir dir;
    auto relay = (binDir() / "vigilorb-relay").string();
    // Refused options exit 2 with the usage; what stops a relay that was asked rightly exits 1.
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int status;
        std::string message;
        bool usage;
    } cases[] = {
        {"plain HTTP on a public address", {relay, "--listen", "0.0.0.0:0", "--data", (dir / "d").string()}, 2,
         "refusing plain HTTP", false},
        {"certificate without key",
         {relay, "--listen", "127.0.0.1:0", "--data", (dir / "d").string(), "--tls-cert", (dir / "c").string()}, 2,
         "--tls-cert and --tls-key go together", true},
        {"no store", {relay, "--listen", "127.0.0.1:0"}, 2, "--data or --redis is required", true},
        {"bad port", {relay, "--listen", "127.0.0.1:70000", "--data", (dir / "d").string()}, 2, "port", true},
        {"a host name", {relay, "--listen", "relay.example:0", "--data", (dir / "d").string(), "--allow-plain-http"}, 1,
         "vigilorb-relay: not a numeric IP address: relay.example\n", false},
        {"unreadable certificate",
         {relay, "--listen", "127.0.0.1:0", "--data", (dir / "d").string(), "--tls-cert", (dir / "none").string(),
          "--tls-key", (dir / "none").string()},
         1, "vigilorb-relay: cannot read " + (dir / "none").string() + "\n", false},
    };
    for (const auto& c : cases) {
        auto result = run(c.argv, baseEnvironment());
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
        EXPECT_EQ(result.err.find("usage: vigilorb-relay") != std::string::npos, c.usage) << c.name << ": " << result.err;
    }
}
