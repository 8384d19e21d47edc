#pragma once
// Finding programs on this computer: the folders of PATH, and the first executable of a name in
// a list of folders. Only absolute PATH entries count, so a relative entry (".", "bin") cannot
// make the companion start whatever lies in the folder it happens to run from.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "model/paths.hpp"

namespace vigilorb::platform {

// Whether a path names something to run; tests pass their own.
using ExecutableTest = std::function<bool(const std::filesystem::path&)>;

// A regular file this process may execute.
bool isExecutableFile(const std::filesystem::path& path);

// The entries of PATH that begin with "/", in order, duplicates kept; empty without PATH.
std::vector<std::filesystem::path> searchPathFolders(const paths::Environment& env);

// <folder>/<name> for the first folder where `isExecutable` holds.
std::optional<std::filesystem::path> firstExecutable(std::string_view name,
                                                     const std::vector<std::filesystem::path>& folders,
                                                     const ExecutableTest& isExecutable = isExecutableFile);

}  // namespace vigilorb::platform
