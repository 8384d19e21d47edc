// The push half of the relay's API: the public key a page subscribes with, and the channels'
// push subscriptions, under the same token rules as the envelopes.
#include "relay/protocol.hpp"
#include "relay/service.hpp"
#include "relay/web_push.hpp"
#include "security/codec.hpp"

namespace vigilorb::relay {

namespace {

Response refusal(int status, std::string_view message) {
    security::codec::OrderedJson j = security::codec::OrderedJson::object();
    j["error"] = std::string(message);
    return Response{status, security::codec::dumpCompact(j).value() + "\n", "application/json", {}, std::nullopt};
}

Response noContent() { return Response{204, {}, {}, {}, std::nullopt}; }

struct PushRoute {
    bool publicKey = false;
    std::string_view channel, id;
};

// Nothing for a path that is not the push API's.
std::optional<PushRoute> parsePushRoute(std::string_view path) {
    if (path == "/v1/push/public-key") return PushRoute{true, {}, {}};
    constexpr std::string_view channels = "/v1/channels/", subscriptions = "/push-subscriptions/";
    if (!path.starts_with(channels)) return std::nullopt;
    path.remove_prefix(channels.size());
    auto slash = path.find('/');
    if (slash == std::string_view::npos || path.substr(slash).substr(0, subscriptions.size()) != subscriptions)
        return std::nullopt;
    auto id = path.substr(slash + subscriptions.size());
    if (id.find('/') != std::string_view::npos) return std::nullopt;
    return PushRoute{false, path.substr(0, slash), id};
}

}  // namespace

std::optional<Response> RelayService::handlePush(const Request& request, Date now) {
    auto route = parsePushRoute(request.path);
    if (!route) return std::nullopt;
    if (route->publicKey) {
        if (request.method != "GET") return refusal(405, "method not allowed");
        security::codec::OrderedJson j = security::codec::OrderedJson::object();
        j["publicKey"] = push_->publicKey;
        return Response{200, security::codec::dumpCompact(j).value() + "\n", "application/json", {}, std::nullopt};
    }
    bool isPut = request.method == "PUT";
    if (!isPut && request.method != "DELETE") return refusal(405, "method not allowed");
    if (!isDigestText(route->channel)) return refusal(400, "the channel must be 64 lower-case hex digits");
    if (!webpush::isSubscriptionID(route->id))
        return refusal(400, "the subscription ID must be 1 to 64 letters, digits, '-' or '_'");
    auto token = bearerToken(request.authorization);
    if (!token) return refuseAuthentication(request, now);
    if (!isDigestText(*token)) {
        authFailures_.take(rateLimitKey(request.clientAddress), now.unix());
        return refusal(400, "the access token must be 64 lower-case hex digits");
    }
    std::string channel(route->channel), id(route->id);
    try {
        auto bound = store_.binding(channel);
        if (!bound) {
            // Looking for channels is guessing tokens by another name.
            authFailures_.take(rateLimitKey(request.clientAddress), now.unix());
            return refusal(404, "nothing stored on this channel");
        }
        if (!security::crypto::constantTimeEqual(*bound, tokenDigest(*token))) return refuseAuthentication(request, now);
        if (!isPut) {
            push_->store->deleteSubscription(channel, id);
            return noContent();
        }
        if (!puts_.take(rateLimitKey(request.clientAddress), now.unix())) {
            auto r = refusal(429, "too many requests from this address; try again later");
            r.headers.emplace_back("Retry-After", "60");
            return r;
        }
        if (request.bodyTooLarge || request.body.size() > webpush::subscriptionBodyLimit)
            return refusal(413, "the subscription is larger than 4 KiB");
        if (!isJSONContentType(request.contentType)) return refusal(415, "the body must be application/json");
        auto subscription = webpush::parseSubscription(request.body);
        if (!subscription) return refusal(400, webpush::describe(subscription.error()));
        switch (push_->store->putSubscription(channel, id, webpush::encode(*subscription),
                                              webpush::subscriptionsPerChannel)) {
            case SubscribeOutcome::stored: return noContent();
            case SubscribeOutcome::tooMany: return refusal(409, "this channel already holds 16 push subscriptions");
        }
    } catch (const StoreFull&) {
        return refusal(507, "the relay's storage is full; try again later");
    } catch (const StoreUnavailable&) {
        return refusal(503, "storage is unavailable; try again later");
    }
    return refusal(500, "unexpected store outcome");
}

}  // namespace vigilorb::relay
