// The whole road with this relay: the real companion app, pointed at vigilorb-relay over TLS
// (test CA from with_test_ca.sh) through its control command, uploads sealed snapshots; the
// phone side pairs from the same invitation and reads them with vigilorb-peer fetch.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <thread>

#include "child_process.hpp"
#include "relay_process.hpp"
#include "security/snapshot_envelope.hpp"
#include "store/snapshot.hpp"
#include "temp_dir.hpp"

using namespace vigilorb;
using namespace vigilorb::test;
namespace fs = std::filesystem;

TEST(CompanionToRelay, UploadsReachFetchAndWatch) {
    const char* certs = std::getenv("TEST_CERTS");
    ASSERT_TRUE(certs) << "run through with_test_ca.sh";
    TempDir dir;
    auto env = isolatedCompanionEnvironment(dir.path());
    env["SSL_CERT_FILE"] = std::getenv("SSL_CERT_FILE");
    auto companion = (binDir() / "vigilorb-companion").string();
    auto peer = (binDir() / "vigilorb-peer").string();

    RelayProcess relay({"--data", (dir / "relay").string(), "--tls-cert", std::string(certs) + "/server.pem",
                        "--tls-key", std::string(certs) + "/server.key"});
    auto base = "https://127.0.0.1:" + std::to_string(relay.port());

    ChildProcess app({companion}, env);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "run" / "VigilorbCompanion" / "control.sock") || !app.running(); }));
    ASSERT_EQ(run({companion, "--relay-address", base}, env).status, 0);
    auto pair = run({companion, "--pair"}, env);
    ASSERT_EQ(pair.status, 0) << pair.err;
    auto pairing = (dir / "phone" / "pairing.json").string();
    auto paired = run({peer, "pair", "--state", pairing}, env, pair.out);
    ASSERT_EQ(paired.status, 0) << paired.err;

    // Pairing uploads the current snapshot at once; fetch opens it.
    Finished fetched{};
    ASSERT_TRUE(eventually([&] {
        fetched = run({peer, "fetch", "--state", pairing}, env);
        return fetched.status == 0;
    })) << fetched.err << relay.err();
    EXPECT_NE(fetched.out.find("\"generatedAt\""), std::string::npos) << fetched.out;
    EXPECT_EQ(std::count(fetched.out.begin(), fetched.out.end(), '\n'), 1);

    ChildProcess watch({peer, "fetch", "--watch", "--state", pairing}, env);
    auto hook = run({companion, "--claude-hook", "work"}, env,
                    R"({"session_id":"relay-e2e-session","hook_event_name":"PermissionRequest"})");
    ASSERT_EQ(hook.status, 0) << hook.err;
    // Drained within the inbox period, published, debounced, uploaded, streamed, opened.
    EXPECT_TRUE(eventually([&] {
        watch.running();
        return watch.out().find("relay-e2e-session") != std::string::npos;
    })) << watch.out() << watch.err();
    EXPECT_NE(watch.out().find(R"("state":"waitingApproval")"), std::string::npos);
    EXPECT_EQ(watch.err(), "");
    auto again = run({peer, "fetch", "--state", pairing}, env);
    EXPECT_NE(again.out.find("relay-e2e-session"), std::string::npos) << again.err;
}

namespace {

// A companion with its relay address set and paired; the phone's pairing file is returned.
struct PairedCompanion {
    std::map<std::string, std::string> env;
    std::string companion = (binDir() / "vigilorb-companion").string();
    std::string peer = (binDir() / "vigilorb-peer").string();
    std::string pairing;
    std::unique_ptr<ChildProcess> app;

    PairedCompanion(const fs::path& dir, const std::string& relayBase) : env(isolatedCompanionEnvironment(dir)) {
        env["SSL_CERT_FILE"] = std::getenv("SSL_CERT_FILE");
        pairing = (dir / "phone" / "pairing.json").string();
        app = std::make_unique<ChildProcess>(std::vector<std::string>{companion}, env);
        EXPECT_TRUE(eventually([&] { return fs::exists(dir / "run" / "VigilorbCompanion" / "control.sock") || !app->running(); }));
        EXPECT_EQ(run({companion, "--relay-address", relayBase}, env).status, 0);
        auto pair = run({companion, "--pair"}, env);
        EXPECT_EQ(pair.status, 0) << pair.err;
        auto paired = run({peer, "pair", "--state", pairing}, env, pair.out);
        EXPECT_EQ(paired.status, 0) << paired.err;
    }
    Finished fetch() { return run({peer, "fetch", "--state", pairing}, env); }
};

}  // namespace

