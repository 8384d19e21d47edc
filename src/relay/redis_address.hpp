#pragma once
#include <optional>
#include <string>
#include <string_view>

// Where the relay reaches Redis, read from the --redis text. Plain text rules, no connection.
namespace vigilorb::relay {

// Where to reach Redis: "redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]", or a Unix socket as
// "unix:PATH" or "redis+unix:///PATH", each with an optional "?db=N" (a password for a socket
// comes from a file, see the relay's --redis-password-file). There is no TLS to Redis:
// "rediss://" is refused like any other form.
struct RedisAddress {
    std::string host = {};
    int port = 6379;
    std::string socketPath = {};  // set for a Unix socket
    std::string username = {};    // empty: AUTH with the password alone
    std::string password = {};
    int database = 0;
};

inline constexpr const char* redisAddressForms =
    "give redis://[[USER]:PASSWORD@]HOST[:PORT][/DB], unix:/PATH[?db=N] or redis+unix:///PATH[?db=N]";

// Nothing for any other form.
std::optional<RedisAddress> parseRedisURL(std::string_view url);

// Why a text was refused, for an error message. It never repeats the text itself: that may
// carry the password.
std::string redisAddressRefusal();

// Where a connection goes, for an error message: "HOST:PORT" or the socket path, never the
// credentials.
std::string redisEndpoint(const RedisAddress& address);

}  // namespace vigilorb::relay
