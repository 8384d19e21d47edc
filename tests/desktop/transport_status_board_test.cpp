// The transport status line: the text of each report, and the newest-wins rule over sequences
// of reports from different sources.
#include <gtest/gtest.h>

#include "desktop/transport_status_board.hpp"

using namespace vigilorb;
using namespace vigilorb::desktop;
namespace r = vigilorb::desktop::transport_reports;

namespace {

using Lines = std::vector<std::string>;

TEST(TransportStatusBoard, EachReportsLines) {
    const struct Case {
        const char* name;
        TransportReport report;
        Lines lines;
    } cases[] = {
        {"key read failed", r::KeyReadFailed{}, {"Could not read this computer's pairing identity"}},
        {"link starting", r::LinkStarting{}, {"Waiting for a paired phone"}},
        {"link unavailable", r::LinkUnavailable{}, {"Could not make the local connection available"}},
        {"phone admitted", r::PhoneAdmitted{"Ada's Pixel"},
         {"Authenticated Ada's Pixel; reconnecting automatically\u2026", "Phone connected"}},
        {"snapshot delivered", r::SnapshotDelivered{}, {"Read-only snapshot sent"}},
        {"snapshot not delivered", r::SnapshotNotDelivered{}, {"Snapshot delivery failed"}},
        {"last phone left", r::LastPhoneLeft{}, {"Waiting for a paired phone"}},
        {"relay never configured", r::RelayOff{cloud::NoRelay::notConfigured},
         {"Cloud sync is off because no relay address is set"}},
        // The user emptied or mistyped the address: it is in the field, the line stays.
        {"relay turned off", r::RelayOff{cloud::NoRelay::turnedOff}, {}},
        {"relay address invalid", r::RelayOff{cloud::NoRelay::invalidAddress}, {}},
        {"upload synced", r::RelayUpload{cloud::UploadStatus::synced}, {"Encrypted cloud snapshot synced"}},
        {"upload offline", r::RelayUpload{cloud::UploadStatus::offline},
         {"Cloud sync is temporarily offline; local network and cached data remain available"}},
        {"upload too large", r::RelayUpload{cloud::UploadStatus::tooLarge},
         {"Cloud sync paused: the current state is too large for the relay; local network remains available"}},
        {"launch at login not updated", r::LaunchAtLogin{platform::LaunchAtLoginProblem::updateFailed},
         {"Could not update the launch-at-login setting"}},
        {"launch at login outdated", r::LaunchAtLogin{platform::LaunchAtLoginProblem::outdated},
         {"Launch at login still points to an older installation"}},
    };
    for (const auto& c : cases) EXPECT_EQ(TransportStatusBoard::linesFor(c.report), c.lines) << c.name;
}

TEST(TransportStatusBoard, TheNewestReportWinsAndRepeatsChangeNothing) {
    const struct Step {
        TransportReport report;
        Lines changes;  // what the window is told, in order
    } steps[] = {
        // Restoring a stored key: the link starts, a phone comes and gets the snapshot.
        {r::LinkStarting{}, {"Waiting for a paired phone"}},
        {r::LinkStarting{}, {}},
        {r::PhoneAdmitted{"Pixel"},
         {"Authenticated Pixel; reconnecting automatically\u2026", "Phone connected"}},
        {r::SnapshotDelivered{}, {"Read-only snapshot sent"}},
        {r::SnapshotDelivered{}, {}},
        // The relay speaks last, then the link again: whichever came last shows.
        {r::RelayUpload{cloud::UploadStatus::synced}, {"Encrypted cloud snapshot synced"}},
        {r::SnapshotDelivered{}, {"Read-only snapshot sent"}},
        {r::RelayOff{cloud::NoRelay::turnedOff}, {}},
        {r::LastPhoneLeft{}, {"Waiting for a paired phone"}},
        {r::LaunchAtLogin{platform::LaunchAtLoginProblem::updateFailed},
         {"Could not update the launch-at-login setting"}},
        // The same phone again: the first line differs from the one shown, so both are told.
        {r::PhoneAdmitted{"Pixel"},
         {"Authenticated Pixel; reconnecting automatically\u2026", "Phone connected"}},
    };
    TransportStatusBoard board;
    EXPECT_EQ(board.line(), "Local connection is not available");
    int index = 0;
    for (const auto& step : steps) {
        EXPECT_EQ(board.report(step.report), step.changes) << "step " << index;
        if (!step.changes.empty()) {
            EXPECT_EQ(board.line(), step.changes.back()) << "step " << index;
        }
        ++index;
    }
}

}  // namespace