TEST(CompanionToRelay, OversizeSnapshotReachesThePhoneWithoutItsOldestFinishedTasks) {
    const char* certs = std::getenv("TEST_CERTS");
    ASSERT_TRUE(certs) << "run through with_test_ca.sh";
    TempDir dir;
    // What the companion finds on disk: one running task and 1,500 finished ones with long
    // titles, sealed well over the relay's 1 MiB limit.
    store::CompanionSnapshot stored;
    Date now = Date::now();
    auto add = [&](const std::string& id, TaskState state, double age) {
        TaskSnapshot t{id, std::nullopt, "work", AIProvider::claude, id + " " + std::string(480, 'x'), state, now - age};
        stored.tasksByID[store::CompanionSnapshot::taskKey(t)] = t;
    };
    add("running-task", TaskState::running, 4000);
    for (int i = 0; i < 1500; ++i) add("finished-" + std::to_string(i), TaskState::completed, 10 + i);
    stored.lastUpdatedAt = now;
    auto file = dir / "data" / "VigilorbCompanion" / "snapshot-v1.json";
    fs::create_directories(file.parent_path());
    writeText(file, store::encodeSnapshot(stored));

    RelayProcess relay({"--data", (dir / "relay").string(), "--tls-cert", std::string(certs) + "/server.pem",
                        "--tls-key", std::string(certs) + "/server.key"});
    PairedCompanion paired(dir.path(), "https://127.0.0.1:" + std::to_string(relay.port()));
    Finished fetched{};
    ASSERT_TRUE(eventually([&] { return (fetched = paired.fetch()).status == 0; })) << fetched.err << relay.err();
    auto payload = security::DeviceSnapshotPayload::decode(fetched.out).value();
    std::set<std::string> ids;
    for (const auto& t : payload.tasks) ids.insert(t.id);
    EXPECT_TRUE(ids.contains("running-task"));
    EXPECT_TRUE(ids.contains("finished-0"));      // the newest finished task
    EXPECT_FALSE(ids.contains("finished-1499"));  // the oldest
    EXPECT_GT(ids.size(), 1000u);
    EXPECT_LT(ids.size(), 1501u);
    std::cout << "[ figure ] of 1 running and 1,500 finished tasks (" << fs::file_size(file)
              << "-byte snapshot file), the phone got " << ids.size() << " tasks (" << fetched.out.size()
              << "-byte payload)\n";
}

TEST(CompanionToRelay, AfterARelayRestartTheNewestStateArrivesAndWatchReconnects) {
    const char* certs = std::getenv("TEST_CERTS");
    ASSERT_TRUE(certs) << "run through with_test_ca.sh";
    TempDir dir;
    std::vector<std::string> relayArgs = {"--data", (dir / "relay").string(), "--tls-cert",
                                          std::string(certs) + "/server.pem", "--tls-key",
                                          std::string(certs) + "/server.key"};
    auto relay = std::make_unique<RelayProcess>(relayArgs);
    int port = relay->port();
    PairedCompanion paired(dir.path(), "https://127.0.0.1:" + std::to_string(port));
    Finished fetched{};
    ASSERT_TRUE(eventually([&] { return (fetched = paired.fetch()).status == 0; })) << fetched.err;
    ChildProcess watch({paired.peer, "fetch", "--watch", "--state", paired.pairing}, paired.env);
    ASSERT_TRUE(eventually([&] { return watch.running() && watch.out().find("generatedAt") != std::string::npos; }))
        << watch.err();

    // The relay goes away; a change happens while it is away; it comes back on the same port.
    relay.reset();
    auto hook = run({paired.companion, "--claude-hook", "work"}, paired.env,
                    R"({"session_id":"while-the-relay-was-down","hook_event_name":"PermissionRequest"})");
    ASSERT_EQ(hook.status, 0) << hook.err;
    // The change is in the snapshot, and its upload (0.5 s after it) meets no relay. The app
    // shows that attempt to nobody outside it, hence the pause instead of a signal.
    auto snapshotFile = dir / "data" / "VigilorbCompanion" / "snapshot-v1.json";
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(snapshotFile);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("while-the-relay-was-down") != std::string::npos;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    relayArgs.insert(relayArgs.end(), {"--listen", "127.0.0.1:" + std::to_string(port)});
    relay = std::make_unique<RelayProcess>(relayArgs);
    ASSERT_EQ(relay->port(), port);

    // The companion's retry (10 s after the failed attempt) brings the newest state; the
    // watching phone reconnected by itself.
    EXPECT_TRUE(eventually([&] {
        watch.running();
        return watch.out().find("while-the-relay-was-down") != std::string::npos;
    })) << watch.out() << watch.err() << relay->err();
    EXPECT_TRUE(watch.running());
    auto again = paired.fetch();
    EXPECT_NE(again.out.find("while-the-relay-was-down"), std::string::npos) << again.err;
}
