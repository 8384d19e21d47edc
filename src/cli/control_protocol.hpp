#pragma once
// The line protocol of the local control channel.
//
// The client sends one request line, "<verb>" or "<verb> <argument>", ended by "\n", at most
// requestLimit bytes. The server answers "ok" or "error <message>" on the first line, then any
// number of "<name> <value>" lines, and closes the connection. No field holds a line break or
// another control character.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vigilorb::cli {

inline constexpr std::size_t requestLimit = 4096;        // one request line with its "\n"
inline constexpr std::size_t responseLimit = 64 * 1024;  // a whole answer
inline constexpr std::size_t maxVerbLength = 32;

struct Request {
    std::string verb;      // lower-case letters and "-", 1 to maxVerbLength of them
    std::string argument;  // may be empty; no control characters

    bool operator==(const Request&) const = default;
};

enum class RequestError { malformed, tooLarge };

// "verb[ argument]\n"; nothing when the request could not be sent as one valid line.
std::optional<std::string> encodeRequest(const Request& request);
// One line without its "\n".
std::expected<Request, RequestError> parseRequest(std::string_view line);

struct Response {
    bool ok = false;
    std::string message;  // for an error
    std::vector<std::pair<std::string, std::string>> fields;

    std::optional<std::string> field(std::string_view name) const;
    bool operator==(const Response&) const = default;
};

// Control characters in messages and values are replaced by spaces, so a field cannot forge a line.
std::string encodeResponse(const Response& response);
std::optional<Response> parseResponse(std::string_view text);

}  // namespace vigilorb::cli
