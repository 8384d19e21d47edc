#include "cloud/upload_body.hpp"

#include <vector>

#include "security/crypto.hpp"
#include "security/snapshot_envelope.hpp"

namespace vigilorb::cloud {

std::expected<UploadBody, UploadBodyError> sealForRelay(const store::CompanionSnapshot& snapshot, const UploadSource& source,
                                                        std::uint64_t sequence, Date now, std::size_t limit) {
    const auto whole = security::DeviceSnapshotPayload::make(snapshot, now);
    // The payload lists tasks newest first, so the oldest finished ones are at the end of
    // this list of positions.
    std::vector<std::size_t> finished;
    for (std::size_t i = 0; i < whole.tasks.size(); ++i)
        if (isTerminal(whole.tasks[i].state)) finished.push_back(i);

    // The payload with the `leftOut` oldest finished tasks removed.
    auto without = [&](std::size_t leftOut) {
        auto payload = whole;
        if (leftOut > 0) {
            std::vector<bool> drop(whole.tasks.size(), false);
            for (std::size_t i = finished.size() - leftOut; i < finished.size(); ++i) drop[finished[i]] = true;
            payload.tasks.clear();
            for (std::size_t i = 0; i < whole.tasks.size(); ++i)
                if (!drop[i]) payload.tasks.push_back(whole.tasks[i]);
        }
        return payload;
    };
    // The envelope of a payload.
    auto seal = [&](const security::DeviceSnapshotPayload& payload) -> std::expected<std::string, UploadBodyError> {
        auto encoded = payload.encode();
        if (!encoded) return std::unexpected(UploadBodyError::encodingFailed);
        auto envelope = security::EncryptedCloudSnapshotEnvelope::sealPayload(
            security::crypto::bytesOf(*encoded), source.companionID, source.companionName, source.key, sequence, now);
        auto json = envelope.encode();
        if (!json) return std::unexpected(UploadBodyError::encodingFailed);
        return std::move(*json);
    };

    auto full = seal(whole);
    if (!full) return std::unexpected(full.error());
    if (full->size() <= limit) return UploadBody{std::move(*full), 0, whole};

    // Sealing and encoding 1 MiB several times over would stall the caller, so the count to
    // leave out is worked out from sizes. In compact JSON the tasks list is its elements
    // joined by commas, so leaving a task out shrinks the payload by its own encoding plus
    // one comma; the envelope is the same but for the Base64 of nonce, payload and tag.
    auto emptyTasks = whole;
    emptyTasks.tasks.clear();
    auto emptyEncoded = emptyTasks.encode();
    auto wholeEncoded = whole.encode();
    if (!emptyEncoded || !wholeEncoded) return std::unexpected(UploadBodyError::encodingFailed);
    auto base64Size = [](std::size_t bytes) { return (bytes + 12 + 16 + 2) / 3 * 4; };
    const std::size_t envelopeOverhead = full->size() - base64Size(wholeEncoded->size());
    std::size_t payloadSize = wholeEncoded->size();
    std::size_t leftOut = 0;
    while (leftOut < finished.size() && envelopeOverhead + base64Size(payloadSize) > limit) {
        auto one = emptyTasks;
        one.tasks = {whole.tasks[finished[finished.size() - 1 - leftOut]]};
        auto encoded = one.encode();
        if (!encoded) return std::unexpected(UploadBodyError::encodingFailed);
        // Its encoding, and the comma before or after it (none for the last task of all).
        std::size_t share = encoded->size() - emptyEncoded->size();
        payloadSize -= std::min(payloadSize, share + (whole.tasks.size() - leftOut > 1 ? 1 : 0));
        ++leftOut;
    }
    // The real envelope decides; should the estimate ever be short, one more goes each time.
    for (;; ++leftOut) {
        if (leftOut > finished.size()) return std::unexpected(UploadBodyError::tooLarge);
        auto payload = without(leftOut);
        auto body = seal(payload);
        if (!body) return std::unexpected(body.error());
        if (body->size() <= limit) return UploadBody{std::move(*body), leftOut, std::move(payload)};
    }
}

}  // namespace vigilorb::cloud
