// The HTTP server's own thread: request deadlines, event streams whose readers hung up,
// keep-alives, and the expiry of old envelopes. Request handling is in http_server.cpp.
#include <microhttpd.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "relay/http_server.hpp"
#include "relay/subscriber.hpp"

namespace vigilorb::relay {

namespace {

// How often the thread looks at deadlines and streams; the intervals it keeps are multiples.
constexpr auto housekeepingTick = std::chrono::seconds(1);

}  // namespace

void HttpServer::housekeeping() {
    using clock = std::chrono::steady_clock;
    auto nextKeepAlive = clock::now() + options_.keepAliveInterval;
    auto nextSweep = clock::now();
    std::unique_lock lock(housekeepingMutex_);
    while (!stopping_) {
        housekeepingWake_.wait_for(lock, housekeepingTick);
        if (stopping_) break;
        auto now = clock::now();
        closeStreams(cutOffLateRequests(now));
        if (now >= nextKeepAlive) {
            nextKeepAlive = now + options_.keepAliveInterval;
            std::lock_guard subscribersLock(subscribersMutex_);
            for (auto& [channel, subscriber] : subscribers_) subscriber->keepAlive();
        }
        if (now >= nextSweep) {
            nextSweep = now + options_.sweepInterval;
            try {
                service_.sweep();
            } catch (const StoreUnavailable&) {
                // Tried again at the next sweep.
            }
        }
    }
}

std::vector<const Subscriber*> HttpServer::cutOffLateRequests(std::chrono::steady_clock::time_point now) {
    // A request that has not been answered by its deadline (counted from the opening of the
    // connection or the previous answer) is cut off, however steadily its client trickles bytes.
    std::lock_guard trackedLock(trackedMutex_);
    std::vector<pollfd> streams;
    std::vector<const Subscriber*> streamOwners;
    for (auto& [connection, tracked] : tracked_) {
        auto info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (tracked.streaming) {
            if (info) {
                streams.push_back(pollfd{info->connect_fd, POLLRDHUP, 0});
                streamOwners.push_back(tracked.stream);
            }
            continue;
        }
        if (!tracked.active || now - tracked.started < options_.requestDeadline) continue;
        if (info) ::shutdown(info->connect_fd, SHUT_RDWR);
        tracked.active = false;
    }
    // A waiting stream is not watched by the library, so a reader that hung up would keep its
    // place until the next keep-alive failed to go out: look for hang-ups here.
    std::vector<const Subscriber*> hungUp;
    if (!streams.empty() && ::poll(streams.data(), streams.size(), 0) > 0) {
        for (std::size_t i = 0; i < streams.size(); ++i)
            if (streams[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) hungUp.push_back(streamOwners[i]);
    }
    return hungUp;
}

void HttpServer::closeStreams(const std::vector<const Subscriber*>& streams) {
    if (streams.empty()) return;
    // Only streams still registered have a connection to resume.
    std::lock_guard subscribersLock(subscribersMutex_);
    for (auto& [channel, subscriber] : subscribers_)
        if (std::find(streams.begin(), streams.end(), subscriber.get()) != streams.end()) subscriber->close();
}

}  // namespace vigilorb::relay
