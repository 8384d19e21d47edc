#pragma once
// This program's own executable, as the kernel names it in /proc/self/exe.
#include <filesystem>
#include <optional>

namespace vigilorb::platform {

// This program's own executable (resolved through /proc/self/exe), as the Claude connector
// writes it into the commands Claude Code runs; absent when it cannot be found.
std::optional<std::filesystem::path> currentExecutable();

// The executable named by the /proc/self/exe link target `target`. Once the running file has
// been replaced (an upgrade installs a new one at the same path), the kernel names it
// "<path> (deleted)": the path without that suffix is used when a file is there again, so the
// commands written for Claude Code keep working; absent when no file is left at all.
std::optional<std::filesystem::path> executableFromLink(const std::filesystem::path& target);

}  // namespace vigilorb::platform
