#include "relay/sqlite_push_store.hpp"

#include "relay/sqlite_statement.hpp"

namespace vigilorb::relay {

SQLitePushStore::SQLitePushStore(SQLiteStore& store) : store_(store) {
    std::lock_guard lock(store_.mutex_);
    store_.exec("CREATE TABLE IF NOT EXISTS push_settings(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID");
    store_.exec("CREATE TABLE IF NOT EXISTS push_subscriptions(channel TEXT NOT NULL, id TEXT NOT NULL,"
                " subscription TEXT NOT NULL, PRIMARY KEY(channel, id)) WITHOUT ROWID");
}

std::string SQLitePushStore::vapidKey(const std::string& candidate) {
    std::lock_guard lock(store_.mutex_);
    SQLiteStatement(store_.db_, "INSERT OR IGNORE INTO push_settings(name, value) VALUES ('vapid-key', ?)")
        .bind(1, candidate)
        .step();
    SQLiteStatement kept(store_.db_, "SELECT value FROM push_settings WHERE name = 'vapid-key'");
    if (!kept.step()) throw StoreUnavailable("the push key was not kept");
    return kept.text(0);
}

SubscribeOutcome SQLitePushStore::putSubscription(std::string_view channel, std::string_view id,
                                                  const std::string& subscription, std::size_t limit) {
    std::lock_guard lock(store_.mutex_);
    store_.exec("BEGIN IMMEDIATE");
    try {
        SQLiteStatement others(store_.db_, "SELECT count(*) FROM push_subscriptions WHERE channel = ? AND id <> ?");
        others.bind(1, channel).bind(2, id).step();
        if (others.sequence(0) >= limit) {
            store_.exec("ROLLBACK");
            return SubscribeOutcome::tooMany;
        }
        SQLiteStatement(store_.db_,
                        "INSERT INTO push_subscriptions(channel, id, subscription) VALUES (?, ?, ?)"
                        " ON CONFLICT(channel, id) DO UPDATE SET subscription = excluded.subscription")
            .bind(1, channel)
            .bind(2, id)
            .bind(3, subscription)
            .step();
        store_.exec("COMMIT");
    } catch (...) {
        sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return SubscribeOutcome::stored;
}

void SQLitePushStore::deleteSubscription(std::string_view channel, std::string_view id) {
    std::lock_guard lock(store_.mutex_);
    SQLiteStatement(store_.db_, "DELETE FROM push_subscriptions WHERE channel = ? AND id = ?")
        .bind(1, channel)
        .bind(2, id)
        .step();
}

void SQLitePushStore::deleteSubscriptionIf(std::string_view channel, std::string_view id,
                                           const std::string& subscription) {
    std::lock_guard lock(store_.mutex_);
    SQLiteStatement(store_.db_, "DELETE FROM push_subscriptions WHERE channel = ? AND id = ? AND subscription = ?")
        .bind(1, channel)
        .bind(2, id)
        .bind(3, subscription)
        .step();
}

std::vector<StoredSubscription> SQLitePushStore::subscriptions(std::string_view channel) {
    std::lock_guard lock(store_.mutex_);
    SQLiteStatement s(store_.db_, "SELECT id, subscription FROM push_subscriptions WHERE channel = ? ORDER BY id");
    s.bind(1, channel);
    std::vector<StoredSubscription> out;
    while (s.step()) out.push_back(StoredSubscription{s.text(0), s.text(1)});
    return out;
}

void SQLitePushStore::sweep() {
    std::lock_guard lock(store_.mutex_);
    store_.exec("DELETE FROM push_subscriptions WHERE channel NOT IN (SELECT channel FROM channels)");
}

}  // namespace vigilorb::relay
