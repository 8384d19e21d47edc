#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/error.hpp"
#include "relay/http_server.hpp"
#include "relay/redis_address.hpp"
#include "relay/service.hpp"

// vigilorb-relay's command line: what it accepts, and what it says about what it refuses.
namespace vigilorb::relay {

inline constexpr const char* usage =
    "usage: vigilorb-relay --listen HOST:PORT (--data DIR | --redis URL [--redis-password-file FILE])\n"
    "                      [--tls-cert FILE --tls-key FILE] [--allow-plain-http] [--trust-proxy]\n"
    "                      [--page DIR | --no-page]\n"
    "                      [--max-age-days N] [--puts-per-minute N] [--auth-failures-per-minute N]\n"
    "                      [--threads N] [--max-subscribers N] [--connections-per-address N]\n"
    "                      [--request-timeout SECONDS] [--idle-timeout SECONDS]\n"
    "                      [--streams-per-address N] [--stream-memory MIB]\n"
    "                      [--push-contact mailto:ADDRESS|https://URL] [--push-allow-private-endpoints]\n"
    "HOST is a numeric address ([::1] for IPv6); PORT 0 picks a free port. Plain HTTP is only\n"
    "served on a loopback address unless --allow-plain-http is given. The phone page is served at\n"
    "the root from DIR, by default share/vigilorb-relay/page beside the bin folder when it is there.\n"
    "       vigilorb-relay --help | --version\n";

struct Options {
    std::string host;  // "localhost" is taken as 127.0.0.1, brackets are removed
    std::uint16_t port = 0;
    bool listenGiven = false;
    std::optional<std::string> data, redis, redisPasswordFile, certificate, key, page;
    bool noPage = false;
    bool allowPlainHTTP = false, trustProxy = false;
    ServiceSettings service;
    unsigned threads = 4, maxSubscribers = 1024;  // at least one thread
    std::optional<unsigned> connectionsPerAddress;
    unsigned requestTimeout = 30, idleTimeout = 10;  // seconds
    unsigned streamsPerAddress = 16;
    double streamMemoryMiB = 64;
    std::optional<std::string> pushContact;
    bool pushAllowPrivate = false;
};

enum class OptionsError {
    unknownOption,
    missingValue,    // the last option wants a value after it
    badValue,        // a value of the wrong shape or out of range
    missingOption,   // --listen, or where to store, is not given
    conflict,        // options that do not go together
    unreadableFile,  // the Redis password file cannot be read or is empty
};
// The detail is what the relay prints after its name (and before the usage).
using OptionsFailure = Error<OptionsError>;

// The arguments after the program's name (--help and --version are answered before).
std::expected<Options, OptionsFailure> parseOptions(const std::vector<std::string>& arguments);

// The Redis address of --redis with the password from --redis-password-file, if one is given.
// Neither the URL nor the password is ever part of the detail.
std::expected<RedisAddress, OptionsFailure> redisAddressOf(const Options& options);

// Why the relay must not serve as asked: plain HTTP on an address other than loopback, without
// --allow-plain-http. Printed without the usage.
std::optional<std::string> plainHTTPRefusal(const Options& options);

// The server's settings the options decide. The page and the TLS files are read by the caller.
ServerOptions serverOptionsOf(const Options& options);

}  // namespace vigilorb::relay
