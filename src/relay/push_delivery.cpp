#include "relay/push_delivery.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace vigilorb::relay::webpush {

namespace {

std::string describeJob(const PushJob& job) {
    return "push of " + job.source + " #" + std::to_string(job.sequence) + " to subscription " + job.subscriptionID +
           " of channel " + job.channel.substr(0, 8) + "…";
}

}  // namespace

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::time_t now) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    if (value.front() >= '0' && value.front() <= '9') {
        std::int64_t seconds = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (end != value.data() + value.size()) return std::nullopt;
        if (ec == std::errc::result_out_of_range) seconds = std::numeric_limits<std::int32_t>::max();
        else if (ec != std::errc()) return std::nullopt;
        return std::chrono::seconds(std::min<std::int64_t>(seconds, std::numeric_limits<std::int32_t>::max()));
    }
    std::string date(value);
    std::time_t when = curl_getdate(date.c_str(), &now);
    if (when < 0) return std::nullopt;
    return std::chrono::seconds(std::max<std::time_t>(0, when - now));
}

bool DeliveryQueue::offer(PushJob job) {
    Key key{job.channel, job.subscriptionID};
    auto it = lanes_.find(key);
    if (it != lanes_.end()) {
        auto& queue = it->second.queue;
        auto same = std::find_if(queue.begin(), queue.end(), [&](const PushJob& j) { return j.source == job.source; });
        if (same != queue.end()) {
            if (job.sequence > same->sequence) {
                // A replaced front job starts its attempts afresh; the wait the push service
                // asked for still holds.
                if (same == queue.begin()) it->second.failures = 0;
                *same = std::move(job);
            }
            return true;
        }
    }
    if (waiting_ >= settings_.maxQueued) return false;
    if (it == lanes_.end()) it = lanes_.emplace(key, Lane{}).first;
    it->second.queue.push_back(std::move(job));
    ++waiting_;
    return true;
}

void DeliveryQueue::refresh(const std::string& channel, const std::string& source, std::uint64_t sequence,
                            const std::optional<std::string>& envelope) {
    for (auto it = lanes_.lower_bound(Key{channel, {}}); it != lanes_.end() && it->first.first == channel; ++it)
        for (auto& job : it->second.queue)
            if (job.source == source && job.sequence < sequence) {
                job.sequence = sequence;
                job.envelope = envelope;
            }
}

std::vector<PushJob> DeliveryQueue::take(Clock::time_point now, std::size_t limit) {
    std::vector<PushJob> due;
    for (auto it = lanes_.begin(); it != lanes_.end() && due.size() < limit;) {
        auto next = std::next(it);
        Lane& lane = it->second;
        if (!lane.inFlight && !lane.queue.empty() && lane.notBefore <= now) {
            due.push_back(std::move(lane.queue.front()));
            lane.queue.pop_front();
            --waiting_;
            lane.inFlight = true;
        } else {
            eraseIfIdle(it, now);
        }
        it = next;
    }
    return due;
}

AttemptOutcome DeliveryQueue::finished(const PushJob& job, const AttemptResult& result, Clock::time_point now) {
    AttemptOutcome outcome;
    auto it = lanes_.find(Key{job.channel, job.subscriptionID});
    if (it == lanes_.end()) return outcome;
    Lane& lane = it->second;
    lane.inFlight = false;

    // One line per subscription and reason: a companion uploading every few seconds to a
    // subscription that cannot be served must not fill the log.
    auto drop = [&](std::string why) {
        lane.failures = 0;
        auto reason = result.kind == AttemptResult::Kind::answered ? std::to_string(result.status)
                                                                   : std::to_string(static_cast<int>(result.kind));
        if (logged_.size() >= settings_.maxQueued) logged_.clear();
        if (logged_.insert(job.channel + "/" + job.subscriptionID + "/" + reason).second)
            outcome.log = describeJob(job) + " dropped: " + std::move(why);
    };
    auto retry = [&](std::string why) {
        ++lane.failures;
        if (lane.failures >= settings_.maxAttempts) {
            drop(std::move(why) + " (" + std::to_string(settings_.maxAttempts) + " attempts)");
            return;
        }
        // The doubling stops where the shift would overflow; maxDelay cuts the wait long before.
        constexpr int mostDoublings = 20;
        auto delay = settings_.firstBackoff * (1 << std::min(lane.failures - 1, mostDoublings));
        if (result.retryAfter) delay = *result.retryAfter;
        lane.notBefore = now + std::clamp(delay, std::chrono::seconds(0), settings_.maxDelay);
        // A newer envelope of the source waiting already goes instead, with attempts of its own.
        if (!requeue(lane, job)) lane.failures = 0;
    };

    switch (result.kind) {
        case AttemptResult::Kind::refused: drop(result.detail); break;
        case AttemptResult::Kind::transportFailed: retry(result.detail); break;
        case AttemptResult::Kind::answered: {
            int s = result.status;
            if (s >= 200 && s < 300) {
                lane.failures = 0;
            } else if (s == 404 || s == 410) {
                // The subscription is gone, and with it whatever waited for it.
                outcome.deleteSubscription = true;
                waiting_ -= lane.queue.size();
                lanes_.erase(it);
                return outcome;
            } else if (s == 413 && job.envelope) {
                PushJob smaller = job;
                smaller.envelope.reset();
                requeue(lane, std::move(smaller));
            } else if (s == 429 || (s >= 500 && s < 600)) {
                retry("the push service answered " + std::to_string(s));
            } else {
                drop("the push service answered " + std::to_string(s));
            }
            break;
        }
    }
    eraseIfIdle(it, now);
    return outcome;
}

bool DeliveryQueue::requeue(Lane& lane, PushJob job) {
    auto newer = std::find_if(lane.queue.begin(), lane.queue.end(), [&](const PushJob& j) {
        return j.source == job.source && j.sequence >= job.sequence;
    });
    if (newer != lane.queue.end()) return false;
    lane.queue.push_front(std::move(job));
    ++waiting_;
    return true;
}

void DeliveryQueue::eraseIfIdle(std::map<Key, Lane>::iterator it, Clock::time_point now) {
    const Lane& lane = it->second;
    if (!lane.inFlight && lane.queue.empty() && lane.notBefore <= now) lanes_.erase(it);
}

std::optional<Clock::time_point> DeliveryQueue::nextDue() const {
    std::optional<Clock::time_point> next;
    for (const auto& [key, lane] : lanes_)
        if (!lane.inFlight && !lane.queue.empty() && (!next || lane.notBefore < *next)) next = lane.notBefore;
    return next;
}

std::size_t DeliveryQueue::inFlight() const {
    return static_cast<std::size_t>(
        std::count_if(lanes_.begin(), lanes_.end(), [](const auto& entry) { return entry.second.inFlight; }));
}

}  // namespace vigilorb::relay::webpush
