#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/error.hpp"
#include "model/records.hpp"

struct sqlite3;

namespace vigilorb::store {

// One reading of one quota window, as the store applied it.
struct QuotaSample {
    AIProvider provider{};
    std::string accountID;
    QuotaWindowKind kind{};
    double usedPercentage = 0;
    std::optional<Date> resetsAt;
    Date capturedAt;

    bool operator==(const QuotaSample&) const = default;
};

enum class QuotaHistoryError { unavailable, readFailed, writeFailed };
using QuotaHistoryFailure = Error<QuotaHistoryError>;

// How the quota windows moved: a bounded list of readings per window (provider, account, kind),
// kept beside the snapshot as "quota-history-v1.sqlite".
//
// SQLite in WAL mode rather than a file replaced whole: a reading is one small insert instead
// of rewriting every reading of the last weeks, and `--status`, which status bars run every
// few seconds while the app writes, reads only the readings of the windows it shows, through an
// index, without ever waiting for the writer or seeing half a change.
//
// Bounds: a reading is kept only when it changes the window's used percentage or reset time;
// at most one per window per minute (a later change in the same minute replaces the minute's
// reading); only readings of the current and the previous window (told apart by their reset
// time), and none older than maxAge. The file and its WAL companions are private (0600).
class QuotaHistory {
public:
    static constexpr double maxAge = 35 * 86400.0;
    static constexpr double sampleInterval = 60;
    // Reset times that differ by at most this much name the same window: sources round them.
    static constexpr double resetTolerance = 60;

    // The writer's history (the app): creates the file and its folder when missing. A file that
    // is not a history (damaged, not a database, not a regular file, a newer layout) is renamed
    // to "<name>.damaged-<UTC time>" and a new one is started; setAsideTo() then names it.
    // Fails only when the file cannot be opened or created at all (permissions, I/O).
    [[nodiscard]] static std::expected<QuotaHistory, QuotaHistoryFailure> openForWriting(const std::filesystem::path& file,
                                                                                       Date now);
    // A reader's history (the command-line modes): never creates, changes or moves anything. A
    // missing file is an empty history; a file that cannot be read fails.
    [[nodiscard]] static std::expected<QuotaHistory, QuotaHistoryFailure> openForReading(const std::filesystem::path& file);

    QuotaHistory(QuotaHistory&&) noexcept;
    QuotaHistory& operator=(QuotaHistory&&) noexcept;
    ~QuotaHistory();

    // Records each window of a quota the store applied. `now` is the companion's clock; a
    // capture time ahead of it counts as `now`, and one not after the window's last reading is
    // ignored. A damaged file found while writing is set aside and the reading goes into a new one.
    [[nodiscard]] std::expected<void, QuotaHistoryFailure> record(const AccountQuotaSnapshot& quota, Date now);

    // One window's readings captured at or after `since`, oldest first.
    [[nodiscard]] std::expected<std::vector<QuotaSample>, QuotaHistoryFailure> samples(AIProvider provider,
                                                                                     const std::string& accountID,
                                                                                     QuotaWindowKind kind, Date since) const;

    const std::optional<std::filesystem::path>& setAsideTo() const { return setAsideTo_; }
    const std::filesystem::path& file() const { return file_; }

private:
    QuotaHistory(std::filesystem::path file, sqlite3* db, bool writable);
    std::expected<void, QuotaHistoryFailure> pruneOld(Date now);
    std::expected<void, QuotaHistoryFailure> startAgain(Date now);

    std::filesystem::path file_;
    sqlite3* db_ = nullptr;
    bool writable_ = false;
    std::optional<Date> lastAgePrune_;
    std::optional<std::filesystem::path> setAsideTo_;
};

// "quota-history-v1.sqlite" in the folder of the snapshot file.
std::filesystem::path quotaHistoryFile(const std::filesystem::path& snapshotFile);

// The span of a window in seconds: its reported length, else the length its kind names
// (five hours, seven days); nothing when neither says.
std::optional<double> windowSpan(const QuotaWindow& window);

}  // namespace vigilorb::store
