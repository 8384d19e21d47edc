#include "cli/terminal_pairing.hpp"

#include <algorithm>
#include <vector>

#include "desktop/pairing_countdown.hpp"
#include "desktop/phone_page_text.hpp"
#include "desktop/qr_matrix.hpp"

namespace vigilorb::cli {

std::optional<std::string> terminalInvitation(const security::PairingInvitation& invitation, Date now,
                                              std::string_view expiryClock, int columns) {
    auto payload = invitation.qrPayload();
    if (!payload) return std::nullopt;
    auto matrix = desktop::encodeQr(*payload);
    if (!matrix) return std::nullopt;
    const std::vector<std::string> notes{
        "Verification code: " + invitation.verificationCode(),
        desktop::PairingCountdown{invitation.expiresAt}.text(now) + " (at " + std::string(expiryClock) + ")",
        desktop::phonePageText(invitation.relayBaseURL),
    };
    constexpr int gap = 2;
    std::size_t widest = 0;
    for (const auto& note : notes) widest = std::max(widest, note.size());
    // Notes start on the second line, next to the quiet zone, so they stay clear of the code.
    const auto rows = desktop::halfBlockRows(*matrix);
    const bool beside = static_cast<std::size_t>(columns) >= matrix->size() + gap + widest &&
                        rows.size() >= notes.size() + 1;
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out += codeColours;
        out += rows[i];
        out += resetColours;
        if (beside && i >= 1 && i - 1 < notes.size()) out += std::string(gap, ' ') + notes[i - 1];
        out += "\n";
    }
    if (!beside) {
        out += "\n";
        for (const auto& note : notes) out += note + "\n";
    }
    return out;
}

}  // namespace vigilorb::cli
