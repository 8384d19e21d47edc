#include "codex/codex_executable.hpp"

#include <set>

namespace vigilorb::codex {

namespace fs = std::filesystem;

std::vector<fs::path> executableDirectories(const paths::Environment& env) {
    auto dirs = platform::searchPathFolders(env);
    for (const char* fixed : {"/usr/local/bin", "/usr/bin"}) dirs.emplace_back(fixed);
    return dirs;
}

std::vector<fs::path> candidateExecutablePaths(const paths::Environment& env) {
    std::vector<fs::path> unique;
    std::set<fs::path> seen;
    for (const auto& dir : executableDirectories(env)) {
        auto candidate = dir / "codex";
        if (seen.insert(candidate.lexically_normal()).second) unique.push_back(std::move(candidate));
    }
    return unique;
}

std::optional<fs::path> locateExecutable(const paths::Environment& env, const platform::ExecutableTest& isExecutable) {
    for (const auto& candidate : candidateExecutablePaths(env))
        if (isExecutable(candidate)) return candidate;
    return std::nullopt;
}

}  // namespace vigilorb::codex
