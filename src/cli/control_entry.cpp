#include "cli/control_command.hpp"

extern "C" int vigilorb_control_main(int argc, char** argv) {
    auto request = vigilorb::cli::controlRequest(argc, argv);
    if (!request) return 2;
    return vigilorb::cli::runControlCommand(*request);
}
