#include "peer/command_line.hpp"

#include <cmath>
#include <map>
#include <stdexcept>

namespace vigilorb::peer {

namespace {

constexpr std::string_view usageText =
    "usage: vigilorb-peer invitation\n"
    "       vigilorb-peer verify KEY\n"
    "       vigilorb-peer open KEY\n"
    "       vigilorb-peer hello KEY --companion ID --device NAME\n"
    "       vigilorb-peer pair [--state FILE]                 (invitation QR payload on stdin)\n"
    "       vigilorb-peer listen [--state FILE] [--address HOST:PORT] [--count N]\n"
    "                            [--device NAME] [--timeout SECONDS] [--browse-timeout SECONDS]\n"
    "       vigilorb-peer fetch [--watch] [--state FILE] [--relay URL]\n"
    "       vigilorb-peer fetch [--watch] --relay URL --companion ID KEY [--sequence-file FILE]\n"
    "       vigilorb-peer --help | --version\n"
    "KEY:    --key-file FILE (64 hex digits; other users can read process arguments)\n"
    "        or --key HEX\n"
    "options: --now SECONDS (since 2001-01-01, instead of the clock)\n"
    "         --state FILE (default $XDG_DATA_HOME/VigilorbPeer/pairing.json)\n";

const std::map<std::string_view, Command> commands = {
    {"invitation", Command::invitation}, {"verify", Command::verify}, {"open", Command::open},
    {"hello", Command::hello},           {"pair", Command::pair},     {"listen", Command::listen},
    {"fetch", Command::fetch},
};

// The options by name (without the dashes), each with its last value.
class Options {
public:
    explicit Options(std::map<std::string, std::string> values) : values_(std::move(values)) {}

