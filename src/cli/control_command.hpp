#pragma once
// The control commands of the command line: `vigilorb-companion --pair` and
// `--relay-address TEXT` ask the running instance of this user and print its answer.
#include <optional>

#include "cli/control_protocol.hpp"

namespace vigilorb::cli {

// `vigilorb-companion --pair` (exactly two arguments) and `vigilorb-companion
// --relay-address TEXT` (exactly three); anything else is not a control command.
std::optional<Request> controlRequest(int argc, const char* const* argv);

// Runs the control command against the running app of this user and prints its result.
int runControlCommand(const Request& request);

// Running a control command draws the pairing invitation on a terminal, which needs libcrypto
// (its verification code) and libqrencode: the launcher loads this library for the control
// commands only, so the status-line and hook runs Claude Code starts all the time map neither.
inline constexpr const char* controlLibraryName = "libvigilorb_control.so";
inline constexpr const char* controlEntrySymbol = "vigilorb_control_main";
using ControlMain = int (*)(int, char**);

}  // namespace vigilorb::cli
