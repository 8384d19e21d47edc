#include "store/quota_history.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "model/date_text.hpp"
#include "model/files.hpp"

namespace vigilorb::store {

namespace fs = std::filesystem;

namespace {

constexpr int layoutVersion = 1;

// How long a statement waits for a lock the other side holds before it fails as busy. The
// writer is the app, which can wait; a reader is `--status`, which a status bar is waiting for.
constexpr int writerBusyTimeoutMs = 2000;
constexpr int readerBusyTimeoutMs = 500;
// How many names "<file>.damaged-<time>[-n]" are tried before setting aside gives up.
constexpr int setAsideNames = 100;

// One row per window, and its readings clustered by window and time (WITHOUT ROWID): a
// reading costs about 30 bytes, and a window's readings are one range of the table.
constexpr const char* schema =
    "CREATE TABLE IF NOT EXISTS windows("
    " id INTEGER PRIMARY KEY, provider TEXT NOT NULL, accountID TEXT NOT NULL, kind TEXT NOT NULL,"
    " UNIQUE(provider, accountID, kind));"
    "CREATE TABLE IF NOT EXISTS samples("
    " window INTEGER NOT NULL, capturedAt REAL NOT NULL, usedPercentage REAL NOT NULL, resetsAt REAL,"
    " PRIMARY KEY(window, capturedAt)) WITHOUT ROWID;";

// What went wrong with a statement: a file that is not (or no longer) a history is set aside
// and started again; anything else (I/O, permissions, a full disk) is only reported.
enum class Fault { none, damaged, failed };

Fault faultOf(int rc) {
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return Fault::none;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return Fault::damaged;
    default:
        return Fault::failed;
    }
}

struct Problem {
    Fault fault = Fault::none;
    std::string detail;
};

std::string message(sqlite3* db, const fs::path& file) {
    return file.string() + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// A prepared statement, finalised on scope exit. Binding and stepping remember the first
// failure; the caller checks problem() once at the end.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) { note(sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr)); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& text(int i, std::string_view v) {
        if (stmt_) note(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& real(int i, double v) {
        if (stmt_) note(sqlite3_bind_double(stmt_, i, v));
        return *this;
    }
    Statement& integer(int i, long long v) {
        if (stmt_) note(sqlite3_bind_int64(stmt_, i, v));
        return *this;
    }
    Statement& optionalReal(int i, std::optional<Date> v) {
        if (!stmt_) return *this;
        note(v ? sqlite3_bind_double(stmt_, i, v->sinceReference) : sqlite3_bind_null(stmt_, i));
        return *this;
    }
    Statement& window(AIProvider provider, const std::string& accountID, QuotaWindowKind kind) {
        return text(1, rawValue(provider)).text(2, accountID).text(3, rawValue(kind));
    }
    // True while a row is available.
    bool step() {
        if (!stmt_ || code_ != SQLITE_OK) return false;
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) note(rc);
        return false;
    }
    double columnReal(int c) const { return sqlite3_column_double(stmt_, c); }
    std::optional<Date> columnDate(int c) const {
        if (sqlite3_column_type(stmt_, c) == SQLITE_NULL) return std::nullopt;
        return Date::fromReference(sqlite3_column_double(stmt_, c));
    }
    std::string columnText(int c) const {
        auto p = sqlite3_column_text(stmt_, c);
        return p ? reinterpret_cast<const char*>(p) : "";
    }
    long long columnInteger(int c) const { return sqlite3_column_int64(stmt_, c); }
    Problem problem(const fs::path& file) const {
        if (code_ == SQLITE_OK) return {};
        return {faultOf(code_) == Fault::none ? Fault::failed : faultOf(code_), file.string() + ": " + detail_};
    }

private:
    void note(int rc) {
        if (rc == SQLITE_OK || code_ != SQLITE_OK) return;
        code_ = rc;
        detail_ = sqlite3_errmsg(db_);
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int code_ = SQLITE_OK;
    std::string detail_;
};

Problem execute(sqlite3* db, const fs::path& file, const char* sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (rc == SQLITE_OK) return {};
    Problem p{faultOf(rc) == Fault::none ? Fault::failed : faultOf(rc), file.string() + ": " + (error ? error : "")};
    sqlite3_free(error);
    return p;
}

// The one text a single-value statement (a pragma) answers.
std::pair<std::string, Problem> answer(sqlite3* db, const fs::path& file, const char* sql) {
    Statement s(db, sql);
    std::string value = s.step() ? s.columnText(0) : std::string();
    return {value, s.problem(file)};
}

std::unexpected<QuotaHistoryFailure> failure(QuotaHistoryError code, std::string detail) {
    return std::unexpected(QuotaHistoryFailure{code, std::move(detail)});
}

// Makes an opened file a history of this layout: a damaged file or another layout is a
// `damaged` problem, for the caller to set aside.
Problem prepareLayout(sqlite3* db, const fs::path& file) {
    sqlite3_busy_timeout(db, writerBusyTimeoutMs);
    if (auto [ok, p] = answer(db, file, "PRAGMA quick_check"); p.fault != Fault::none || ok != "ok")
        return p.fault != Fault::none ? p : Problem{Fault::damaged, file.string() + ": " + ok};
    auto [version, p] = answer(db, file, "PRAGMA user_version");
    if (p.fault != Fault::none) return p;
    if (version != "0" && version != std::to_string(layoutVersion))
        return {Fault::damaged, file.string() + ": unknown layout " + version};
    if (auto [mode, q] = answer(db, file, "PRAGMA journal_mode=WAL"); q.fault != Fault::none || mode != "wal")
        return q.fault != Fault::none ? q : Problem{Fault::failed, file.string() + ": journal mode " + mode};
    // A reading lost to a power cut costs a point in a chart; a commit that waits for the disk
    // would cost every quota update a few milliseconds.
    if (auto q = execute(db, file, "PRAGMA synchronous=NORMAL"); q.fault != Fault::none) return q;
    if (version == "0") {
        if (auto q = execute(db, file, schema); q.fault != Fault::none) return q;
        if (auto q = execute(db, file, "PRAGMA user_version=1"); q.fault != Fault::none) return q;
    }
    // A table of the right name but other columns is not ours either.
    for (auto* sql : {"SELECT id, provider, accountID, kind FROM windows LIMIT 0",
                      "SELECT window, capturedAt, usedPercentage, resetsAt FROM samples LIMIT 0"}) {
        Statement probe(db, sql);
        probe.step();
        if (auto q = probe.problem(file); q.fault != Fault::none) return {Fault::damaged, q.detail};
    }
    return {};
}

// Renames `from` to the first free "<from>.damaged-<stamp>[-n]"; its WAL goes with it.
std::expected<fs::path, QuotaHistoryFailure> setAside(const fs::path& file, Date now) {
    auto base = file.string() + ".damaged-" + formatUTC(now, "%Y%m%dT%H%M%SZ");
    for (int attempt = 1; attempt <= setAsideNames; ++attempt) {
        auto target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            ::renameat2(AT_FDCWD, (file.string() + "-wal").c_str(), AT_FDCWD, (target + "-wal").c_str(),
                        RENAME_NOREPLACE);
            ::unlink((file.string() + "-shm").c_str());
            return fs::path(target);
        }
        if (errno != EEXIST) return failure(QuotaHistoryError::unavailable, file.string() + ": " + std::strerror(errno));
    }
    return failure(QuotaHistoryError::unavailable, base + ": no free name");
}

// SQLite gives the WAL and shared-memory files the mode of the database file, so creating
// that one 0600 keeps all three private.
std::expected<void, QuotaHistoryFailure> createPrivate(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return failure(QuotaHistoryError::unavailable, file.string() + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return {};
}

bool sameWindow(std::optional<Date> a, std::optional<Date> b) {
    if (!a || !b) return !a && !b;
    return std::abs(*a - *b) <= QuotaHistory::resetTolerance;
}

// One window of an applied quota into the open transaction.
Problem recordWindow(sqlite3* db, const fs::path& file, const AccountQuotaSnapshot& quota, const QuotaWindow& window, Date at,
                     Date now) {
    long long id = 0;
    {
        Statement add(db, "INSERT INTO windows(provider, accountID, kind) VALUES(?1, ?2, ?3) ON CONFLICT DO NOTHING");
        add.window(quota.provider, quota.accountID, window.kind).step();
        if (auto p = add.problem(file); p.fault != Fault::none) return p;
        Statement find(db, "SELECT id FROM windows WHERE provider=?1 AND accountID=?2 AND kind=?3");
        find.window(quota.provider, quota.accountID, window.kind);
        if (find.step()) id = find.columnInteger(0);
        if (auto p = find.problem(file); p.fault != Fault::none) return p;
    }
    // Readings from a clock that was ahead of ours and has since been set right would hide
    // every reading until our clock catches up with them.
    {
        Statement ahead(db, "DELETE FROM samples WHERE window=?1 AND capturedAt>?2");
        ahead.integer(1, id).real(2, (now + QuotaHistory::resetTolerance).sinceReference).step();
        if (auto p = ahead.problem(file); p.fault != Fault::none) return p;
    }
    Statement last(db, "SELECT usedPercentage, resetsAt, capturedAt FROM samples WHERE window=?1 ORDER BY capturedAt DESC LIMIT 1");
    last.integer(1, id);
    if (last.step()) {
        double used = last.columnReal(0);
        auto resetsAt = last.columnDate(1);
        Date capturedAt = Date::fromReference(last.columnReal(2));
        if (!(at > capturedAt)) return {};
        bool same = sameWindow(resetsAt, window.resetsAt);
        if (same && used == window.usedPercentage) return {};
        if (same && std::floor(at.sinceReference / QuotaHistory::sampleInterval) ==
                        std::floor(capturedAt.sinceReference / QuotaHistory::sampleInterval)) {
            Statement update(db,
                             "UPDATE samples SET usedPercentage=?1, resetsAt=?2, capturedAt=?3 WHERE window=?4 AND capturedAt=?5");
            update.real(1, window.usedPercentage).optionalReal(2, window.resetsAt).real(3, at.sinceReference);
            update.integer(4, id).real(5, capturedAt.sinceReference).step();
            return update.problem(file);
        }
        // A new window: the one before the previous goes.
        if (!same && resetsAt && window.resetsAt && *window.resetsAt > *resetsAt) {
            Statement older(db, "DELETE FROM samples WHERE window=?1 AND resetsAt<?2");
            older.integer(1, id).real(2, (*resetsAt - QuotaHistory::resetTolerance).sinceReference).step();
            if (auto p = older.problem(file); p.fault != Fault::none) return p;
        }
    }
    if (auto p = last.problem(file); p.fault != Fault::none) return p;
    Statement insert(db, "INSERT INTO samples(window, capturedAt, usedPercentage, resetsAt) VALUES(?1, ?2, ?3, ?4)");
    insert.integer(1, id).real(2, at.sinceReference).real(3, window.usedPercentage).optionalReal(4, window.resetsAt).step();
    return insert.problem(file);
}

}  // namespace

fs::path quotaHistoryFile(const fs::path& snapshotFile) { return snapshotFile.parent_path() / "quota-history-v1.sqlite"; }

std::optional<double> windowSpan(const QuotaWindow& window) {
    if (window.durationMinutes && *window.durationMinutes > 0) return static_cast<double>(*window.durationMinutes) * 60;
    if (window.kind == QuotaWindowKind::fiveHour) return 5 * 3600.0;
    if (window.kind == QuotaWindowKind::sevenDay) return 7 * 86400.0;
    return std::nullopt;
}

QuotaHistory::QuotaHistory(fs::path file, sqlite3* db, bool writable)
    : file_(std::move(file)), db_(db), writable_(writable) {}

QuotaHistory::QuotaHistory(QuotaHistory&& other) noexcept
    : file_(std::move(other.file_)),
      db_(std::exchange(other.db_, nullptr)),
      writable_(other.writable_),
      lastAgePrune_(other.lastAgePrune_),
      setAsideTo_(std::move(other.setAsideTo_)) {}

QuotaHistory& QuotaHistory::operator=(QuotaHistory&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        file_ = std::move(other.file_);
        db_ = std::exchange(other.db_, nullptr);
        writable_ = other.writable_;
        lastAgePrune_ = other.lastAgePrune_;
        setAsideTo_ = std::move(other.setAsideTo_);
    }
    return *this;
}

