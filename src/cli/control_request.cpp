#include "cli/control_command.hpp"

#include <cstring>

#include "model/text.hpp"

// Apart from the command itself: the launcher reads the command line with this alone, so it
// links none of what running the command needs.
namespace vigilorb::cli {

std::optional<Request> controlRequest(int argc, const char* const* argv) {
    if (argc == 2 && std::strcmp(argv[1], "--pair") == 0) return Request{"pair", ""};
    if (argc == 3 && std::strcmp(argv[1], "--relay-address") == 0) {
        // The app trims the address anyway; a pasted line break around it must not stop it.
        return Request{"relay-address", text::trimmed(argv[2])};
    }
    return std::nullopt;
}

}  // namespace vigilorb::cli
