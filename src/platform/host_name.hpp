#pragma once
// The computer's name as the user set it, which the companion offers as its display name.
#include <filesystem>
#include <optional>
#include <string>

namespace vigilorb::platform {

// PRETTY_HOSTNAME of the machine-info file where set, else the kernel's host name. Absent when
// neither gives anything.
std::optional<std::string> hostComputerName(const std::filesystem::path& machineInfo = "/etc/machine-info");

// The kernel's host name (what hostname(1) prints), as network names use it; absent when unset.
std::optional<std::string> kernelHostName();

}  // namespace vigilorb::platform
