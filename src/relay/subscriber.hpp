#pragma once
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/store.hpp"
#include "relay/stream_queue.hpp"

struct MHD_Connection;

namespace vigilorb::relay {

// One SSE stream on one libmicrohttpd connection. The content reader drains the queue; when it
// is empty the connection is suspended (no thread waits, no timeout runs) until publish()
// offers more and resumes it. Thread-safe.
class Subscriber {
public:
    Subscriber(std::string channel, std::string address, MHD_Connection* connection, Store& store,
               double maxAgeSeconds, StreamBudget& budget);

    const std::string channel;
    const std::string address;  // the rate-limit key of the client

    // The stream opens with a comment (it is live), then the channel's stored envelopes,
    // fetched as the reader takes them.
    void open(std::vector<std::string> storedSources);
    // A reader too slow to take what waits loses the stream; it reconnects and starts again
    // from what is stored.
    void offer(const StoredEnvelope& stored, std::shared_ptr<const std::string> event);
    // Only an idle stream needs a keep-alive; a busy one shows it is alive by its data.
    void keepAlive();
    void close();
    // Envelopes may have been stored without being announced: look at the store again (only
    // ones newer than what this stream sent go out).
    void refetch();
    // The content reader: bytes written to `buffer`, 0 after suspending the connection, or the
    // library's end-of-stream value.
    ssize_t read(char* buffer, std::size_t max);

private:
    void endLocked();
    void wake();

    std::mutex mutex_;
    MHD_Connection* connection_;
    Store& store_;
    double maxAgeSeconds_;
    StreamQueue queue_;
    bool suspended_ = false;
    bool closed_ = false;
    bool refetch_ = false;
};

}  // namespace vigilorb::relay
