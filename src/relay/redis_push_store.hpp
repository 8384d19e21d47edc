#pragma once
#include "relay/push_store.hpp"
#include "relay/redis_store.hpp"

namespace vigilorb::relay {

// Push key and subscriptions in the Redis the envelopes live in, so every relay process on it
// signs with one key and pushes to the same subscriptions. A channel's subscriptions are one
// hash that expires together with the channel's binding.
class RedisPushStore final : public PushStore {
public:
    explicit RedisPushStore(RedisStore& store) : store_(store) {}

    std::string vapidKey(const std::string& candidate) override;
    SubscribeOutcome putSubscription(std::string_view channel, std::string_view id, const std::string& subscription,
                                     std::size_t limit) override;
    void deleteSubscription(std::string_view channel, std::string_view id) override;
    void deleteSubscriptionIf(std::string_view channel, std::string_view id, const std::string& subscription) override;
    std::vector<StoredSubscription> subscriptions(std::string_view channel) override;
    // Redis expires them by itself.
    void sweep() override {}

private:
    std::vector<std::string> keys(std::string_view channel) const;
    RedisStore& store_;
};

}  // namespace vigilorb::relay
