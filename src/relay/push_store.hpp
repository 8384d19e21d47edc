#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "relay/store.hpp"

namespace vigilorb::relay {

struct StoredSubscription {
    std::string id;
    std::string subscription;  // the subscription JSON as webpush::encode writes it

    bool operator==(const StoredSubscription&) const = default;
};

enum class SubscribeOutcome { stored, tooMany };

// Where the relay's push key and the channels' push subscriptions live: beside the envelopes,
// in the same database or Redis. Subscriptions go when their channel expires. Every call may
// throw StoreUnavailable.
class PushStore {
public:
    virtual ~PushStore() = default;

    // The relay's VAPID key (PKCS#8 PEM): the one kept, or `candidate` once it is kept, so that
    // every process sharing the store signs with the first key any of them made.
    virtual std::string vapidKey(const std::string& candidate) = 0;
    // Adds or replaces; tooMany when the channel holds `limit` others already.
    virtual SubscribeOutcome putSubscription(std::string_view channel, std::string_view id,
                                             const std::string& subscription, std::size_t limit) = 0;
    virtual void deleteSubscription(std::string_view channel, std::string_view id) = 0;
    // Deletes only while the stored subscription is still `subscription`: a push service's
    // "gone" for an old endpoint must not remove the one a phone registered since.
    virtual void deleteSubscriptionIf(std::string_view channel, std::string_view id, const std::string& subscription) = 0;
    // In order of their IDs.
    virtual std::vector<StoredSubscription> subscriptions(std::string_view channel) = 0;
    // Removes the subscriptions of channels that are gone; run after the envelope store's sweep.
    virtual void sweep() = 0;
};

}  // namespace vigilorb::relay
