#include "peer/endpoint.hpp"

namespace vigilorb::peer {

std::optional<Endpoint> parseEndpoint(std::string_view text) {
    std::string host;
    std::string_view portText;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(0, colon));
        portText = text.substr(colon + 1);
    }
    if (host.empty() || portText.empty() || portText.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return Endpoint{host, static_cast<std::uint16_t>(port)};
}

}  // namespace vigilorb::peer
