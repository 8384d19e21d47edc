#pragma once
// The client end of the local control channel: one request, one answer, over the user's own
// Unix socket, from the user's own process only.
#include <chrono>
#include <expected>
#include <filesystem>

#include "cli/control_folder.hpp"
#include "cli/control_protocol.hpp"

namespace vigilorb::cli {

enum class ClientError {
    notRunning,     // no socket, or nobody listening on it
    notPrivate,     // the folder or the listener belongs to someone else
    timedOut,
    unreadable,     // the answer was too large, cut off or malformed
    failed          // any other socket error
};

// Connects, sends the request and reads the answer, within `timeout` in all.
std::expected<Response, ClientError> send(const std::filesystem::path& folder, const Request& request,
                                          std::chrono::milliseconds timeout);

}  // namespace vigilorb::cli
