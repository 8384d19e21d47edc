#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace vigilorb::test {

// A real vigilorb-relay on a free loopback port.
class RelayProcess {
public:
    // `wrapper`: a command that runs the relay (its arguments follow). `executable`: another copy
    // of vigilorb-relay than the build's.
    explicit RelayProcess(std::vector<std::string> arguments, std::map<std::string, std::string> env = baseEnvironment(),
                          std::vector<std::string> wrapper = {},
                          const std::filesystem::path& executable = binDir() / "vigilorb-relay");
    pid_t pid() const { return child_->pid(); }
    int port() const { return port_; }
    bool running() { return child_->running(); }
    // Resident memory in KiB, now and at its highest so far.
    long residentKiB() const;
    long peakResidentKiB() const;
    const std::string& err() const { return child_->err(); }

private:
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

}  // namespace vigilorb::test