QuotaHistory::~QuotaHistory() { sqlite3_close_v2(db_); }

std::expected<QuotaHistory, QuotaHistoryFailure> QuotaHistory::openForWriting(const fs::path& file, Date now) {
    if (auto made = files::createFolders(file.parent_path()); !made)
        return failure(QuotaHistoryError::unavailable, made.error().detail);
    std::optional<fs::path> setAsideTo;
    // Twice at most: the file as found, then (when it was set aside) a new one.
    for (int round = 0; round < 2; ++round) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            auto moved = setAside(file, now);
            if (!moved) return std::unexpected(moved.error());
            setAsideTo = *moved;
        }
        if (auto created = createPrivate(file); !created) return std::unexpected(created.error());
        ::chmod(file.c_str(), 0600);
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        Problem problem = rc == SQLITE_OK ? prepareLayout(db, file)
                                          : Problem{faultOf(rc) == Fault::none ? Fault::failed : faultOf(rc), message(db, file)};
        if (problem.fault == Fault::none) {
            QuotaHistory history(file, db, true);
            history.setAsideTo_ = setAsideTo;
            if (auto pruned = history.pruneOld(now); !pruned) return std::unexpected(pruned.error());
            return history;
        }
        sqlite3_close_v2(db);
        if (problem.fault != Fault::damaged || round == 1)
            return failure(QuotaHistoryError::unavailable, problem.detail);
        auto moved = setAside(file, now);
        if (!moved) return std::unexpected(moved.error());
        setAsideTo = *moved;
    }
    return failure(QuotaHistoryError::unavailable, file.string());
}

