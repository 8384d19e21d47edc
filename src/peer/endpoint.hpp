#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vigilorb::peer {

// Where a companion's local link listens: given with --address or found through DNS-SD.
struct Endpoint {
    std::string host;  // name, IPv4 or IPv6 address (a link-local one with its "%interface")
    std::uint16_t port = 0;

    bool operator==(const Endpoint&) const = default;
};

// "HOST:PORT" or "[IPv6]:PORT"; nothing for anything else.
std::optional<Endpoint> parseEndpoint(std::string_view text);

}  // namespace vigilorb::peer
