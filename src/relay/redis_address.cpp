#include "relay/redis_address.hpp"

#include <charconv>

namespace vigilorb::relay {

namespace {

constexpr std::string_view unixScheme = "unix:", redisUnixScheme = "redis+unix://", redisScheme = "redis://";
constexpr std::string_view databaseQuery = "db=";
constexpr int highestPort = 65535;

// The whole text as a number, nothing after it: "6379x" is a typing mistake, not port 6379.
bool wholeNumber(std::string_view text, int& out) {
    const char* end = text.data() + text.size();
    auto [rest, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && rest == end && out >= 0;
}

}  // namespace

std::optional<RedisAddress> parseRedisURL(std::string_view url) {
    RedisAddress a;
    // A socket path, with the database as "?db=N"; the password comes from elsewhere.
    auto unixSocket = [&](std::string_view path) -> std::optional<RedisAddress> {
        if (auto query = path.find('?'); query != std::string_view::npos) {
            auto db = path.substr(query + 1);
            path = path.substr(0, query);
            if (!db.starts_with(databaseQuery)) return std::nullopt;
            db.remove_prefix(databaseQuery.size());
            if (!wholeNumber(db, a.database)) return std::nullopt;
        }
        if (path.empty()) return std::nullopt;
        a.socketPath = std::string(path);
        return a;
    };
    if (url.starts_with(unixScheme)) {
        url.remove_prefix(unixScheme.size());
        if (url.starts_with("//")) url.remove_prefix(2);
        return unixSocket(url);
    }
    if (url.starts_with(redisUnixScheme)) {
        url.remove_prefix(redisUnixScheme.size());
        if (!url.starts_with('/')) return std::nullopt;
        return unixSocket(url);
    }
    if (!url.starts_with(redisScheme)) return std::nullopt;
    url.remove_prefix(redisScheme.size());
    if (auto at = url.rfind('@'); at != std::string_view::npos) {
        auto credentials = url.substr(0, at);
        auto colon = credentials.find(':');
        if (colon == std::string_view::npos) {
            a.password = std::string(credentials);
        } else {
            a.username = std::string(credentials.substr(0, colon));
            a.password = std::string(credentials.substr(colon + 1));
        }
        url.remove_prefix(at + 1);
    }
    if (auto slash = url.find('/'); slash != std::string_view::npos) {
        auto db = url.substr(slash + 1);
        if (!db.empty() && !wholeNumber(db, a.database)) return std::nullopt;
        url = url.substr(0, slash);
    }
    std::string_view host = url;
    if (url.starts_with('[')) {
        auto close = url.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = url.substr(1, close - 1);
        url.remove_prefix(close + 1);
        if (!url.empty() && !url.starts_with(':')) return std::nullopt;
    } else {
        auto colon = url.rfind(':');
        host = url.substr(0, colon);
        url = colon == std::string_view::npos ? std::string_view() : url.substr(colon);
    }
    if (url.starts_with(':')) {
        auto port = url.substr(1);
        if (!wholeNumber(port, a.port) || a.port == 0 || a.port > highestPort) return std::nullopt;
    }
    a.host = std::string(host.empty() ? "127.0.0.1" : host);
    return a;
}

std::string redisAddressRefusal() { return std::string("not a Redis address; ") + redisAddressForms; }

std::string redisEndpoint(const RedisAddress& address) {
    return address.socketPath.empty() ? address.host + ":" + std::to_string(address.port) : address.socketPath;
}

}  // namespace vigilorb::relay
