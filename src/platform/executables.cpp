#include "platform/executables.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vigilorb::platform {

namespace fs = std::filesystem;

bool isExecutableFile(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<fs::path> searchPathFolders(const paths::Environment& env) {
    std::vector<fs::path> folders;
    auto path = env("PATH");
    if (!path) return folders;
    std::string_view rest = *path;
    while (true) {
        auto colon = rest.find(':');
        auto entry = rest.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return folders;
}

std::optional<fs::path> firstExecutable(std::string_view name, const std::vector<fs::path>& folders,
                                        const ExecutableTest& isExecutable) {
    for (const auto& folder : folders)
        if (isExecutable(folder / name)) return folder / name;
    return std::nullopt;
}

}  // namespace vigilorb::platform
