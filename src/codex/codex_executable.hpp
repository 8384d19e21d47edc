#pragma once
// Where the Codex CLI is looked for: the absolute PATH entries, then the two folders Debian and a
// manual install put it in, for a companion started from a desktop session whose PATH is short.
#include <filesystem>
#include <optional>
#include <vector>

#include "model/paths.hpp"
#include "platform/executables.hpp"

namespace vigilorb::codex {

// PATH entries that begin with "/", then /usr/local/bin, /usr/bin.
std::vector<std::filesystem::path> executableDirectories(const paths::Environment& env);
// <dir>/codex for each of those directories, duplicates (by normalized path) removed.
std::vector<std::filesystem::path> candidateExecutablePaths(const paths::Environment& env);
// The first candidate where `isExecutable` holds.
std::optional<std::filesystem::path> locateExecutable(
    const paths::Environment& env = paths::processEnvironment(),
    const platform::ExecutableTest& isExecutable = platform::isExecutableFile);

}  // namespace vigilorb::codex
