#include "desktop/transport_status_board.hpp"

namespace vigilorb::desktop {

namespace {

namespace reports = transport_reports;

std::string_view uploadText(cloud::UploadStatus status) {
    switch (status) {
        case cloud::UploadStatus::synced: return transport_texts::relaySynced;
        case cloud::UploadStatus::offline: return transport_texts::relayOffline;
        case cloud::UploadStatus::tooLarge: return transport_texts::relayTooLarge;
    }
    return transport_texts::relayOffline;
}

std::string_view launchAtLoginText(platform::LaunchAtLoginProblem problem) {
    switch (problem) {
        case platform::LaunchAtLoginProblem::updateFailed: return transport_texts::launchAtLoginUpdateFailed;
        case platform::LaunchAtLoginProblem::outdated: return transport_texts::launchAtLoginOutdated;
    }
    return transport_texts::launchAtLoginUpdateFailed;
}

struct Lines {
    using Out = std::vector<std::string>;
    static Out one(std::string_view text) { return {std::string(text)}; }

    Out operator()(const reports::KeyReadFailed&) const { return one(transport_texts::keyReadFailure); }
    // Said before the link starts, so that a failure to advertise reported at once is not hidden.
    Out operator()(const reports::LinkStarting&) const { return one(transport_texts::waiting); }
    Out operator()(const reports::LinkUnavailable&) const { return one(transport_texts::localLinkUnavailable); }
    Out operator()(const reports::PhoneAdmitted& r) const {
        return {authenticatedText(r.deviceName), std::string(transport_texts::phoneConnected)};
    }
    Out operator()(const reports::SnapshotDelivered&) const { return one(transport_texts::snapshotSent); }
    Out operator()(const reports::SnapshotNotDelivered&) const { return one(transport_texts::deliveryFailed); }
    Out operator()(const reports::LastPhoneLeft&) const { return one(transport_texts::waiting); }
    // Without this the user could not tell a missing address from a working relay; an address
    // the user emptied or mistyped is in the field for them to see.
    Out operator()(const reports::RelayOff& r) const {
        if (r.reason == cloud::NoRelay::notConfigured) return one(transport_texts::noRelayAddress);
        return {};
    }
    Out operator()(const reports::RelayUpload& r) const { return one(uploadText(r.status)); }
    Out operator()(const reports::LaunchAtLogin& r) const { return one(launchAtLoginText(r.problem)); }
};

}  // namespace

std::string authenticatedText(std::string_view deviceName) {
    return "Authenticated " + std::string(deviceName) + "; reconnecting automatically\u2026";
}

std::vector<std::string> TransportStatusBoard::linesFor(const TransportReport& report) {
    return std::visit(Lines{}, report);
}

std::vector<std::string> TransportStatusBoard::report(const TransportReport& report) {
    std::vector<std::string> changes;
    for (auto& line : linesFor(report)) {
        if (line == line_) continue;
        line_ = line;
        changes.push_back(std::move(line));
    }
    return changes;
}

}  // namespace vigilorb::desktop
