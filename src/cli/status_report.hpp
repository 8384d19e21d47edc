#pragma once
#include <optional>
#include <string>

#include "model/date.hpp"
#include "model/paths.hpp"
#include "store/quota_history.hpp"
#include "store/snapshot.hpp"

namespace vigilorb::cli {

// `vigilorb-companion --status`: the picture as the app last saved it, for a person in a
// terminal or for a status bar that runs it every few seconds. It reads the snapshot and the
// quota history and changes neither (nor does it need the app to run), and like the status-line
// mode it never loads Qt.

enum class StatusFormat { text, json, waybar };

struct StatusRequest {
    StatusFormat format = StatusFormat::text;
    // Set when the options after --status are not understood; the run prints it and exits 2.
    std::string usageError;
};

inline constexpr std::string_view statusUsage = "Usage: vigilorb-companion --status [--json | --format text|json|waybar]";

// `<exe> --status [--json | --format text|json|waybar]`; nothing when the first argument is
// not --status.
std::optional<StatusRequest> statusRequest(int argc, const char* const* argv);

// Percentages from which a status bar warns, and from which it turns critical (as it does
// while an approval waits).
inline constexpr double statusWarningPercentage = 80;
inline constexpr double statusCriticalPercentage = 95;

// The report of a snapshot (none: no snapshot yet) and the history of its quotas (none: no
// projections). Local clock times follow the process's time zone.
std::string renderStatus(const std::optional<store::CompanionSnapshot>& snapshot, const store::QuotaHistory* history,
                         StatusFormat format, Date now);

struct StatusResult {
    std::string output;  // standard output
    std::string error;   // standard error, one line or nothing
    int exitStatus = 0;
};

// The whole run against the files `env` locates: no snapshot yet is an empty report and
// status 0; a snapshot that cannot be read is status 1 with its reason.
StatusResult runStatus(const StatusRequest& request, const paths::Environment& env, Date now);

int runStatusProcess(const StatusRequest& request);

// --status lives in a library of its own (libvigilorb_status.so, beside the app library) that
// the launcher loads only for that mode: it reads the quota history with SQLite, which the
// status-line and hook runs would otherwise load on every refresh. As for the app library,
// only argc/argv cross.
inline constexpr const char* statusLibraryName = "libvigilorb_status.so";
inline constexpr const char* statusEntrySymbol = "vigilorb_status_main";
using StatusMain = int (*)(int, char**);

}  // namespace vigilorb::cli

extern "C" {
// The whole --status run; the return value is the process exit status.
__attribute__((visibility("default"))) int vigilorb_status_main(int argc, char** argv);
}
