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

}  // namespace vigilorb::cli
