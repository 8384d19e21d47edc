#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "link/frame_codec.hpp"
#include "link/link_contract.hpp"
#include "model/date.hpp"
#include "security/pairing_key.hpp"
#include "security/protocol_error.hpp"

namespace vigilorb::link {

// Hello nonces accepted under one key. A nonce is kept while its hello could still pass the
// age check (made at most PairingHello::allowedAge from the time it is checked, either way);
// after that a replay fails as an expired hello, so the nonce can go and the set stays as small
// as the number of hellos of the last two minutes. Should the wall clock be set back, a
// forgotten nonce must not pass again: once nonces have been forgotten, a hello that would have
// expired no later than the last of them is refused as if its nonce were recorded.
class ConsumedNonces {
public:
    // Records the nonce of a hello made at `createdAt`, checked at `now`; false when it was
    // recorded before (or can no longer be told apart from one that was).
    bool consume(const std::string& nonce, Date createdAt, Date now);
    std::size_t size() const { return nonces_.size(); }

private:
    std::map<std::string, Date> nonces_;  // nonce → the moment its hello expires
    std::optional<Date> floor_;           // the latest expiry of a forgotten nonce
};

// Why a connection is closed without a word. None of these ever changes the status text.
enum class Decline {
    noHello,             // the peer left, or sent an empty frame, before any hello
    helloTooLarge,       // a first frame announced above maxHelloFrame
    undecodableHello,    // the first frame is not a hello document
    otherCompanion,      // a hello for another companion ID
    failedVerification,  // the hello's own check failed (see verifyError)
    consumedNonce,       // the hello was admitted once already
    handshakeTimedOut,   // TLS was not complete within handshakeTimeout
    helloTimedOut,       // no complete hello within the deadline
    displaced,           // closed while waiting, to make room for a newer connection
};

std::string_view rawValue(Decline d);

struct Admitted {
    std::string deviceName;
};

struct Declined {
    Decline reason;
    std::optional<security::LocalSnapshotProtocolError> verifyError;  // with failedVerification
};

// What an event did: nothing that concerns the caller, admission, or a silent close.
using AdmissionStep = std::variant<std::monostate, Admitted, Declined>;

// One incoming connection from its acceptance to its end, as a plain state machine. The caller
// feeds it the decrypted bytes and the clocks; it answers when to admit and when to close.
// The first frame must be a hello: for this companion, verified with the key at the wall-clock
// time, with an unused nonce. Bytes after the hello are read and dropped, never acted on.
class ReceiverAdmission {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    enum class State { handshaking, awaitingHello, admitted, closed };
    struct Deadlines {
        Deadline handshake;  // TLS complete
        Deadline hello;      // hello judged
    };

    // Deadlines of a connection accepted at `accepted`.
    static Deadlines deadlinesFrom(Deadline accepted,
                                   std::chrono::milliseconds handshake = handshakeTimeout,
                                   std::chrono::milliseconds hello = helloTimeout);

    ReceiverAdmission(std::string companionID, security::LocalPairingKey key, ConsumedNonces& nonces, Deadlines deadlines);

    // The TLS handshake completed.
    void encrypted();

    // Decrypted bytes from the peer. `wall` is the time the hello is checked against;
    // `monotonic` tells whether the deadline has passed.
    AdmissionStep receive(std::string_view bytes, Date wall, Deadline monotonic);
    // The deadline timer fired (or any moment the caller checks): declines a connection still
    // in its handshake, or still waiting for its hello, once `monotonic` has reached that deadline.
    AdmissionStep tick(Deadline monotonic);
    // The next moment tick() has something to decide; none once admitted or closed.
    std::optional<Deadline> nextDeadline() const;
    // The peer closed or the transport failed.
    AdmissionStep closed();

    State state() const { return state_; }
    bool waiting() const { return state_ == State::handshaking || state_ == State::awaitingHello; }

private:
    std::string companionID_;
    security::LocalPairingKey key_;
    ConsumedNonces& nonces_;
    Deadlines deadlines_;
    FrameDecoder decoder_{maxHelloFrame};
    State state_ = State::handshaking;

    AdmissionStep decline(Decline reason, std::optional<security::LocalSnapshotProtocolError> error = std::nullopt);
    AdmissionStep judge(const std::string& frame, Date wall);
};

// Which waiting connections (TLS or hello not yet done) to close so that a new one can wait:
// nobody can hold every place and keep a paired phone out. One source address may hold
// maxWaitingPerAddress places; its next connection displaces its own oldest. When all
// maxWaitingConnections places are taken, the oldest connection of the address holding most
// places goes. A new connection is never refused, so a phone reconnecting always gets in, and
// a flood from one address only ever displaces that address's own connections.
class WaitingRoom {
public:
    using Id = std::uint64_t;

    explicit WaitingRoom(std::size_t perAddress = maxWaitingPerAddress, std::size_t total = maxWaitingConnections);

    // Seats connection `id` (larger than every earlier one) from `address`; returns the
    // connection to close first, if any.
    std::optional<Id> arrive(Id id, const std::string& address);
    // The connection was admitted or closed.
    void leave(Id id);
    std::size_t size() const { return seats_.size(); }
    std::size_t from(const std::string& address) const;

private:
    std::size_t perAddress_;
    std::size_t total_;
    std::map<Id, std::string> seats_;  // in order of arrival
};

}  // namespace vigilorb::link
