#include "relay/redis_push_store.hpp"

#include <map>

namespace vigilorb::relay {

namespace {

constexpr const char* keepKey = R"lua(
redis.call('SET', KEYS[1], ARGV[1], 'NX')
return redis.call('GET', KEYS[1])
)lua";

// KEYS: the channel's subscriptions, its binding. The subscriptions expire when the binding does.
constexpr const char* putScript = R"lua(
if redis.call('HEXISTS', KEYS[1], ARGV[1]) == 0 and redis.call('HLEN', KEYS[1]) >= tonumber(ARGV[3]) then
  return 'tooMany'
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
local ttl = redis.call('PTTL', KEYS[2])
if ttl > 0 then redis.call('PEXPIRE', KEYS[1], ttl) end
return 'stored'
)lua";

// Read for each upload that pushes. The upload renewed the binding and the subscriptions with
// it (see RedisStore::put); a binding gone takes them along.
constexpr const char* listScript = R"lua(
local ttl = redis.call('PTTL', KEYS[2])
if ttl == -2 then
  redis.call('DEL', KEYS[1])
  return {}
end
if ttl > 0 then redis.call('PEXPIRE', KEYS[1], ttl) end
return redis.call('HGETALL', KEYS[1])
)lua";

constexpr const char* deleteScript = R"lua(
if ARGV[2] == '' or redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then
  return redis.call('HDEL', KEYS[1], ARGV[1])
end
return 0
)lua";

}  // namespace

std::vector<std::string> RedisPushStore::keys(std::string_view channel) const {
    std::string ch(channel);
    return {store_.pushSubscriptionsKey(channel), store_.keyPrefix() + "bind:" + ch};
}

std::string RedisPushStore::vapidKey(const std::string& candidate) {
    auto kept = store_.evaluate(keepKey, {store_.keyPrefix() + "push:vapid-key"}, {candidate});
    if (kept.size() != 1 || kept[0].empty()) throw StoreUnavailable("redis: the push key was not kept");
    return kept[0];
}

SubscribeOutcome RedisPushStore::putSubscription(std::string_view channel, std::string_view id,
                                                 const std::string& subscription, std::size_t limit) {
    auto answer = store_.evaluate(putScript, keys(channel), {std::string(id), subscription, std::to_string(limit)});
    if (answer == std::vector<std::string>{"stored"}) return SubscribeOutcome::stored;
    if (answer == std::vector<std::string>{"tooMany"}) return SubscribeOutcome::tooMany;
    throw StoreUnavailable("redis: unexpected script answer");
}

void RedisPushStore::deleteSubscription(std::string_view channel, std::string_view id) {
    store_.evaluate(deleteScript, {keys(channel)[0]}, {std::string(id), ""});
}

void RedisPushStore::deleteSubscriptionIf(std::string_view channel, std::string_view id,
                                          const std::string& subscription) {
    store_.evaluate(deleteScript, {keys(channel)[0]}, {std::string(id), subscription});
}

std::vector<StoredSubscription> RedisPushStore::subscriptions(std::string_view channel) {
    auto flat = store_.evaluate(listScript, keys(channel), {});
    std::map<std::string, std::string> ordered;
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) ordered[flat[i]] = flat[i + 1];
    std::vector<StoredSubscription> out;
    for (auto& [id, subscription] : ordered) out.push_back(StoredSubscription{id, std::move(subscription)});
    return out;
}

}  // namespace vigilorb::relay
