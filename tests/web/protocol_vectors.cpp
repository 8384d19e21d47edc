// Prints what the computer's own code makes of given inputs, so the page's JavaScript can be
// compared with it byte for byte:
//   protocol_vectors derive NOW < invitation.json
//       {"key","keyIdentifier","channelID","accessToken","verificationCode"}; a refused
//       invitation prints its error case on standard error and exits 1.
//   protocol_vectors seal KEY_HEX COMPANION_ID NAME SEQUENCE NOW < payload.json
//       the sealed envelope JSON for those payload bytes.
//   protocol_vectors limits
//       {"relayBodyLimit"}: the largest envelope a relay stores or streams.
//   protocol_vectors push-hint < {"previous": payload (absent: none), "next": payload}
//       true or false: whether the computer asks the relay to push the next upload.
// NOW is seconds since 2001.
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "cloud/push_hint.hpp"
#include "security/cloud_envelope.hpp"
#include "security/pairing.hpp"
#include "security/snapshot_envelope.hpp"

using namespace vigilorb;
using namespace vigilorb::security;

namespace {

std::string readInput() { return std::string(std::istreambuf_iterator<char>(std::cin), {}); }

int derive(double now) {
    auto invitation = PairingInvitation::decode(readInput());
    if (!invitation) {
        std::cerr << "invalidShape\n";
        return 1;
    }
    auto key = LocalPairingKey::deriveFromInvitation(*invitation, Date::fromReference(now));
    if (!key) {
        std::cerr << rawValue(key.error()) << "\n";
        return 1;
    }
    auto credentials = RelayCredentials::make(invitation->relayBaseURL.value_or(""), *key, invitation->companionID);
    codec::OrderedJson out = codec::OrderedJson::object();
    out["key"] = hexLowercase(key->bytes());
    out["keyIdentifier"] = key->keyIdentifier();
    out["channelID"] = credentials.channelID;
    out["accessToken"] = credentials.accessToken;
    out["verificationCode"] = invitation->verificationCode();
    std::cout << codec::dumpCompact(out).value() << "\n";
    return 0;
}

int seal(char** argv) {
    auto bytes = crypto::fromHex(argv[0]);
    auto key = bytes ? LocalPairingKey::fromBytes(*bytes) : std::nullopt;
    if (!key) {
        std::cerr << "the key must be 64 hex digits\n";
        return 2;
    }
    auto envelope = EncryptedCloudSnapshotEnvelope::sealPayload(
        crypto::bytesOf(readInput()), argv[1], argv[2], *key, std::stoull(argv[3]), Date::fromReference(std::stod(argv[4])));
    std::cout << envelope.encode().value() << "\n";
    return 0;
}

int pushHint() {
    auto pair = Json::parse(readInput(), nullptr, false);
    if (!pair.is_object() || !pair.contains("next")) {
        std::cerr << "expected {\"previous\", \"next\"}\n";
        return 2;
    }
    auto next = DeviceSnapshotPayload::decode(pair["next"].dump());
    auto previous = pair.contains("previous") ? std::optional(DeviceSnapshotPayload::decode(pair["previous"].dump()))
                                              : std::nullopt;
    if (!next || (previous && !*previous)) {
        std::cerr << "a payload the computer cannot read\n";
        return 2;
    }
    std::cout << (cloud::deservesPush(previous ? &**previous : nullptr, *next) ? "true" : "false") << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "derive" && argc == 3) return derive(std::stod(argv[2]));
    if (mode == "seal" && argc == 7) return seal(argv + 2);
    if (mode == "push-hint" && argc == 2) return pushHint();
    if (mode == "limits" && argc == 2) {
        std::cout << "{\"relayBodyLimit\":" << relayBodyLimit << "}\n";
        return 0;
    }
    std::cerr << "usage: protocol_vectors derive NOW < invitation | seal KEY_HEX COMPANION_ID NAME SEQUENCE NOW < payload | limits | push-hint < pair\n";
    return 2;
}