std::expected<QuotaHistory, QuotaHistoryFailure> QuotaHistory::openForReading(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return QuotaHistory(file, nullptr, false);
        return failure(QuotaHistoryError::readFailed, file.string() + ": " + std::strerror(errno));
    }
    // Opening a FIFO or a device could block or have effects of its own.
    if (!S_ISREG(st.st_mode)) return failure(QuotaHistoryError::readFailed, file.string() + ": not a regular file");
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        auto detail = message(db, file);
        sqlite3_close_v2(db);
        return failure(QuotaHistoryError::readFailed, detail);
    }
    sqlite3_busy_timeout(db, readerBusyTimeoutMs);
    auto [version, p] = answer(db, file, "PRAGMA user_version");
    if (p.fault != Fault::none || version != std::to_string(layoutVersion)) {
        auto detail = p.fault != Fault::none ? p.detail : file.string() + ": unknown layout " + version;
        sqlite3_close_v2(db);
        return failure(QuotaHistoryError::readFailed, detail);
    }
    return QuotaHistory(file, db, false);
}

std::expected<void, QuotaHistoryFailure> QuotaHistory::record(const AccountQuotaSnapshot& quota, Date now) {
    if (!writable_ || !db_) return failure(QuotaHistoryError::writeFailed, file_.string() + ": opened for reading");
    // A reading from a clock ahead of ours counts as now, as in the snapshot.
    Date at = quota.capturedAt > now + resetTolerance ? now : quota.capturedAt;
    for (int round = 0; round < 2; ++round) {
        Problem problem = execute(db_, file_, "BEGIN IMMEDIATE");
        if (problem.fault == Fault::none) {
            for (const auto& window : quota.windows) {
                problem = recordWindow(db_, file_, quota, window, at, now);
                if (problem.fault != Fault::none) break;
            }
        }
        if (problem.fault == Fault::none) problem = execute(db_, file_, "COMMIT");
        if (problem.fault == Fault::none) return pruneOld(now);
        execute(db_, file_, "ROLLBACK");
        if (problem.fault != Fault::damaged || round == 1) return failure(QuotaHistoryError::writeFailed, problem.detail);
        if (auto restarted = startAgain(now); !restarted) return restarted;
    }
    return {};
}

