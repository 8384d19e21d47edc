#include "link/admission.hpp"

#include <algorithm>

#include "security/pairing.hpp"

namespace vigilorb::link {

std::string_view rawValue(Decline d) {
    switch (d) {
        case Decline::noHello: return "noHello";
        case Decline::helloTooLarge: return "helloTooLarge";
        case Decline::undecodableHello: return "undecodableHello";
        case Decline::otherCompanion: return "otherCompanion";
        case Decline::failedVerification: return "failedVerification";
        case Decline::consumedNonce: return "consumedNonce";
        case Decline::handshakeTimedOut: return "handshakeTimedOut";
        case Decline::helloTimedOut: return "helloTimedOut";
        case Decline::displaced: return "displaced";
    }
    return "unknown";
}

bool ConsumedNonces::consume(const std::string& nonce, Date createdAt, Date now) {
    for (auto it = nonces_.begin(); it != nonces_.end();) {
        if (it->second < now) {
            floor_ = floor_ ? std::max(*floor_, it->second) : it->second;
            it = nonces_.erase(it);
        } else {
            ++it;
        }
    }
    Date expires = createdAt + security::PairingHello::allowedAge;
    if (floor_ && expires <= *floor_) return false;
    return nonces_.emplace(nonce, expires).second;
}

ReceiverAdmission::Deadlines ReceiverAdmission::deadlinesFrom(Deadline accepted, std::chrono::milliseconds handshake,
                                                              std::chrono::milliseconds hello) {
    return {accepted + handshake, accepted + hello};
}

ReceiverAdmission::ReceiverAdmission(std::string companionID, security::LocalPairingKey key, ConsumedNonces& nonces,
                                     Deadlines deadlines)
    : companionID_(std::move(companionID)), key_(std::move(key)), nonces_(nonces), deadlines_(deadlines) {}

void ReceiverAdmission::encrypted() {
    if (state_ == State::handshaking) state_ = State::awaitingHello;
}

AdmissionStep ReceiverAdmission::decline(Decline reason, std::optional<security::LocalSnapshotProtocolError> error) {
    state_ = State::closed;
    return Declined{reason, error};
}

AdmissionStep ReceiverAdmission::receive(std::string_view bytes, Date wall, Deadline monotonic) {
    // Decrypted bytes mean the handshake is done, whether or not the caller said so first.
    encrypted();
    if (state_ != State::awaitingHello) return {};  // admitted: read and dropped; closed: ignored
    if (monotonic >= deadlines_.hello) return decline(Decline::helloTimedOut);
    // Only the first frame is taken: what follows it is dropped unread, so a bad header behind
    // a good hello cannot decline it.
    if (!decoder_.feedUntilFrame(bytes)) return decline(Decline::helloTooLarge);
    auto frame = decoder_.next();
    if (!frame) return {};
    return judge(*frame, wall);
}

AdmissionStep ReceiverAdmission::judge(const std::string& frame, Date wall) {
    if (frame.empty()) return decline(Decline::noHello);
    auto decoded = security::PairingHello::decode(frame);
    if (!decoded) return decline(Decline::undecodableHello);
    const auto& hello = *decoded;
    if (hello.companionID != companionID_) return decline(Decline::otherCompanion);
    if (auto verified = hello.verify(key_.bytes(), wall); !verified)
        return decline(Decline::failedVerification, verified.error());
    // The decoder spells every nonce in canonical upper case, so a replay that only changes
    // the case of its hex digits (which the code does not cover) is still the same nonce.
    if (!nonces_.consume(hello.nonce, hello.createdAt, wall)) return decline(Decline::consumedNonce);
    state_ = State::admitted;
    return Admitted{hello.deviceName};
}

AdmissionStep ReceiverAdmission::tick(Deadline monotonic) {
    if (state_ == State::handshaking && monotonic >= deadlines_.handshake) return decline(Decline::handshakeTimedOut);
    if (waiting() && monotonic >= deadlines_.hello) return decline(Decline::helloTimedOut);
    return {};
}

std::optional<ReceiverAdmission::Deadline> ReceiverAdmission::nextDeadline() const {
    if (state_ == State::handshaking) return std::min(deadlines_.handshake, deadlines_.hello);
    if (state_ == State::awaitingHello) return deadlines_.hello;
    return std::nullopt;
}

AdmissionStep ReceiverAdmission::closed() {
    if (waiting()) return decline(Decline::noHello);
    state_ = State::closed;
    return {};
}

WaitingRoom::WaitingRoom(std::size_t perAddress, std::size_t total)
    : perAddress_(std::max<std::size_t>(perAddress, 1)), total_(std::max<std::size_t>(total, 1)) {}

std::size_t WaitingRoom::from(const std::string& address) const {
    return static_cast<std::size_t>(
        std::count_if(seats_.begin(), seats_.end(), [&](const auto& seat) { return seat.second == address; }));
}

std::optional<WaitingRoom::Id> WaitingRoom::arrive(Id id, const std::string& address) {
    std::optional<Id> displaced;
    // The oldest seat of `holder` (the map is in order of arrival).
    auto oldestOf = [&](const std::string& holder) {
        return std::find_if(seats_.begin(), seats_.end(), [&](const auto& seat) { return seat.second == holder; })->first;
    };
    if (from(address) >= perAddress_) {
        displaced = oldestOf(address);
    } else if (seats_.size() >= total_) {
        // The address holding most seats; among equals, the one whose oldest seat is oldest.
        const std::string* busiest = nullptr;
        std::size_t most = 0;
        for (const auto& [seat, holder] : seats_) {
            auto n = from(holder);
            if (n > most) {
                most = n;
                busiest = &holder;
            }
        }
        displaced = oldestOf(*busiest);
    }
    if (displaced) seats_.erase(*displaced);
    seats_.emplace(id, address);
    return displaced;
}

void WaitingRoom::leave(Id id) { seats_.erase(id); }

}  // namespace vigilorb::link
