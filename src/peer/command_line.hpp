#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/date.hpp"
#include "peer/endpoint.hpp"

namespace vigilorb::peer {

// The text printed for --help and for every command line below that is refused.
std::string_view usage();

// Why a command line was refused; each prints the usage text and exits with status 2.
enum class CommandLineError {
    noCommand,       // nothing after the program name
    unknownCommand,  // a first word that is no command
    notAnOption,     // a word where an option name belongs, or an option without its value
    missingOption,   // a command's required option is not there
    invalidValue,    // a time, number or address that does not read as one
};

enum class Command { invitation, verify, open, hello, pair, listen, fetch };

// The pairing key as given. The file (--key-file, which wins over --key) is read when the
// command runs, so an unreadable one is a refusal of the key, not of the command line.
struct KeyArgument {
    std::optional<std::filesystem::path> file;
    std::string hex;  // --key

    bool operator==(const KeyArgument&) const = default;
};

// A command line checked as far as it can be without reading anything: only the options the
// command uses are read (any other `--NAME VALUE` is passed over); a repeated option counts
// with its last value.
struct CommandLine {
    Command command = Command::invitation;
    std::optional<Date> now;                     // --now (not read by open and fetch); the clock when absent
    std::optional<KeyArgument> key;              // verify, open, hello; fetch with a key
    std::optional<std::filesystem::path> state;  // pair, listen, fetch: the default file when absent
    std::string companion;                       // hello; fetch with a key
    std::string device = "vigilorb-peer";        // hello (required there), listen
    // listen
    std::optional<Endpoint> address;  // browse DNS-SD for the companion when absent
    long long count = 0;              // envelopes to receive; 0: until the link ends
    std::optional<std::chrono::seconds> timeout;
    std::chrono::seconds browseTimeout{10};  // read only without an address
    // fetch
    bool watch = false;
    std::optional<std::string> relay;  // required with a key, else the stored pairing's relay
    std::optional<std::filesystem::path> sequenceFile;

    bool operator==(const CommandLine&) const = default;
};

// `args` without the program name: a command, then `--NAME VALUE` pairs (and `--watch`, the
// one option without a value), in any order.
[[nodiscard]] std::expected<CommandLine, CommandLineError> parseCommandLine(std::span<const char* const> args);

}  // namespace vigilorb::peer
