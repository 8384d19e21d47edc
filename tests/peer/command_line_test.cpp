// vigilorb-peer's command line: what each command reads, and what is refused before anything
// runs. The program prints the usage text for every refusal here.
#include <gtest/gtest.h>

#include <vector>

#include "peer/command_line.hpp"

using namespace vigilorb;
using namespace vigilorb::peer;
using namespace std::chrono_literals;

namespace {

std::expected<CommandLine, CommandLineError> parse(const std::vector<const char*>& args) {
    return parseCommandLine(args);
}

// The defaults but for what `change` sets.
CommandLine with(Command command, auto change) {
    CommandLine line;
    line.command = command;
    change(line);
    return line;
}

CommandLine plain(Command command) {
    return with(command, [](CommandLine&) {});
}

}  // namespace

TEST(PeerCommandLine, ReadsWhatEachCommandTakes) {
    const std::string key(64, 'a');
    struct Case {
        std::vector<const char*> args;
        CommandLine expected;
    } cases[] = {
        {{"invitation"}, plain(Command::invitation)},
        {{"invitation", "--now", "1000.5"}, with(Command::invitation, [](auto& l) { l.now = Date::fromReference(1000.5); })},
        {{"verify", "--key", key.c_str(), "--now", "-3"},
         with(Command::verify, [&](auto& l) { l.key = KeyArgument{std::nullopt, key}; l.now = Date::fromReference(-3); })},
        // The file wins over --key; open takes no time, so a bad one is passed over.
        {{"open", "--key", "zz", "--key-file", "/k", "--now", "nan"},
         with(Command::open, [](auto& l) { l.key = KeyArgument{"/k", ""}; })},
        {{"hello", "--device", "Ada’s phone", "--key", key.c_str(), "--companion", "mac-1"},
         with(Command::hello, [&](auto& l) { l.key = KeyArgument{std::nullopt, key}; l.companion = "mac-1"; l.device = "Ada’s phone"; })},
        {{"pair", "--state", "/s/p.json"}, with(Command::pair, [](auto& l) { l.state = "/s/p.json"; })},
        {{"listen"}, plain(Command::listen)},
        {{"listen", "--state", "/s", "--address", "[fe80::1%eth0]:4433", "--count", "2", "--timeout", "5", "--device", "D",
          "--browse-timeout", "not read with an address"},
         with(Command::listen, [](auto& l) {
             l.state = "/s";
             l.address = Endpoint{"fe80::1%eth0", 4433};
             l.count = 2;
             l.timeout = 5s;
             l.device = "D";
         })},
        {{"listen", "--browse-timeout", "3", "--count", "+4"},
         with(Command::listen, [](auto& l) { l.browseTimeout = 3s; l.count = 4; })},
        {{"fetch", "--watch", "--relay", "https://r"}, with(Command::fetch, [](auto& l) { l.watch = true; l.relay = "https://r"; })},
        {{"fetch", "--relay", "https://r", "--companion", "mac-1", "--key-file", "/k", "--sequence-file", "/q", "--watch"},
         with(Command::fetch, [](auto& l) {
             l.relay = "https://r";
             l.companion = "mac-1";
             l.key = KeyArgument{"/k", ""};
             l.sequenceFile = "/q";
             l.watch = true;
         })},
        // Options a command does not read are passed over; a repeated one counts with its last value.
        {{"pair", "--count", "x", "--unknown", "y", "--state", "/a", "--state", "/b"}, with(Command::pair, [](auto& l) { l.state = "/b"; })},
        // --watch is the one option without a value, so it can be the value of another.
        {{"listen", "--device", "--watch"}, with(Command::listen, [](auto& l) { l.device = "--watch"; })},
    };
    for (const auto& c : cases) {
        auto line = parse(c.args);
        ASSERT_TRUE(line) << c.args[0] << " " << c.args.size();
        EXPECT_EQ(*line, c.expected) << c.args[0] << " " << c.args.size();
    }
}

TEST(PeerCommandLine, RefusesBeforeAnythingRuns) {
    const std::string key(64, 'a');
    struct Case {
        std::vector<const char*> args;
        CommandLineError error;
    } cases[] = {
        {{}, CommandLineError::noCommand},
        {{"unknown"}, CommandLineError::unknownCommand},
        {{"--help", "extra"}, CommandLineError::unknownCommand},
        {{"verify", "stray"}, CommandLineError::notAnOption},
        {{"hello", "--key"}, CommandLineError::notAnOption},
        {{"verify"}, CommandLineError::missingOption},
        {{"hello", "--key", key.c_str(), "--companion", "mac-1"}, CommandLineError::missingOption},
        {{"fetch", "--key", key.c_str(), "--companion", "mac-1"}, CommandLineError::missingOption},
        {{"fetch", "--key-file", "/k", "--relay", "https://r"}, CommandLineError::missingOption},
        {{"verify", "--key", key.c_str(), "--now", "nan"}, CommandLineError::invalidValue},
        {{"verify", "--key", key.c_str(), "--now", "-inf"}, CommandLineError::invalidValue},
        {{"invitation", "--now", "12s"}, CommandLineError::invalidValue},
        {{"listen", "--count", "0"}, CommandLineError::invalidValue},
        {{"listen", "--count", "-1"}, CommandLineError::invalidValue},
        {{"listen", "--timeout", "1.5"}, CommandLineError::invalidValue},
        {{"listen", "--browse-timeout", "99999999999999999999"}, CommandLineError::invalidValue},
        {{"listen", "--address", "127.0.0.1"}, CommandLineError::invalidValue},
        {{"listen", "--address", "::1:80"}, CommandLineError::invalidValue},
        {{"listen", "--address", "[::1]80"}, CommandLineError::invalidValue},
        {{"listen", "--address", "host:0"}, CommandLineError::invalidValue},
        {{"listen", "--address", "host:65536"}, CommandLineError::invalidValue},
        {{"listen", "--address", ":80"}, CommandLineError::invalidValue},
    };
    for (const auto& c : cases) {
        auto line = parse(c.args);
        ASSERT_FALSE(line) << (c.args.empty() ? "(none)" : c.args.back());
        EXPECT_EQ(line.error(), c.error) << (c.args.empty() ? "(none)" : c.args.back());
    }
}
