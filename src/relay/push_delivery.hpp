#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// When the relay sends which push, and what it does with the push service's answer. Plain
// state: jobs and clock readings in, jobs to send and things to do out; the sender runs the
// HTTP side.
namespace vigilorb::relay::webpush {

using Clock = std::chrono::steady_clock;

// A Retry-After value: delay seconds, or an HTTP date (a past one is no wait); nothing for
// anything else.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::time_t now);

// What an accepted upload asks for. The companion marks the uploads that hold something the
// phone notifies about (a push that shows nothing is held against the page by the browsers);
// only those push. Any other upload only brings a push still waiting for its source up to date.
enum class UploadPush { refreshOnly, notify };

// One push of one envelope to one subscription.
struct PushJob {
    std::string channel;
    std::string subscriptionID;
    std::string subscription;  // the stored subscription JSON the push goes to
    std::string source;
    std::uint64_t sequence = 0;
    std::optional<std::string> envelope;  // left out when it does not fit one record
};

struct DeliverySettings {
    int maxAttempts = 5;  // per message, the first one included
    std::chrono::seconds firstBackoff{2};  // doubled after each failure without Retry-After
    std::chrono::seconds maxDelay{600};    // a longer Retry-After is cut to this
    std::size_t maxQueued = 20000;         // waiting jobs over all subscriptions
};

// What came back from one attempt.
struct AttemptResult {
    enum class Kind {
        answered,         // the push service answered with `status`
        transportFailed,  // no answer: connection, TLS or timeout
        refused,          // not attempted: the endpoint leads to an address the relay must not reach
    };
    Kind kind = Kind::answered;
    int status = 0;
    std::optional<std::chrono::seconds> retryAfter;
    std::string detail;  // what failed, for the log
};

struct AttemptOutcome {
    bool deleteSubscription = false;  // 404/410: the subscription is gone for good
    std::optional<std::string> log;   // one line when a message was dropped, the first time for
                                      // its subscription and reason
};

// At most one attempt in flight per subscription. Waiting messages are kept one per source:
// a newer envelope of a source replaces the waiting one, while another computer's waits its
// turn, so every computer's latest state is announced.
class DeliveryQueue {
public:
    explicit DeliveryQueue(DeliverySettings settings = {}) : settings_(settings) {}

    // False when the queue is full and the job was dropped.
    bool offer(PushJob job);
    // A newer envelope of a source whose upload asked for no push: it replaces what the pushes
    // of that source waiting on the channel's subscriptions carry, and starts none. Their count
    // of attempts stays, so a companion uploading every few seconds cannot keep a failing push
    // alive.
    void refresh(const std::string& channel, const std::string& source, std::uint64_t sequence,
                 const std::optional<std::string>& envelope);
    // Jobs due now, at most `limit`; each subscription returned is in flight until finished().
    std::vector<PushJob> take(Clock::time_point now, std::size_t limit);
    AttemptOutcome finished(const PushJob& job, const AttemptResult& result, Clock::time_point now);
    // When the next waiting job becomes due; nothing when none waits outside the in-flight ones.
    std::optional<Clock::time_point> nextDue() const;
    std::size_t waiting() const { return waiting_; }
    // Subscriptions with an attempt under way.
    std::size_t inFlight() const;

private:
    struct Lane {
        std::deque<PushJob> queue;  // one per source
        bool inFlight = false;
        int failures = 0;  // of the job at the front, or the one in flight
        Clock::time_point notBefore{};
    };
    using Key = std::pair<std::string, std::string>;  // channel, subscription ID

    // Puts a job back at the front, unless a newer one of its source already waits (false).
    bool requeue(Lane& lane, PushJob job);
    void eraseIfIdle(std::map<Key, Lane>::iterator it, Clock::time_point now);

    DeliverySettings settings_;
    std::map<Key, Lane> lanes_;
    std::size_t waiting_ = 0;
    std::set<std::string> logged_;  // channel/subscription/reason of drops already logged
};

}  // namespace vigilorb::relay::webpush
