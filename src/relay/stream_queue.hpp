#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vigilorb::relay {

// The bytes all event streams of a relay may hold queued for their readers, together.
// Thread-safe.
class StreamBudget {
public:
    explicit StreamBudget(std::size_t limit) : limit_(limit) {}
    // False (and nothing taken) when `bytes` more would exceed the limit.
    bool reserve(std::size_t bytes);
    void release(std::size_t bytes);
    std::size_t used() const { return used_; }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// What one event stream still has to send, sans I/O. Only the newest envelope of each source
// waits: a newer one replaces the one not yet started, so a slow reader falls behind by at
// most one envelope per source. Envelopes already stored when the stream opened are listed by
// source and fetched one at a time as the reader takes them, so opening a stream never
// queues a channel's whole contents. When what waits would pass `limit`, or the shared budget
// has no room, the offer fails and the stream should end (its reader reconnects and starts
// again from what is stored). Not thread-safe; one per stream.
class StreamQueue {
public:
    StreamQueue(StreamBudget& budget, std::size_t limit) : budget_(budget), limit_(limit) {}
    ~StreamQueue() { clear(); }
    StreamQueue(const StreamQueue&) = delete;
    StreamQueue& operator=(const StreamQueue&) = delete;

    enum class Offer { queued, skipped, overflow };
    // `event` is the complete event text for this envelope (shared by the channel's streams).
    Offer offer(const std::string& source, std::uint64_t sequence, std::shared_ptr<const std::string> event);
    // A comment, sent before the next envelope; not charged to the budget (a few bytes).
    void comment(std::string_view text) { comments_.append(text); }
    // Sources whose stored envelopes are still to be fetched and sent, in order.
    void expect(std::vector<std::string> sources);
    // The next source to fetch, once everything queued before it has been taken.
    std::optional<std::string> nextToFetch();

    // Copies up to `max` bytes of what waits; 0 when nothing does.
    std::size_t read(char* out, std::size_t max);
    // Nothing being sent, waiting or to be fetched.
    bool idle() const;
    // Bytes held for this stream and charged to the budget.
    std::size_t charged() const { return charged_; }
    // Drops everything and gives its bytes back to the budget.
    void clear();

private:
    struct Waiting {
        std::string source;
        std::uint64_t sequence;
        std::shared_ptr<const std::string> event;
    };
    bool advance();

    StreamBudget& budget_;
    std::size_t limit_;
    std::size_t charged_ = 0;
    std::shared_ptr<const std::string> current_;
    std::size_t currentCharge_ = 0, offset_ = 0;
    std::string comments_;
    std::vector<Waiting> waiting_;                   // at most one per source, oldest first
    std::deque<std::string> unfetched_;
    std::map<std::string, std::uint64_t> lastSent_;  // per source; at most 64 per channel
};

}  // namespace vigilorb::relay
