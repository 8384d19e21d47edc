#pragma once
// The transport status line of the window (under "Continuous Sync"): every text it can show,
// and which one shows. Its sources report what happened, without words: the key store, the
// local link, the relay upload and the relay address, launch at login. The rules:
//
// - Before any report the line says "Local connection is not available".
// - The newest report wins, whatever its source: the line tells the last thing that happened.
// - A phone admitted on the local link shows "Authenticated <device>; reconnecting
//   automatically…" and then "Phone connected"; the first envelope handed to it then reports
//   a delivery of its own.
// - A relay that is off says so only when no address was ever set and the build has none;
//   an address turned off or invalid leaves the line as it is.
// - A report whose line is the one shown changes nothing.
//
// transport::CompanionTransportController feeds the reports in and publishes the line; the
// local link server and the relay client only say what happened.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud/relay_settings.hpp"
#include "cloud/upload_schedule.hpp"
#include "platform/autostart.hpp"

namespace vigilorb::desktop {

namespace transport_texts {
inline constexpr std::string_view notAvailable = "Local connection is not available";
inline constexpr std::string_view waiting = "Waiting for a paired phone";
inline constexpr std::string_view keyReadFailure = "Could not read this computer's pairing identity";
inline constexpr std::string_view phoneConnected = "Phone connected";
inline constexpr std::string_view snapshotSent = "Read-only snapshot sent";
inline constexpr std::string_view deliveryFailed = "Snapshot delivery failed";
inline constexpr std::string_view localLinkUnavailable = "Could not make the local connection available";
inline constexpr std::string_view noRelayAddress = "Cloud sync is off because no relay address is set";
inline constexpr std::string_view relaySynced = "Encrypted cloud snapshot synced";
inline constexpr std::string_view relayOffline =
    "Cloud sync is temporarily offline; local network and cached data remain available";
inline constexpr std::string_view relayTooLarge =
    "Cloud sync paused: the current state is too large for the relay; local network remains available";
inline constexpr std::string_view launchAtLoginUpdateFailed = "Could not update the launch-at-login setting";
inline constexpr std::string_view launchAtLoginOutdated = "Launch at login still points to an older installation";
}  // namespace transport_texts

// "Authenticated <device>; reconnecting automatically…"
std::string authenticatedText(std::string_view deviceName);

namespace transport_reports {
// The stored pairing key could not be read.
struct KeyReadFailed {};
// A key became active; its local link starts now.
struct LinkStarting {};
// The local link's listener or its advertisement could not start.
struct LinkUnavailable {};
// A phone presented an accepted hello.
struct PhoneAdmitted {
    std::string deviceName;
};
// An envelope went to every admitted phone, or could not be made or queued for one.
struct SnapshotDelivered {};
struct SnapshotNotDelivered {};
// The last admitted phone went away.
struct LastPhoneLeft {};
// While paired: no relay client, for this reason.
struct RelayOff {
    cloud::NoRelay reason;
};
// An upload attempt ended (cloud::UploadSchedule::Step::status).
struct RelayUpload {
    cloud::UploadStatus status;
};
// Launch at login could not be brought to the state asked for.
struct LaunchAtLogin {
    platform::LaunchAtLoginProblem problem;
};
}  // namespace transport_reports

using TransportReport =
    std::variant<transport_reports::KeyReadFailed, transport_reports::LinkStarting, transport_reports::LinkUnavailable,
                 transport_reports::PhoneAdmitted, transport_reports::SnapshotDelivered,
                 transport_reports::SnapshotNotDelivered, transport_reports::LastPhoneLeft, transport_reports::RelayOff,
                 transport_reports::RelayUpload, transport_reports::LaunchAtLogin>;

class TransportStatusBoard {
public:
    // The lines a report shows, in order; empty when it says nothing for the line.
    static std::vector<std::string> linesFor(const TransportReport& report);

    // Applies a report: each line it shows that differs from the one before, in order.
    std::vector<std::string> report(const TransportReport& report);

    const std::string& line() const { return line_; }

private:
    std::string line_{transport_texts::notAvailable};
};

}  // namespace vigilorb::desktop
