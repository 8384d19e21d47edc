// vigilorb-peer: what the phone runs against the companion's formats. Each document command
// reads one document on standard input and writes its result on standard output; `pair` keeps
// the pairing in a state file and `listen` receives over the local link with it. A refusal
// writes the error case's name on standard error and exits with status 1.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/files.hpp"
#include "model/standard_options.hpp"
#include "peer/command_line.hpp"
#include "peer/dns_sd_browser.hpp"
#include "peer/fetch.hpp"
#include "peer/local_link_client.hpp"
#include "peer/peer_state.hpp"
#include "security/cloud_envelope.hpp"
#include "security/codec.hpp"
#include "security/pairing.hpp"
#include "security/snapshot_envelope.hpp"

using namespace vigilorb;

namespace {

using peer::CommandLine;

// A key file holds 64 hex digits and perhaps a line end; a larger file is not one.
constexpr std::size_t maxKeyFileBytes = 4096;

std::string readInput() { return std::string(std::istreambuf_iterator<char>(std::cin), {}); }

int refuse(std::string_view name) {
    std::cerr << name << "\n";
    return 1;
}

void writeBytes(const Bytes& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

Date nowFrom(const CommandLine& line) { return line.now.value_or(Date::now()); }

// The key the file holds (its text, surrounding white space ignored) or --key gives; nothing
// when it is not 32 bytes in hex or the file cannot be read.
std::optional<security::LocalPairingKey> keyFrom(const peer::KeyArgument& argument) {
    std::string text = argument.hex;
    if (argument.file) {
        auto read = files::read(*argument.file, maxKeyFileBytes);
        if (!read) return std::nullopt;
        text = std::move(*read);
        auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
        while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.pop_back();
        text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), isSpace));
    }
    auto bytes = security::crypto::fromHex(text);
    return bytes ? security::LocalPairingKey::fromBytes(*bytes) : std::nullopt;
}

int refuseKey() { return refuse(rawValue(security::LocalSnapshotProtocolError::invalidPairingKey)); }

// A document we build from checked fields; text that cannot be encoded is refused as input.
int printDocument(const std::expected<std::string, security::codec::EncodeFailure>& text) {
    if (!text) return refuse("invalidInput");
    std::cout << *text << "\n";
    return 0;
}

int invitation(const CommandLine& line) {
    auto inv = security::PairingInvitation::decode(readInput());
    if (!inv) return refuse(rawValue(security::PairingInvitationError::invalidInvitation));
    auto key = security::LocalPairingKey::deriveFromInvitation(*inv, nowFrom(line));
    if (!key) return refuse(rawValue(key.error()));
    security::codec::OrderedJson out = security::codec::OrderedJson::object();
    out["companionID"] = inv->companionID;
    out["keyIdentifier"] = key->keyIdentifier();
    out["verificationCode"] = inv->verificationCode();
    return printDocument(security::codec::dumpCompact(out));
}

// --state, else the default file; notPaired when there is no data folder to hold one.
std::expected<std::filesystem::path, peer::PeerStateError> stateFile(const CommandLine& line) {
    if (line.state) return *line.state;
    auto file = peer::defaultStateFile();
    if (!file) return std::unexpected(peer::PeerStateError::notPaired);
    return *file;
}

int pair(const CommandLine& line) {
    auto inv = security::PairingInvitation::decode(readInput());
    if (!inv) return refuse(rawValue(security::PairingInvitationError::invalidInvitation));
    auto pairing = peer::StoredPairing::fromInvitation(*inv, nowFrom(line));
    if (!pairing) return refuse(rawValue(pairing.error()));
    auto file = stateFile(line);
    if (!file) return refuse(rawValue(file.error()));
    if (auto saved = peer::savePairing(*file, *pairing); !saved) return refuse(rawValue(saved.error()));
    security::codec::OrderedJson out = security::codec::OrderedJson::object();
    out["companionID"] = pairing->companionID;
    out["keyIdentifier"] = pairing->key.keyIdentifier();
    out["verificationCode"] = inv->verificationCode();
    return printDocument(security::codec::dumpCompact(out));
}

