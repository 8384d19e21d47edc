// The relay's SQLite store when the disk is full.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "relay_process.hpp"
#include "server_fixtures.hpp"

using namespace vigilorb;
using namespace vigilorb::test;
using namespace std::chrono_literals;

// The SQLite store on a full disk: a tmpfs of 2 MiB mounted in the relay's own mount
// namespace (needs root; the test process reaches it through /proc/PID/root).
TEST(RelayStorage, AFullDiskRefusesUploadsAndLosesNothing) {
    if (::geteuid() != 0 || run({"/usr/bin/unshare", "--mount", "/bin/true"}, baseEnvironment()).status != 0)
        GTEST_SKIP() << "needs root and unshare --mount";
    TempDir dir;
    auto data = (dir / "data").string();
    std::filesystem::create_directories(data);
    RelayProcess relay({"--data", data, "--puts-per-minute", "0"}, baseEnvironment(),
                       {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                        "mount -t tmpfs -o size=2m,mode=0700 tmpfs \"$0\" && exec \"$@\"", data});
    auto inside = std::filesystem::path("/proc/" + std::to_string(relay.pid()) + "/root") / data.substr(1);
    ASSERT_TRUE(std::filesystem::exists(inside / "relay.sqlite3"));
    // Room that can be given back later.
    writeText(inside / "filler", std::string(512 * 1024, 'f'));

    std::map<std::string, std::string> stored;  // source ID → envelope, all on one channel
    RelayParty owner(ada, "full disk");
    auto upload = [&](int n) {
        std::string source = "mac-full-" + std::to_string(n);
        RelayParty p(source, owner.key);
        auto body = p.envelope(1, std::string(100 * 1000, 'x'));
        auto reply = http(relay.port(), "PUT", "/v1/channels/" + owner.credentials.channelID + "/sources/" + source,
                          auth(owner), body, honest);
        if (reply.status == 204) stored[source] = body;
        return reply;
    };
    HttpReply refused;
    for (int n = 0; n < 60 && refused.status == 0; ++n) {
        auto reply = upload(n);
        if (reply.status != 204) refused = reply;
    }
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_NE(refused.body.find("storage is full"), std::string::npos);
    ASSERT_FALSE(stored.empty());
    auto readBack = [&] {
        for (const auto& [source, body] : stored) {
            auto reply = http(relay.port(), "GET",
                              "/v1/channels/" + owner.credentials.channelID + "/sources/" + source, auth(owner), {},
                              honest);
            EXPECT_EQ(reply.status, 200) << source;
            EXPECT_EQ(reply.body, body) << source;
        }
    };
    // Everything accepted before is still served while the disk is full.
    readBack();
    EXPECT_EQ(upload(100).status, 507);
    // Room again: uploads are accepted without a restart.
    std::filesystem::remove(inside / "filler");
    EXPECT_EQ(upload(101).status, 204);
    readBack();
    EXPECT_TRUE(relay.running());
}
