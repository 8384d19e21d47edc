#include "relay/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "relay/web_push.hpp"

namespace vigilorb::relay {

namespace {

constexpr double secondsPerDay = 86400;
constexpr double highestPort = 65535;
constexpr double leastStreamMemoryMiB = 4;
constexpr std::size_t bytesPerMiB = 1024 * 1024;

using Applied = std::expected<void, OptionsFailure>;

std::unexpected<OptionsFailure> refused(OptionsError code, std::string detail) {
    return std::unexpected(OptionsFailure{code, std::move(detail)});
}

std::expected<double, OptionsFailure> number(std::string_view text, std::string_view name) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        return refused(OptionsError::badValue, std::string(name) + " takes a non-negative number");
    return value;
}

Applied applyListen(Options& o, const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return refused(OptionsError::badValue, "--listen takes HOST:PORT");
    o.host = text.substr(0, colon);
    if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
    if (o.host == "localhost") o.host = "127.0.0.1";
    auto port = number(text.substr(colon + 1), "the port");
    if (!port) return std::unexpected(port.error());
    if (*port > highestPort || *port != static_cast<int>(*port))
        return refused(OptionsError::badValue, "the port must be 0 to 65535");
    o.port = static_cast<std::uint16_t>(*port);
    o.listenGiven = true;
    return {};
}

// One option: its name, whether a value follows it, and what it does with the value.
struct Option {
    std::string_view name;
    bool takesValue;
    std::function<Applied(Options&, const std::string&)> apply;
};

Option textOption(std::string_view name, std::optional<std::string> Options::*field) {
    return {name, true, [field](Options& o, const std::string& value) -> Applied {
                o.*field = value;
                return {};
            }};
}

Option flagOption(std::string_view name, bool Options::*field) {
    return {name, false, [field](Options& o, const std::string&) -> Applied {
                o.*field = true;
                return {};
            }};
}

// A non-negative number, handed to `set` (which may refuse it in turn).
template <class Set>
Option numberOption(std::string_view name, Set set) {
    return {name, true, [name, set](Options& o, const std::string& value) -> Applied {
                auto n = number(value, name);
                if (!n) return std::unexpected(n.error());
                if constexpr (std::is_void_v<std::invoke_result_t<Set, Options&, double>>) {
                    set(o, *n);
                    return {};
                } else {
                    return set(o, *n);
                }
            }};
}

// A count; a fraction is cut off.
Option countOption(std::string_view name, unsigned Options::*field) {
    return numberOption(name, [field](Options& o, double n) { o.*field = static_cast<unsigned>(n); });
}

const std::vector<Option>& options() {
    static const std::vector<Option> all = {
        {"--listen", true, applyListen},
        textOption("--data", &Options::data),
        textOption("--redis", &Options::redis),
        textOption("--redis-password-file", &Options::redisPasswordFile),
        textOption("--tls-cert", &Options::certificate),
        textOption("--tls-key", &Options::key),
        flagOption("--allow-plain-http", &Options::allowPlainHTTP),
        flagOption("--trust-proxy", &Options::trustProxy),
        textOption("--page", &Options::page),
        flagOption("--no-page", &Options::noPage),
        numberOption("--max-age-days", [](Options& o, double n) { o.service.maxAgeSeconds = n * secondsPerDay; }),
        numberOption("--puts-per-minute", [](Options& o, double n) { o.service.putsPerMinute = n; }),
        numberOption("--auth-failures-per-minute", [](Options& o, double n) { o.service.authFailuresPerMinute = n; }),
        countOption("--threads", &Options::threads),
        numberOption("--connections-per-address",
                     [](Options& o, double n) { o.connectionsPerAddress = static_cast<unsigned>(n); }),
        countOption("--request-timeout", &Options::requestTimeout),
        countOption("--idle-timeout", &Options::idleTimeout),
        {"--push-contact", true,
         [](Options& o, const std::string& value) -> Applied {
             o.pushContact = value;
             if (!webpush::isContact(value))
                 return refused(OptionsError::badValue, "--push-contact takes a mailto: or https: URI");
             return {};
         }},
        flagOption("--push-allow-private-endpoints", &Options::pushAllowPrivate),
        countOption("--max-subscribers", &Options::maxSubscribers),
        countOption("--streams-per-address", &Options::streamsPerAddress),
        numberOption("--stream-memory",
                     [](Options& o, double n) -> Applied {
                         o.streamMemoryMiB = n;
                         if (n < leastStreamMemoryMiB)
                             return refused(OptionsError::badValue, "--stream-memory takes at least 4 (MiB)");
                         return {};
                     }),
    };
    return all;
}

bool isLoopbackHost(const std::string& host) { return host.starts_with("127.") || host == "::1"; }

}  // namespace

