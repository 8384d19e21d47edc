#include "cli/control_command.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "cli/control_client.hpp"
#include "cli/terminal_pairing.hpp"
#include "security/pairing.hpp"

namespace vigilorb::cli {

namespace {

// On a terminal the invitation is drawn as a QR code to scan; false when standard output is
// not a terminal (a pipe into vigilorb-peer, a file) or the invitation cannot be drawn, and
// then the JSON goes out as it is.
bool printOnTerminal(const std::string& invitationJSON) {
    if (!::isatty(STDOUT_FILENO)) return false;
    auto invitation = security::PairingInvitation::decode(invitationJSON);
    if (!invitation) return false;
    winsize size{};
    constexpr int fallbackColumns = 80;  // a terminal that does not tell its width
    int columns = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : fallbackColumns;
    std::time_t expiry = static_cast<std::time_t>(std::ceil(invitation->expiresAt.unix()));
    std::tm local{};
    char clock[16] = "";
    if (::localtime_r(&expiry, &local)) std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    auto text = terminalInvitation(*invitation, Date::now(), clock, columns);
    if (!text) return false;
    std::fputs(text->c_str(), stdout);
    std::fflush(stdout);
    return true;
}

}  // namespace

int runControlCommand(const Request& request) {
    auto say = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    if (!encodeRequest(request)) {
        say("The request cannot be sent: it is too long or holds a line break.");
        return 1;
    }
    // Pairing waits for the key store, which may take up to its own 10 s timeout.
    constexpr std::chrono::seconds answerTimeout{30};
    auto response = send(socketFolder(paths::processEnvironment(), ::geteuid()), request, answerTimeout);
    if (!response) {
        switch (response.error()) {
            case ClientError::notRunning: say("Tallyloom Companion is not running for this user."); break;
            case ClientError::notPrivate:
                say("Tallyloom Companion's control socket is not private to this user; nothing was sent.");
                break;
            case ClientError::timedOut: say("Tallyloom Companion did not answer in time."); break;
            default: say("Tallyloom Companion could not be asked."); break;
        }
        return 1;
    }
    if (!response->ok) {
        say(response->message);
        return 1;
    }
    if (request.verb == "pair") {
        auto invitation = response->field("invitation");
        if (!invitation) return 1;
        if (printOnTerminal(*invitation)) return 0;
        std::fprintf(stdout, "%s\n", invitation->c_str());
        std::fflush(stdout);
        if (auto code = response->field("verification-code")) say("Verification code: " + *code);
        return 0;
    }
    if (auto message = response->field("message")) std::fprintf(stdout, "%s\n", message->c_str());
    return 0;
}

}  // namespace vigilorb::cli
