#include "cli/status_report.hpp"

extern "C" int vigilorb_status_main(int argc, char** argv) {
    auto request = vigilorb::cli::statusRequest(argc, argv);
    if (!request) return 2;
    return vigilorb::cli::runStatusProcess(*request);
}