std::expected<void, QuotaHistoryFailure> QuotaHistory::pruneOld(Date now) {
    // Once an hour is enough for a bound of weeks; the statement reads the whole table.
    constexpr double agePruneInterval = 3600;
    if (lastAgePrune_ && std::abs(now - *lastAgePrune_) < agePruneInterval) return {};
    Statement old(db_, "DELETE FROM samples WHERE capturedAt<?1");
    old.real(1, (now - maxAge).sinceReference).step();
    if (auto p = old.problem(file_); p.fault != Fault::none) return failure(QuotaHistoryError::writeFailed, p.detail);
    lastAgePrune_ = now;
    return {};
}

std::expected<void, QuotaHistoryFailure> QuotaHistory::startAgain(Date now) {
    sqlite3_close_v2(std::exchange(db_, nullptr));
    auto moved = setAside(file_, now);
    if (!moved) return std::unexpected(moved.error());
    auto fresh = openForWriting(file_, now);
    if (!fresh) return std::unexpected(fresh.error());
    db_ = std::exchange(fresh->db_, nullptr);
    lastAgePrune_ = fresh->lastAgePrune_;
    setAsideTo_ = *moved;
    return {};
}

std::expected<std::vector<QuotaSample>, QuotaHistoryFailure> QuotaHistory::samples(AIProvider provider,
                                                                                 const std::string& accountID,
                                                                                 QuotaWindowKind kind, Date since) const {
    std::vector<QuotaSample> out;
    if (!db_) return out;
    Statement s(db_,
                "SELECT s.usedPercentage, s.resetsAt, s.capturedAt FROM samples s JOIN windows w ON w.id = s.window"
                " WHERE w.provider=?1 AND w.accountID=?2 AND w.kind=?3 AND s.capturedAt>=?4 ORDER BY s.capturedAt");
    s.window(provider, accountID, kind).real(4, since.sinceReference);
    while (s.step())
        out.push_back(QuotaSample{provider, accountID, kind, s.columnReal(0), s.columnDate(1),
                                  Date::fromReference(s.columnReal(2))});
    if (auto p = s.problem(file_); p.fault != Fault::none) return failure(QuotaHistoryError::readFailed, p.detail);
    return out;
}

}  // namespace vigilorb::store