// Receives envelopes over the local link: each verified payload is one line on stdout.
int listen(const CommandLine& line) {
    auto file = stateFile(line);
    if (!file) return refuse(rawValue(file.error()));
    auto pairing = peer::loadPairing(*file);
    if (!pairing) return refuse(rawValue(pairing.error()));

    std::expected<peer::Endpoint, peer::BrowseError> endpoint = line.address
        ? *line.address : peer::findCompanion(pairing->companionID, line.browseTimeout);
    if (!endpoint) return refuse(rawValue(endpoint.error()));
    auto client = peer::LocalLinkClient::connect(*endpoint, pairing->key, pairing->companionID, line.timeout);
    if (!client) return refuse(rawValue(client.error()));
    auto hello = security::PairingHello::make(pairing->key.bytes(), pairing->companionID, line.device, nowFrom(line)).encode();
    if (!hello) return refuse("invalidInput");
    if (auto sent = client->sendFrame(*hello); !sent) return refuse(rawValue(sent.error()));

    security::SnapshotNonceReplayGuard guard;
    for (long long received = 0; line.count == 0 || received < line.count; ++received) {
        auto frame = client->nextFrame();
        if (!frame) return refuse(rawValue(frame.error()));
        auto payload = security::SignedEnvelopeReceiver::check(*frame, pairing->key, Date::now(), guard);
        if (!payload) return refuse(rawValue(payload.error()));
        writeBytes(*payload);
        writeBytes(Bytes{'\n'});
    }
    return 0;
}

// Reads the companion's sealed envelopes from its relay, with the stored pairing (or a key
// given on the command line).
int fetch(const CommandLine& line) {
    if (line.key) {
        auto key = keyFrom(*line.key);
        if (!key) return refuseKey();
        return peer::fetch({*line.relay, line.companion, *key, line.watch, line.sequenceFile});
    }
    auto stored = stateFile(line);
    if (!stored) return refuse(rawValue(stored.error()));
    const auto& file = *stored;
    auto pairing = peer::loadPairing(file);
    if (!pairing) return refuse(rawValue(pairing.error()));
    std::string url = line.relay.value_or(pairing->relayBaseURL.value_or(""));
    if (url.empty()) return refuse("noRelay");
    // The last sequence seen lives beside the pairing, so no run ever goes backwards.
    auto sequenceFile = file.parent_path() / (file.stem().string() + "-relay-sequence.json");
    return peer::fetch({url, pairing->companionID, pairing->key, line.watch, sequenceFile});
}

int verify(const CommandLine& line) {
    auto key = keyFrom(*line.key);
    if (!key) return refuseKey();
    security::SnapshotNonceReplayGuard guard;
    auto now = nowFrom(line);
    auto payload = security::SignedEnvelopeReceiver::check(readInput(), *key, now, guard);
    if (!payload) return refuse(rawValue(payload.error()));
    writeBytes(*payload);
    return 0;
}

int open(const CommandLine& line) {
    auto key = keyFrom(*line.key);
    if (!key) return refuseKey();
    auto payload = security::EncryptedCloudSnapshotEnvelope::open(readInput(), *key);
    if (!payload) return refuse(rawValue(payload.error()));
    writeBytes(*payload);
    return 0;
}

int hello(const CommandLine& line) {
    auto key = keyFrom(*line.key);
    if (!key) return refuseKey();
    return printDocument(security::PairingHello::make(key->bytes(), line.companion, line.device, nowFrom(line)).encode());
}

int run(const CommandLine& line) {
    switch (line.command) {
        case peer::Command::invitation: return invitation(line);
        case peer::Command::verify: return verify(line);
        case peer::Command::open: return open(line);
        case peer::Command::hello: return hello(line);
        case peer::Command::pair: return pair(line);
        case peer::Command::listen: return listen(line);
        case peer::Command::fetch: return fetch(line);
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes at once must give an error here, not end the process: writes to a
    // closed socket (OpenSSL's among them) then fail with EPIPE instead of raising SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto answered = answerHelpOrVersion(argc, argv, "vigilorb-peer", VIGILORB_VERSION, peer::usage())) return *answered;
    auto line = peer::parseCommandLine(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (!line) {
        std::cerr << peer::usage();
        return 2;
    }
    try {
        return run(*line);
    } catch (const std::exception& e) {
        // Only what no input can cause (libcrypto failing, memory running out) gets here.
        std::cerr << "failure: " << e.what() << "\n";
        return 1;
    }
}
