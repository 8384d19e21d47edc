#pragma once
// The computer's name as the user set it, which the companion offers as its display name.
#include <filesystem>
#include <optional>
#include <string>

namespace vigilorb::platform {

// PRETTY_HOSTNAME of the machine-info file where set, else the kernel's host name. Absent when
// neither gives anything.
std::optional<std::string> hostComputerName(const std::filesystem::path& machineInfo = "/etc/machine-info");

}  // namespace vigilorb::platform
