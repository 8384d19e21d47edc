#pragma once
#include <expected>
#include <filesystem>

#include "model/files.hpp"

namespace vigilorb::cli {

enum class InstanceLockError { alreadyRunning, unavailable };

// Only one app role per user may run: two runtimes draining the same inboxes into the same
// snapshot file would race and lose events. The lock is an flock on a file beside the
// snapshot, held as long as this object lives and released by the kernel when the process
// ends, however it ends. The descriptor is close-on-exec so child processes do not keep it.
class InstanceLock {
public:
    // The lock on `file`, or alreadyRunning when another process holds it, unavailable when
    // the lock file cannot be created or locked.
    [[nodiscard]] static std::expected<InstanceLock, InstanceLockError> acquire(const std::filesystem::path& file);

private:
    explicit InstanceLock(files::FileDescriptor fd) : fd_(std::move(fd)) {}
    files::FileDescriptor fd_;
};

}  // namespace vigilorb::cli
