#pragma once
// Where the control socket lives and the checks that keep it this user's own: the socket folder
// must be a real folder owned by the user that nobody else can enter.
#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "model/paths.hpp"

namespace vigilorb::cli {

inline constexpr const char* socketName = "control.sock";

// The folder of the socket: $XDG_RUNTIME_DIR/VigilorbCompanion when that is set, else
// <temporary directory>/VigilorbCompanion-<uid>.
std::filesystem::path socketFolder(const paths::Environment& env, uid_t uid);

enum class FolderError {
    cannotCreate,  // mkdir failed
    notPrivate     // not a directory, or a symbolic link, or not owned by uid, or open to others
};

// Creates the folder with mode 0700 when missing, then checks that it is a real folder owned
// by `uid` that nobody else can enter.
std::expected<void, FolderError> preparePrivateFolder(const std::filesystem::path& folder, uid_t uid);
// The same checks without creating anything.
std::expected<void, FolderError> checkPrivateFolder(const std::filesystem::path& folder, uid_t uid);

}  // namespace vigilorb::cli
