#pragma once
// What `vigilorb-companion --pair` shows on a terminal, so that a phone can scan the invitation
// off an SSH session: the QR code in Unicode half blocks, and beside it (under it when the
// terminal is too narrow) the verification code, the expiry and where the phone opens its page.
#include <optional>
#include <string>
#include <string_view>

#include "model/date.hpp"
#include "security/pairing.hpp"

namespace vigilorb::cli {

// Each code line is dark text on a light background (SGR 30;107) up to a reset (SGR 0), then
// the text beside it, if any; lines end with "\n". `expiryClock` is the expiry as the local
// wall-clock time ("10:42:07"). Nothing when no QR symbol holds the invitation.
std::optional<std::string> terminalInvitation(const security::PairingInvitation& invitation, Date now,
                                              std::string_view expiryClock, int columns);

inline constexpr std::string_view codeColours = "\x1b[30;107m";
inline constexpr std::string_view resetColours = "\x1b[0m";

}  // namespace vigilorb::cli
