#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "fixtures.hpp"
#include "store/pace_projection.hpp"
#include "store/quota_history.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

using namespace vigilorb;
using namespace vigilorb::fixtures;
namespace fs = std::filesystem;

namespace {

AccountQuotaSnapshot reading(double captured, double fiveHour, double resets, double sevenDay = 5) {
    return AccountQuotaSnapshot{std::nullopt, "work", AIProvider::claude,
                                {{QuotaWindowKind::fiveHour, fiveHour, at(resets), 300},
                                 {QuotaWindowKind::sevenDay, sevenDay, at(1'000'000), 10080}},
                                at(captured)};
}

struct QuotaHistoryFixture : ::testing::Test {
    test::TempDir dir;
    fs::path file = dir / "VigilorbCompanion" / "quota-history-v1.sqlite";

    store::QuotaHistory open(double now = 0) {
        auto history = store::QuotaHistory::openForWriting(file, at(now));
        if (!history) throw std::runtime_error(history.error().detail);
        return std::move(*history);
    }
    static std::vector<std::pair<double, double>> fiveHour(const store::QuotaHistory& h, double since = -1e12) {
        auto samples = h.samples(AIProvider::claude, "work", QuotaWindowKind::fiveHour, at(since));
        EXPECT_TRUE(samples.has_value());
        return timesAndUse(samples.value_or(std::vector<store::QuotaSample>{}));
    }
    static std::vector<std::pair<double, double>> timesAndUse(const std::vector<store::QuotaSample>& samples) {
        std::vector<std::pair<double, double>> out;
        for (const auto& s : samples) out.emplace_back(s.capturedAt.sinceReference, s.usedPercentage);
        return out;
    }
    static void record(store::QuotaHistory& h, const AccountQuotaSnapshot& q, double now) {
        auto recorded = h.record(q, at(now));
        ASSERT_TRUE(recorded.has_value()) << recorded.error().detail;
    }
};

TEST_F(QuotaHistoryFixture, KeepsOnlyChangesAtMostOnePerMinute) {
    auto h = open();
    record(h, reading(0, 10, 18000), 0);
    record(h, reading(30, 10, 18000), 30);   // no change
    record(h, reading(130, 12, 18000), 130);
    record(h, reading(150, 13, 18000), 150);  // same minute (120-179): replaces 12 at 130
    record(h, reading(170, 13, 18005), 170);  // reset time within the tolerance: no change
    record(h, reading(200, 14, 18000), 200);
    record(h, reading(190, 20, 18000), 200);  // not after the last reading: ignored
    EXPECT_EQ(fiveHour(h), (std::vector<std::pair<double, double>>{{0, 10}, {150, 13}, {200, 14}}));
    // The seven-day window never changed: one reading.
    auto sevenDay = h.samples(AIProvider::claude, "work", QuotaWindowKind::sevenDay, at(-1));
    ASSERT_TRUE(sevenDay);
    EXPECT_EQ(sevenDay->size(), 1u);
}

TEST_F(QuotaHistoryFixture, KeepsTheCurrentAndThePreviousWindowAndThirtyFiveDays) {
    auto h = open();
    // Three five-hour windows: the first goes when the third begins.
    record(h, reading(0, 10, 18000), 0);
    record(h, reading(600, 20, 18000), 600);
    record(h, reading(18100, 1, 36000), 18100);
    record(h, reading(18700, 5, 36000), 18700);
    EXPECT_EQ(fiveHour(h).size(), 4u);
    record(h, reading(36100, 2, 54000), 36100);
    EXPECT_EQ(fiveHour(h), (std::vector<std::pair<double, double>>{{18100, 1}, {18700, 5}, {36100, 2}}));

    // A window without a reset time keeps its readings for 35 days, measured at the next
    // opening (and hourly while open).
    AccountQuotaSnapshot codex{std::nullopt, "work", AIProvider::codex, {{QuotaWindowKind::primary, 1, std::nullopt, {}}}, at(0)};
    record(h, codex, 0);
    codex.windows[0].usedPercentage = 2;
    codex.capturedAt = at(86400);
    record(h, codex, 86400);
    auto reopened = open(store::QuotaHistory::maxAge + 100);
    auto primary = reopened.samples(AIProvider::codex, "work", QuotaWindowKind::primary, at(-1));
    ASSERT_TRUE(primary);
    ASSERT_EQ(primary->size(), 1u);
    EXPECT_EQ(primary->front().usedPercentage, 2);
}

TEST_F(QuotaHistoryFixture, ReadingsFromAClockAheadGiveWayOnceItIsSetRight) {
    auto h = open();
    record(h, reading(0, 10, 18000), 0);
    // Captured an hour ahead of the companion's clock: taken as now.
    record(h, reading(3600 + 60, 20, 18000), 60);
    EXPECT_EQ(fiveHour(h), (std::vector<std::pair<double, double>>{{0, 10}, {60, 20}}));
    // Our own clock was a day ahead and is set back: what it wrote no longer hides new readings.
    record(h, reading(86400, 30, 18000), 86400);
    record(h, reading(200, 25, 18000), 200);
    EXPECT_EQ(fiveHour(h), (std::vector<std::pair<double, double>>{{0, 10}, {60, 20}, {200, 25}}));
}

TEST_F(QuotaHistoryFixture, IsPrivateAndReadOnlyForReaders) {
    auto missing = store::QuotaHistory::openForReading(file);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(fs::exists(file));  // a reader creates nothing
    EXPECT_TRUE(fiveHour(*missing).empty());

    auto h = open();
    record(h, reading(0, 10, 18000), 0);
    for (auto name : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((file.string() + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // A reader sees what the writer committed while the writer keeps it open.
    auto reader = store::QuotaHistory::openForReading(file);
    ASSERT_TRUE(reader) << reader.error().detail;
    EXPECT_EQ(fiveHour(*reader).size(), 1u);
    record(h, reading(120, 11, 18000), 120);
    EXPECT_EQ(fiveHour(*reader).size(), 2u);
    EXPECT_FALSE(reader->record(reading(240, 12, 18000), at(240)));
}

TEST_F(QuotaHistoryFixture, ReaderOfAClosedHistory) {
    {
        auto h = open();
        record(h, reading(0, 10, 18000), 0);
    }
    auto reader = store::QuotaHistory::openForReading(file);
    ASSERT_TRUE(reader) << reader.error().detail;
    EXPECT_EQ(fiveHour(*reader).size(), 1u);
}

TEST_F(QuotaHistoryFixture, ADamagedFileIsSetAsideAndStartedAgain) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const std::vector<Case> cases{
        {"not a database", [](const fs::path& f) { test::writeText(f, std::string(8192, 'x')); }},
        {"a folder at its place",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_directories(f / "inside");
         }},
        {"pages overwritten",
         [](const fs::path& f) {
             auto bytes = test::readText(f);
             for (std::size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
             test::writeText(f, bytes);
         }},
        // A newer program's file: a layout this one does not know.
        {"another layout",
         [](const fs::path& f) {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(f.c_str(), &db), SQLITE_OK);
             EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version=7", nullptr, nullptr, nullptr), SQLITE_OK);
             sqlite3_close(db);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file.parent_path());
        {
            auto h = open();
            record(h, reading(0, 10, 18000), 0);
        }
        c.damage(file);
        auto reader = store::QuotaHistory::openForReading(file);
        auto h = store::QuotaHistory::openForWriting(file, at(7200));
        ASSERT_TRUE(h) << h.error().detail;
        // A reader refuses it at opening or at reading; it never repairs or moves anything.
        EXPECT_FALSE(reader && reader->samples(AIProvider::claude, "work", QuotaWindowKind::fiveHour, at(-1)));
        ASSERT_TRUE(h->setAsideTo().has_value());
        EXPECT_EQ(h->setAsideTo()->filename().string(), "quota-history-v1.sqlite.damaged-20010101T020000Z");
        EXPECT_TRUE(fs::exists(*h->setAsideTo()));
        EXPECT_TRUE(fiveHour(*h).empty());
        record(*h, reading(7300, 12, 18000), 7300);
        EXPECT_EQ(fiveHour(*h).size(), 1u);
    }
}

// The app keeps its history open for weeks: readings past the age bound go during the run (with
// a record, at most hourly), not only when it opens the history again.
TEST_F(QuotaHistoryFixture, ReadingsOlderThanThirtyFiveDaysGoWhileTheHistoryStaysOpen) {
    constexpr double day = 86400, maxAge = store::QuotaHistory::maxAge;
    struct Case {
        const char* name;
        double later;              // when the third reading comes, the history open since 0
        std::vector<double> kept;  // capture times left
    };
    const std::vector<Case> cases{
        {"the first reading exactly 35 days old stays", maxAge, {0, day, maxAge}},
        {"a minute later it goes", maxAge + 60, {day, maxAge + 60}},
        {"a day later the second goes too", maxAge + day + 60, {maxAge + day + 60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file.parent_path());
        auto h = open(0);
        // A window without a reset time: only the age bound removes its readings.
        double used = 0;
        for (double t : {0.0, day, c.later}) {
            AccountQuotaSnapshot q{std::nullopt, "work", AIProvider::codex, {{QuotaWindowKind::primary, ++used, std::nullopt, {}}}, at(t)};
            record(h, q, t);
        }
        auto samples = h.samples(AIProvider::codex, "work", QuotaWindowKind::primary, at(-1));
        ASSERT_TRUE(samples);
        std::vector<double> kept;
        for (const auto& s : *samples) kept.push_back(s.capturedAt.sinceReference);
        EXPECT_EQ(kept, c.kept);
    }
}

// Damage that shows only when the open history is next written: the write sets the file aside,
// starts a new one and still records the reading.
TEST_F(QuotaHistoryFixture, DamageFoundWhileWritingIsSetAsideAndTheReadingKept) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    // In place, at the same size: the open connection keeps its handles and its shared index
    // (truncated while it is mapped, that one would crash the writer rather than be read).
    auto overwrite = [](const fs::path& f) {
        auto size = fs::file_size(f);
        std::fstream out(f, std::ios::in | std::ios::out | std::ios::binary);
        out << std::string(size, 'x');
    };
    const std::vector<Case> cases{
        {"every page overwritten, with its log and index",
         [&](const fs::path& f) {
             for (auto name : {"", "-wal", "-shm"}) overwrite(f.string() + name);
         }},
        {"its table layout garbled by another program",
         [](const fs::path& f) {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(f.c_str(), &db), SQLITE_OK);
             // The schema version moves on, so the writer reads the layout again.
             for (auto sql : {"PRAGMA writable_schema=ON",
                              "UPDATE sqlite_schema SET sql='CREATE TABLE samples(' WHERE name='samples'",
                              "PRAGMA schema_version=99"})
                 EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
             sqlite3_close(db);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file.parent_path());
        auto h = open(0);
        record(h, reading(0, 10, 18000), 0);
        record(h, reading(600, 20, 18000), 600);
        ASSERT_FALSE(h.setAsideTo());
        c.damage(file);

        record(h, reading(7200, 30, 18000), 7200);
        ASSERT_TRUE(h.setAsideTo().has_value());
        EXPECT_EQ(h.setAsideTo()->filename().string(), "quota-history-v1.sqlite.damaged-20010101T020000Z");
        EXPECT_TRUE(fs::exists(*h.setAsideTo()));
        // Started again: only the reading that found the damage, in a file others can read.
        EXPECT_EQ(fiveHour(h), (std::vector<std::pair<double, double>>{{7200, 30}}));
        record(h, reading(7300, 31, 18000), 7300);
        auto reader = store::QuotaHistory::openForReading(file);
        ASSERT_TRUE(reader) << reader.error().detail;
        EXPECT_EQ(fiveHour(*reader), (std::vector<std::pair<double, double>>{{7200, 30}, {7300, 31}}));
    }
}

TEST_F(QuotaHistoryFixture, ReadingsOfAWindowEndWithTheSnapshotsOwn) {
    auto h = open();
    record(h, reading(0, 10, 18000), 0);
    record(h, reading(600, 20, 18000), 600);
    record(h, reading(1200, 30, 18000), 1200);
    // Usage has not moved since: the history has no new reading, the snapshot has.
    auto now = reading(2400, 30, 18000);
    auto readings = store::windowReadings(&h, now, now.windows[0], at(2400));
    ASSERT_EQ(readings.size(), 4u);
    EXPECT_EQ(readings.back().capturedAt, at(2400));
    auto projection = store::projectPace(readings, at(2400));
    ASSERT_TRUE(projection);
    EXPECT_NEAR(projection->percentPerHour, 30, 1e-9);
    // Without a history a single reading says nothing.
    EXPECT_FALSE(store::projectPace(store::windowReadings(nullptr, now, now.windows[0], at(2400)), at(2400)));
}

// The window keeps what it took from the history and projects again as the clock moves: that
// must give what reading the history at the later time gives, also once the oldest readings
// fall out of a window that has no reset time (it spans its length back from now).
TEST_F(QuotaHistoryFixture, ReadingsTakenBeforeFollowTheClockAsTheHistoryWould) {
    auto codex = [](double captured, double used, std::optional<double> resets) {
        return AccountQuotaSnapshot{std::nullopt, "work", AIProvider::codex,
                                    {{QuotaWindowKind::primary, used, resets ? std::optional(at(*resets)) : std::nullopt, 300}},
                                    at(captured)};
    };
    for (std::optional<double> resets : {std::optional<double>(), std::optional<double>(18000)}) {
        SCOPED_TRACE(resets ? "with a reset time" : "without a reset time");
        fs::remove_all(file.parent_path());
        auto h = open();
        for (double t : {0, 600, 1200, 1800}) record(h, codex(t, t / 60, resets), t);
        auto latest = codex(2400, 30, resets);  // the value held: the history kept no reading
        const auto& window = latest.windows[0];
        auto taken = h.samples(AIProvider::codex, "work", QuotaWindowKind::primary, store::windowStart(window, at(2400)));
        ASSERT_TRUE(taken);
        ASSERT_EQ(taken->size(), 4u);
        for (double later : {2400.0, 18000.0 + 300, 18000.0 + 1500, 18000.0 + 7200}) {
            SCOPED_TRACE(later);
            EXPECT_EQ(timesAndUse(store::windowReadings(*taken, latest, window, at(later))),
                      timesAndUse(store::windowReadings(&h, latest, window, at(later))));
        }
    }
}

}  // namespace

namespace {

TEST_F(QuotaHistoryFixture, TheStoreRecordsTheQuotasItApplies) {
    Date clock = at(1000);
    store::CompanionSnapshotStore snapshots(dir / "VigilorbCompanion" / "snapshot-v1.json", [&] { return clock; });
    auto history = open(1000);
    snapshots.setQuotaListener([&](const AccountQuotaSnapshot& q, Date now) { ASSERT_TRUE(history.record(q, now)); });
    auto first = envelope(NormalizedProviderEvent::quota(reading(900, 10, 18000)), 1000);
    ASSERT_TRUE(snapshots.apply(first));
    ASSERT_TRUE(snapshots.apply(first));  // applied once
    // An older reading is not applied, so not recorded either.
    ASSERT_TRUE(snapshots.apply(envelope(NormalizedProviderEvent::quota(reading(800, 50, 18000)), 1000)));
    clock = at(1200);
    // Captured a day ahead: recorded as the snapshot keeps it, at the companion's time.
    ASSERT_TRUE(snapshots.apply(envelope(NormalizedProviderEvent::quota(reading(87400, 20, 18000)), 1200)));
    EXPECT_EQ(fiveHour(history), (std::vector<std::pair<double, double>>{{900, 10}, {1200, 20}}));
}

}  // namespace
