#pragma once
// When the relay client uploads: a plain state machine without timers or sockets. The shell
// feeds it what happened (a snapshot change, an upload's outcome, its one timer firing) with
// the current monotonic time, and carries out the Step it returns.
#include <chrono>
#include <cstdint>
#include <optional>

namespace vigilorb::cloud {

// What an attempt's end means for the status line (its texts: desktop::TransportStatusBoard):
// stored, offline until a retry succeeds, or paused until the snapshot changes.
enum class UploadStatus { synced, offline, tooLarge };

// The relay stored the envelope: any 2xx answer. Everything else is temporary unavailability.
constexpr bool isAcceptedStatus(int httpStatus) { return httpStatus >= 200 && httpStatus <= 299; }

struct UploadDurations {
    std::chrono::milliseconds debounce{500};  // after a snapshot change, so a burst becomes one upload
    std::chrono::milliseconds retry{10000};   // after a failed attempt
    // After an accepted upload with no change since: the same state again, so a relay that lost
    // its store (restarted without persistence) has it back within this time, and an idle
    // computer's envelope never reaches the relay's expiry.
    std::chrono::milliseconds refresh{std::chrono::hours(1)};
};

class UploadSchedule {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Durations = UploadDurations;

    // tooLarge: the snapshot cannot fit the relay's body limit (or the relay said so). The
    // same body would be refused again, so nothing is retried until the snapshot changes.
    enum class Outcome { success, failure, tooLarge };

    // What the shell does after one input. Every field is independent; all may be set.
    struct Step {
        // Start one upload attempt of the current snapshot with this sequence number.
        std::optional<std::uint64_t> uploadSequence;
        // Store this number as the last one the relay accepted.
        std::optional<std::uint64_t> storeSequence;
        // Report this status.
        std::optional<UploadStatus> status;
        // The one timer: fire at this moment, or stay stopped when absent.
        std::optional<TimePoint> wakeAt;
    };

    // `storedSequence` is the last number the relay accepted for this companion.
    explicit UploadSchedule(std::uint64_t storedSequence, Durations durations = {});

    // A new client uploads at once.
    Step start(TimePoint now);
    // A new snapshot: upload it once no further change came for the debounce time. A pending
    // retry stays armed; whichever fires first uploads the newest snapshot.
    Step snapshotChanged(TimePoint now);
    // The timer fired (early or late firings are fine: only what is due runs).
    Step timerFired(TimePoint now);
    // The attempt with this sequence number ended. Outcomes of attempts that are no longer
    // current (after cancel) are ignored.
    Step uploadFinished(std::uint64_t sequence, Outcome outcome, TimePoint now);
    // The client is being replaced: nothing is due any more and no outcome counts.
    void cancel();

    // The last number used in memory (accepted or not).
    std::uint64_t sequence() const { return sequence_; }
    bool uploading() const { return inFlight_.has_value(); }

private:
    Step next(TimePoint now);
    std::optional<TimePoint> wakeAt() const;

    Durations durations_;
    std::uint64_t sequence_;
    std::uint64_t acceptedSequence_;
    std::optional<TimePoint> uploadDue_;
    std::optional<TimePoint> retryDue_;
    std::optional<TimePoint> refreshDue_;
    std::optional<std::uint64_t> inFlight_;
    bool cancelled_ = false;
};

// What an HTTP answer to an upload means: 2xx stored, 413 the body is too large (the relay's
// limit may be lower than ours), anything else temporary unavailability.
constexpr UploadSchedule::Outcome outcomeOf(int httpStatus) {
    if (isAcceptedStatus(httpStatus)) return UploadSchedule::Outcome::success;
    if (httpStatus == 413) return UploadSchedule::Outcome::tooLarge;
    return UploadSchedule::Outcome::failure;
}

}  // namespace vigilorb::cloud
