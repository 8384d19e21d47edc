#pragma once
// The body of one relay upload: the sealed envelope of the snapshot, made to fit the relay's
// body limit by leaving the oldest finished tasks out, so the phone always gets the newest state.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "model/date.hpp"
#include "security/cloud_envelope.hpp"
#include "security/pairing_key.hpp"
#include "security/snapshot_envelope.hpp"
#include "store/snapshot.hpp"

namespace vigilorb::cloud {

enum class UploadBodyError {
    tooLarge,        // over the limit even with every finished task left out
    encodingFailed,  // the payload cannot be encoded (text that is not UTF-8)
};

struct UploadBody {
    std::string json;                      // the envelope, at most the limit
    std::size_t finishedTasksLeftOut = 0;  // the oldest ones, when the whole would not fit
    security::DeviceSnapshotPayload payload;  // what the envelope holds: what the phone will see
};

struct UploadSource {
    std::string companionID;
    std::string companionName;
    security::LocalPairingKey key;
};

// Seals the snapshot for the relay. When the envelope would exceed `limit` bytes, finished
// tasks are left out of the payload, oldest first (by last update, then ID), as few as
// possible; active tasks, pending actions and quotas always stay.
[[nodiscard]] std::expected<UploadBody, UploadBodyError> sealForRelay(const store::CompanionSnapshot& snapshot,
                                                                      const UploadSource& source, std::uint64_t sequence,
                                                                      Date now,
                                                                      std::size_t limit = security::relayBodyLimit);

}  // namespace vigilorb::cloud