    bool has(const std::string& name) const { return values_.contains(name); }
    std::optional<std::string> find(const std::string& name) const {
        auto it = values_.find(name);
        return it == values_.end() ? std::nullopt : std::optional(it->second);
    }
    std::expected<std::string, CommandLineError> require(const std::string& name) const {
        auto value = find(name);
        if (!value) return std::unexpected(CommandLineError::missingOption);
        return *value;
    }

private:
    std::map<std::string, std::string> values_;
};

// `convert` (std::stoll or std::stod, whose grammar takes leading white space and a sign) when
// it uses all of the text.
template <typename Convert>
auto wholeText(const std::string& text, Convert convert) -> std::optional<decltype(convert(text, nullptr))> {
    try {
        std::size_t used = 0;
        auto n = convert(text, &used);
        if (used != text.size()) return std::nullopt;
        return n;
    } catch (const std::logic_error&) {  // invalid_argument, out_of_range
        return std::nullopt;
    }
}

std::optional<long long> wholeNumber(const std::string& text) {
    return wholeText(text, [](const std::string& t, std::size_t* used) { return std::stoll(t, used); });
}

std::optional<double> realNumber(const std::string& text) {
    return wholeText(text, [](const std::string& t, std::size_t* used) { return std::stod(t, used); });
}

// --now: seconds since 2001-01-01. stod takes "nan" and "inf"; neither is a time, and NaN
// compares false with every bound.
std::expected<std::optional<Date>, CommandLineError> now(const Options& options) {
    auto text = options.find("now");
    if (!text) return std::nullopt;
    auto seconds = realNumber(*text);
    if (!seconds || !std::isfinite(*seconds)) return std::unexpected(CommandLineError::invalidValue);
    return Date::fromReference(*seconds);
}

std::expected<long long, CommandLineError> positiveNumber(const Options& options, const std::string& name, long long fallback) {
    auto text = options.find(name);
    if (!text) return fallback;
    auto n = wholeNumber(*text);
    if (!n || *n <= 0) return std::unexpected(CommandLineError::invalidValue);
    return *n;
}

std::expected<KeyArgument, CommandLineError> key(const Options& options) {
    if (auto file = options.find("key-file")) return KeyArgument{std::filesystem::path(*file), {}};
    auto hex = options.require("key");
    if (!hex) return std::unexpected(hex.error());
    return KeyArgument{std::nullopt, *hex};
}

std::optional<std::filesystem::path> path(const Options& options, const std::string& name) {
    auto text = options.find(name);
    return text ? std::optional<std::filesystem::path>(*text) : std::nullopt;
}

// What only `listen` reads.
std::expected<void, CommandLineError> readListen(const Options& options, CommandLine& line) {
    auto count = positiveNumber(options, "count", 0);
    if (!count) return std::unexpected(count.error());
    line.count = *count;
    if (options.has("timeout")) {
        auto timeout = positiveNumber(options, "timeout", 0);
        if (!timeout) return std::unexpected(timeout.error());
        line.timeout = std::chrono::seconds(*timeout);
    }
    if (auto text = options.find("address")) {
        line.address = parseEndpoint(*text);
        if (!line.address) return std::unexpected(CommandLineError::invalidValue);
    } else {
        auto browse = positiveNumber(options, "browse-timeout", line.browseTimeout.count());
        if (!browse) return std::unexpected(browse.error());
        line.browseTimeout = std::chrono::seconds(*browse);
    }
    if (auto device = options.find("device")) line.device = *device;
    return {};
}

// What only `fetch` reads: with a key, the relay and companion are given too; without one,
// they come from the stored pairing.
std::expected<void, CommandLineError> readFetch(const Options& options, CommandLine& line) {
    line.watch = options.has("watch");
    line.relay = options.find("relay");
    if (!options.has("key") && !options.has("key-file")) {
        line.state = path(options, "state");
        return {};
    }
    auto companion = options.require("companion");
    if (!line.relay || !companion) return std::unexpected(CommandLineError::missingOption);
    line.companion = *companion;
    line.key = key(options).value();  // one of the two is there
    line.sequenceFile = path(options, "sequence-file");
    return {};
}

std::expected<void, CommandLineError> readCommand(const Options& options, CommandLine& line) {
    switch (line.command) {
        case Command::invitation: return {};
        case Command::pair:
            line.state = path(options, "state");
            return {};
        case Command::verify:
        case Command::open: {
            auto k = key(options);
            if (!k) return std::unexpected(k.error());
            line.key = std::move(*k);
            return {};
        }
        case Command::hello: {
            auto k = key(options);
            auto companion = options.require("companion");
            auto device = options.require("device");
            if (!k || !companion || !device) return std::unexpected(CommandLineError::missingOption);
            line.key = std::move(*k);
            line.companion = *companion;
            line.device = *device;
            return {};
        }
        case Command::listen:
            line.state = path(options, "state");
            return readListen(options, line);
        case Command::fetch: return readFetch(options, line);
    }
    return {};
}

// The commands that take --now: those that check a validity window or date what they build.
bool readsTime(Command command) { return command != Command::open && command != Command::fetch; }

}  // namespace

std::string_view usage() { return usageText; }

std::expected<CommandLine, CommandLineError> parseCommandLine(std::span<const char* const> args) {
    if (args.empty()) return std::unexpected(CommandLineError::noCommand);
    auto command = commands.find(args[0]);
    if (command == commands.end()) return std::unexpected(CommandLineError::unknownCommand);
    std::map<std::string, std::string> values;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i];
        if (name == "--watch") {
            values["watch"] = "";
            continue;
        }
        if (!name.starts_with("--") || i + 1 >= args.size()) return std::unexpected(CommandLineError::notAnOption);
        values[name.substr(2)] = args[++i];
    }
    Options options(std::move(values));
    CommandLine line;
    line.command = command->second;
    if (readsTime(line.command)) {
        auto time = now(options);
        if (!time) return std::unexpected(time.error());
        line.now = *time;
    }
    if (auto read = readCommand(options, line); !read) return std::unexpected(read.error());
    return line;
}

}  // namespace vigilorb::peer
