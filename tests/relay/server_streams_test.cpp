// Event streams under load: readers that never read hold a bounded backlog, and one address
// gets only so many streams.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay_process.hpp"
#include "server_fixtures.hpp"

using namespace vigilorb;
using namespace vigilorb::test;
using namespace std::chrono_literals;

// Event streams whose readers never read while large envelopes keep arriving: each stream
// holds at most the newest envelope per source behind the one being sent, all of them share
// one budget, and a stream that falls further behind is ended. A reader that keeps reading
// still gets the newest envelope of every source.
TEST(RelayStreams, ReadersThatNeverReadHoldABoundedBacklog) {
    TempDir dir;
    RelayProcess relay({"--data", (dir / "data").string(), "--puts-per-minute", "0"}, smallQuarantineEnvironment());
    // Three channels of three sources each; envelopes of about 930 KB (payload 700 KB).
    const int channels = 3, sources = 3, rounds = 3;
    std::vector<RelayParty> owners;
    for (int c = 0; c < channels; ++c) owners.emplace_back(ada, "stream test channel " + std::to_string(c));
    auto sourceID = [](int s) { return "mac-0f1e2d3c-4b5a-4697-8877-66554433221" + std::to_string(s); };
    auto upload = [&](const RelayParty& owner, int s, std::uint64_t sequence) {
        RelayParty source(sourceID(s), owner.key);
        auto body = source.envelope(sequence, std::string(700 * 1000, static_cast<char>('a' + s)));
        return http(relay.port(), "PUT", "/v1/channels/" + owner.credentials.channelID + "/sources/" + sourceID(s),
                    auth(owner), body, honest)
            .status;
    };
    // Each channel's uploads on a thread of their own.
    auto uploadRounds = [&](int from, int to) {
        std::vector<std::thread> uploaders;
        std::atomic<int> refused{0};
        for (const auto& owner : owners)
            uploaders.emplace_back([&, from, to] {
                for (int round = from; round <= to; ++round)
                    for (int s = 0; s < sources; ++s)
                        refused += upload(owner, s, static_cast<std::uint64_t>(round)) != 204;
            });
        for (auto& t : uploaders) t.join();
        return refused.load();
    };
    ASSERT_EQ(uploadRounds(1, 1), 0);

    // The honest reader of channel 0 reads all along, on its own thread, and reconnects
    // when it falls too far behind (on a loaded machine it may).
    auto subscribeHonestly = [&] {
        return std::make_unique<EventStream>(relay.port(), eventsPath(owners[0]), owners[0].credentials.accessToken,
                                             honest);
    };
    auto reader = subscribeHonestly();
    ASSERT_TRUE(reader->live());
    std::atomic<bool> uploadsDone{false};
    std::map<std::string, std::uint64_t> newest;
    // Its minute starts when the uploads are done: under a sanitizer on a busy machine the
    // uploads alone can take longer than that.
    std::thread reading([&] {
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::size_t seen = 0;
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            if (uploadsDone && !deadline) deadline = now + 60s;
            if (deadline && now > *deadline) return;
            if (reader->closed()) {
                reader = subscribeHonestly();
                seen = 0;
            }
            const auto& events = reader->waitFor(seen + 1, 1s);
            for (; seen < events.size(); ++seen) {
                auto e = security::EncryptedCloudSnapshotEnvelope::decode(events[seen]).value();
                newest[e.sourceID] = std::max(newest[e.sourceID], e.sequence);
            }
            if (uploadsDone && newest.size() == static_cast<std::size_t>(sources) &&
                std::all_of(newest.begin(), newest.end(), [&](auto& n) { return n.second == 1u + rounds; }))
                return;
        }
    });

    long rssBefore = relay.residentKiB(), peakBefore = relay.peakResidentKiB();
    // 32 streams that never read, ten or eleven per channel, from four addresses.
    std::vector<std::unique_ptr<EventStream>> stalled;
    for (int i = 0; i < 32; ++i) {
        const auto& owner = owners[static_cast<std::size_t>(i % channels)];
        stalled.push_back(std::make_unique<EventStream>(relay.port(), eventsPath(owner), owner.credentials.accessToken,
                                                        "127.0.0." + std::to_string(10 + i % 4), 4096));
        ASSERT_EQ(stalled.back()->status(), 200) << i;
    }
    // About 25 MB of uploads to the channels they follow (8.4 MB each).
    EXPECT_EQ(uploadRounds(2, 1 + rounds), 0);
    uploadsDone = true;
    reading.join();
    long rssGrowth = relay.residentKiB() - rssBefore, peakGrowth = relay.peakResidentKiB() - peakBefore;
    std::cout << "relay growth with 32 stalled streams and " << channels * sources * rounds
              << " uploads of 930 KB: " << rssGrowth / 1024 << " MiB resident, " << peakGrowth / 1024
              << " MiB peak\n";
    // Each stalled stream could hold 2 MiB, all of them together 64 MiB (the default budget);
    // the rest is the uploads' own buffers.
#ifndef __SANITIZE_ADDRESS__
    // Under AddressSanitizer freed buffers wait in its quarantine instead of being reused, so
    // the peak says nothing about the relay's own bounds there.
    EXPECT_LT(peakGrowth, 96 * 1024) << "KiB";
#endif
    for (int s = 0; s < sources; ++s) EXPECT_EQ(newest[sourceID(s)], 1u + rounds) << s;
    // The stalled streams fell too far behind and were ended.
    for (auto& stream : stalled) EXPECT_TRUE(stream->discardUntilClosed(30s));
    EXPECT_TRUE(relay.running());
}

TEST(RelayStreams, StreamsPerAddressAreLimited) {
    TempDir dir;
    RelayProcess relay({"--data", (dir / "data").string(), "--streams-per-address", "2"});
    RelayParty party(ada);
    ASSERT_EQ(put(relay.port(), party, party.envelope(1)).status, 204);
    auto open = [&](const std::string& from) {
        return std::make_unique<EventStream>(relay.port(), eventsPath(party), party.credentials.accessToken, from);
    };
    auto first = open("127.0.0.20");
    auto second = open("127.0.0.20");
    EXPECT_EQ(first->status(), 200);
    EXPECT_EQ(second->status(), 200);
    EXPECT_EQ(open("127.0.0.20")->status(), 429);
    EXPECT_EQ(open("127.0.0.21")->status(), 200);
    // A stream that ends frees its place.
    first.reset();
    EXPECT_TRUE(eventually([&] { return open("127.0.0.20")->status() == 200; }, 20s));
}
