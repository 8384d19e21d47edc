#include "relay/subscriber.hpp"

#include <microhttpd.h>

#include "relay/protocol.hpp"

namespace vigilorb::relay {

namespace {

// Event framing and keep-alive comments beside the envelopes themselves.
constexpr std::size_t streamFramingAllowance = 64 * 1024;
// What one stream may hold for a slow reader: the envelope being sent and a newer one of the
// largest size behind it.
constexpr std::size_t streamBacklogLimit = 2 * bodyLimit + streamFramingAllowance;

}  // namespace

Subscriber::Subscriber(std::string channel, std::string address, MHD_Connection* connection, Store& store,
                       double maxAgeSeconds, StreamBudget& budget)
    : channel(std::move(channel)),
      address(std::move(address)),
      connection_(connection),
      store_(store),
      maxAgeSeconds_(maxAgeSeconds),
      queue_(budget, streamBacklogLimit) {}

void Subscriber::open(std::vector<std::string> storedSources) {
    std::lock_guard lock(mutex_);
    queue_.comment(": subscribed\n\n");
    queue_.expect(std::move(storedSources));
}

void Subscriber::offer(const StoredEnvelope& stored, std::shared_ptr<const std::string> event) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    switch (queue_.offer(stored.source, stored.sequence, std::move(event))) {
        case StreamQueue::Offer::skipped: return;
        case StreamQueue::Offer::overflow: endLocked(); break;
        case StreamQueue::Offer::queued: break;
    }
    wake();
}

void Subscriber::keepAlive() {
    std::lock_guard lock(mutex_);
    if (closed_ || !queue_.idle()) return;
    queue_.comment(sseKeepAlive);
    wake();
}

void Subscriber::close() {
    std::lock_guard lock(mutex_);
    endLocked();
    wake();
}

void Subscriber::refetch() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    refetch_ = true;
    wake();
}

ssize_t Subscriber::read(char* buffer, std::size_t max) {
    std::unique_lock lock(mutex_);
    while (true) {
        if (closed_) return MHD_CONTENT_READER_END_OF_STREAM;
        if (auto n = queue_.read(buffer, max)) return static_cast<ssize_t>(n);
        if (refetch_) {
            refetch_ = false;
            lock.unlock();
            std::vector<std::string> sources;
            bool failed = false;
            try {
                for (auto& summary : store_.sources(channel, Date::now() - maxAgeSeconds_))
                    sources.push_back(std::move(summary.source));
            } catch (const StoreUnavailable&) {
                failed = true;
            }
            lock.lock();
            if (failed) endLocked();
            queue_.expect(std::move(sources));
            continue;
        }
        auto source = queue_.nextToFetch();
        if (!source) break;
        // The store is asked without the lock, so publishing never waits for it.
        lock.unlock();
        std::optional<std::string> envelope;
        bool failed = false;
        try {
            envelope = store_.envelope(channel, *source, Date::now() - maxAgeSeconds_);
        } catch (const StoreUnavailable&) {
            failed = true;
        }
        lock.lock();
        if (failed) endLocked();
        if (!envelope || closed_) continue;
        auto facts = checkEnvelope(*envelope, *source);
        if (!facts) continue;
        auto event = std::make_shared<const std::string>(sseEvent(*envelope, facts->sequence));
        if (queue_.offer(*source, facts->sequence, std::move(event)) == StreamQueue::Offer::overflow) endLocked();
    }
    suspended_ = true;
    MHD_suspend_connection(connection_);
    return 0;
}

void Subscriber::endLocked() {
    closed_ = true;
    queue_.clear();
}

void Subscriber::wake() {
    if (suspended_) {
        suspended_ = false;
        MHD_resume_connection(connection_);
    }
}

}  // namespace vigilorb::relay
