#pragma once
// Where a phone opens the page that scans a pairing code. The relay serves that page at the root
// of its Cloud Sync Address, so without one there is no page to point the phone at.
#include <optional>
#include <string>

namespace vigilorb::desktop {

inline std::string phonePageText(const std::optional<std::string>& relayBaseURL) {
    if (!relayBaseURL || relayBaseURL->empty())
        return "A Cloud Sync Address is needed to open the pairing page on a phone; set one, then generate a new code.";
    return "On your phone, open " + *relayBaseURL + " and scan this code";
}

}  // namespace vigilorb::desktop
