#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/store.hpp"

namespace vigilorb::relay {

// How long a statement waits for a lock held by another connection to the database before the
// store answers unavailable. Set on the one connection the envelope and push stores share.
inline constexpr int sqliteBusyTimeoutMilliseconds = 5000;

[[noreturn]] inline void sqliteUnavailable(sqlite3* db, const char* what) {
    std::string message = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    if (db && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL) throw StoreFull(message);
    throw StoreUnavailable(message);
}

// A prepared statement, finalised on scope exit; every failure is StoreUnavailable.
class SQLiteStatement {
public:
    SQLiteStatement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) sqliteUnavailable(db, "prepare");
    }
    ~SQLiteStatement() { sqlite3_finalize(stmt_); }
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    SQLiteStatement& bind(int i, std::string_view text) {
        check(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    SQLiteStatement& bind(int i, const Bytes& blob) {
        check(sqlite3_bind_blob(stmt_, i, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT));
        return *this;
    }
    SQLiteStatement& bind(int i, double value) {
        check(sqlite3_bind_double(stmt_, i, value));
        return *this;
    }
    // Sequences are unsigned 64-bit; SQLite keeps their bit pattern and C++ compares them.
    SQLiteStatement& bind(int i, std::uint64_t value) {
        check(sqlite3_bind_int64(stmt_, i, static_cast<sqlite3_int64>(value)));
        return *this;
    }
    // True while a row is available.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        sqliteUnavailable(db_, "step");
    }
    std::string text(int column) const {
        auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    Bytes blob(int column) const {
        auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
        return Bytes(p, p + sqlite3_column_bytes(stmt_, column));
    }
    std::uint64_t sequence(int column) const { return static_cast<std::uint64_t>(sqlite3_column_int64(stmt_, column)); }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) sqliteUnavailable(db_, "bind");
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace vigilorb::relay
