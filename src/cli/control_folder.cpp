#include "cli/control_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace vigilorb::cli {

std::filesystem::path socketFolder(const paths::Environment& env, uid_t uid) {
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/')
        return std::filesystem::path(*runtime) / paths::companionFolderName;
    return paths::temporaryDirectory(env) / (std::string(paths::companionFolderName) + "-" + std::to_string(uid));
}

std::expected<void, FolderError> checkPrivateFolder(const std::filesystem::path& folder, uid_t uid) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(FolderError::cannotCreate);
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
        return std::unexpected(FolderError::notPrivate);
    return {};
}

std::expected<void, FolderError> preparePrivateFolder(const std::filesystem::path& folder, uid_t uid) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(FolderError::cannotCreate);
    return checkPrivateFolder(folder, uid);
}

}  // namespace vigilorb::cli
