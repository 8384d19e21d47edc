#pragma once
#include "relay/push_store.hpp"
#include "relay/sqlite_store.hpp"

namespace vigilorb::relay {

// Push key and subscriptions in the envelope store's own database (tables `push_settings` and
// `push_subscriptions`), on its connection and under its lock.
class SQLitePushStore final : public PushStore {
public:
    // Creates the tables when missing; throws StoreUnavailable.
    explicit SQLitePushStore(SQLiteStore& store);

    std::string vapidKey(const std::string& candidate) override;
    SubscribeOutcome putSubscription(std::string_view channel, std::string_view id, const std::string& subscription,
                                     std::size_t limit) override;
    void deleteSubscription(std::string_view channel, std::string_view id) override;
    void deleteSubscriptionIf(std::string_view channel, std::string_view id, const std::string& subscription) override;
    std::vector<StoredSubscription> subscriptions(std::string_view channel) override;
    void sweep() override;

private:
    SQLiteStore& store_;
};

}  // namespace vigilorb::relay
