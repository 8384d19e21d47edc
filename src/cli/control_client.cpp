#include "cli/control_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace vigilorb::cli {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMillis(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd until the deadline; false on timeout or error.
bool waitFor(int fd, short events, Clock::time_point deadline, bool& timedOut) {
    for (;;) {
        pollfd p{fd, events, 0};
        int left = remainingMillis(deadline);
        if (left == 0) {
            timedOut = true;
            return false;
        }
        int n = ::poll(&p, 1, left);
        if (n > 0) return true;
        if (n == 0) {
            timedOut = true;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

class Socket {
public:
    Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::expected<Response, ClientError> send(const std::filesystem::path& folder, const Request& request,
                                          std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    auto line = encodeRequest(request);
    if (!line) return std::unexpected(ClientError::failed);
    if (auto checked = checkPrivateFolder(folder, ::geteuid()); !checked)
        return std::unexpected(checked.error() == FolderError::notPrivate ? ClientError::notPrivate
                                                                          : ClientError::notRunning);
    auto path = (folder / socketName).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return std::unexpected(ClientError::failed);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    Socket socket;
    if (socket.fd() < 0) return std::unexpected(ClientError::failed);
    bool timedOut = false;
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) return std::unexpected(ClientError::notRunning);
        if (errno != EINPROGRESS && errno != EAGAIN) return std::unexpected(ClientError::failed);
        if (!waitFor(socket.fd(), POLLOUT, deadline, timedOut))
            return std::unexpected(timedOut ? ClientError::timedOut : ClientError::failed);
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == ECONNREFUSED || error == ENOENT) return std::unexpected(ClientError::notRunning);
        if (error != 0) return std::unexpected(ClientError::failed);
    }
    // The answer carries the pairing secret: it must come from this user's own process.
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.uid != ::geteuid())
        return std::unexpected(ClientError::notPrivate);

    std::string_view pending = *line;
    while (!pending.empty()) {
        auto n = ::send(socket.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
            pending.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(socket.fd(), POLLOUT, deadline, timedOut))
                return std::unexpected(timedOut ? ClientError::timedOut : ClientError::failed);
        } else {
            return std::unexpected(ClientError::failed);
        }
    }
    std::string answer;
    constexpr std::size_t answerChunkBytes = 4096;  // per recv(); the answer itself may be up to responseLimit
    char buffer[answerChunkBytes];
    for (;;) {
        auto n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
            if (answer.size() > responseLimit) return std::unexpected(ClientError::unreadable);
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!waitFor(socket.fd(), POLLIN, deadline, timedOut))
                return std::unexpected(timedOut ? ClientError::timedOut : ClientError::failed);
        } else {
            return std::unexpected(ClientError::failed);
        }
    }
    auto response = parseResponse(answer);
    if (!response) return std::unexpected(ClientError::unreadable);
    return *response;
}

}  // namespace vigilorb::cli