std::expected<Options, OptionsFailure> parseOptions(const std::vector<std::string>& arguments) {
    Options o;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        auto option = std::ranges::find(options(), std::string_view(name), &Option::name);
        if (option == options().end()) return refused(OptionsError::unknownOption, "unknown option " + name);
        std::string value;
        if (option->takesValue) {
            if (i + 1 >= arguments.size()) return refused(OptionsError::missingValue, name + " needs a value");
            value = arguments[++i];
        }
        if (auto applied = option->apply(o, value); !applied) return std::unexpected(applied.error());
    }
    if (!o.listenGiven) return refused(OptionsError::missingOption, "--listen is required");
    if (!o.data && !o.redis) return refused(OptionsError::missingOption, "--data or --redis is required");
    if (o.certificate.has_value() != o.key.has_value())
        return refused(OptionsError::conflict, "--tls-cert and --tls-key go together");
    if (o.redisPasswordFile && !o.redis) return refused(OptionsError::conflict, "--redis-password-file goes with --redis");
    if (o.threads == 0) o.threads = 1;
    return o;
}

std::expected<RedisAddress, OptionsFailure> redisAddressOf(const Options& o) {
    auto address = parseRedisURL(o.redis.value_or(""));
    if (!address) return refused(OptionsError::badValue, "--redis: " + redisAddressRefusal());
    if (!o.redisPasswordFile) return *address;
    if (!address->password.empty())
        return refused(OptionsError::conflict,
                       "the Redis password goes either in the URL or in --redis-password-file, not both");
    std::ifstream in(*o.redisPasswordFile, std::ios::binary);
    if (!in) return refused(OptionsError::unreadableFile, "cannot read the Redis password file " + *o.redisPasswordFile);
    std::string password(std::istreambuf_iterator<char>(in), {});
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    if (password.empty())
        return refused(OptionsError::unreadableFile, "the Redis password file " + *o.redisPasswordFile + " is empty");
    address->password = std::move(password);
    return *address;
}

std::optional<std::string> plainHTTPRefusal(const Options& o) {
    if (o.certificate || isLoopbackHost(o.host) || o.allowPlainHTTP) return std::nullopt;
    return "refusing plain HTTP on the non-loopback address " + o.host +
           "; give --tls-cert and --tls-key, listen on loopback behind a TLS proxy, or pass --allow-plain-http";
}

ServerOptions serverOptionsOf(const Options& o) {
    ServerOptions server;
    server.host = o.host;
    server.port = o.port;
    server.threads = o.threads;
    server.maxSubscribers = o.maxSubscribers;
    server.streamsPerAddress = o.streamsPerAddress;
    server.streamMemory = static_cast<std::size_t>(o.streamMemoryMiB * bytesPerMiB);
    server.trustProxy = o.trustProxy;
    // Behind a proxy every client arrives from the proxy's address.
    if (o.trustProxy) server.connectionsPerAddress = 0;
    if (o.connectionsPerAddress) server.connectionsPerAddress = *o.connectionsPerAddress;
    server.requestDeadline = std::chrono::seconds(std::max(1u, o.requestTimeout));
    server.idleTimeoutSeconds = std::max(1u, o.idleTimeout);
    return server;
}

}  // namespace vigilorb::relay
