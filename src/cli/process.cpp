#include "cli/process.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "model/files.hpp"

namespace vigilorb::cli {

std::expected<InstanceLock, InstanceLockError> InstanceLock::acquire(const std::filesystem::path& file) {
    if (!files::createFolders(file.parent_path())) return std::unexpected(InstanceLockError::unavailable);
    files::FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(InstanceLockError::unavailable);
    int rc;
    do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::unexpected(errno == EWOULDBLOCK ? InstanceLockError::alreadyRunning : InstanceLockError::unavailable);
    return InstanceLock(std::move(fd));
}

}  // namespace vigilorb::cli
