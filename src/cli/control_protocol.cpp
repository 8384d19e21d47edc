#include "cli/control_protocol.hpp"

namespace vigilorb::cli {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool hasControl(std::string_view s) {
    for (unsigned char c : s)
        if (isControl(c)) return true;
    return false;
}

std::string withoutControl(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (isControl(static_cast<unsigned char>(c))) c = ' ';
    return out;
}

bool validVerb(std::string_view verb) {
    if (verb.empty() || verb.size() > maxVerbLength) return false;
    for (char c : verb)
        if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
    return true;
}

}  // namespace

std::optional<std::string> encodeRequest(const Request& request) {
    if (!validVerb(request.verb) || hasControl(request.argument)) return std::nullopt;
    std::string line = request.verb;
    if (!request.argument.empty()) line += " " + request.argument;
    line += "\n";
    if (line.size() > requestLimit) return std::nullopt;
    return line;
}

std::expected<Request, RequestError> parseRequest(std::string_view line) {
    if (line.size() + 1 > requestLimit) return std::unexpected(RequestError::tooLarge);
    if (hasControl(line)) return std::unexpected(RequestError::malformed);
    Request request;
    auto space = line.find(' ');
    request.verb = line.substr(0, space);
    if (space != std::string_view::npos) request.argument = line.substr(space + 1);
    if (!validVerb(request.verb)) return std::unexpected(RequestError::malformed);
    return request;
}

std::optional<std::string> Response::field(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return std::nullopt;
}

std::string encodeResponse(const Response& response) {
    std::string out = response.ok ? "ok" : "error " + withoutControl(response.message);
    out += "\n";
    for (const auto& [name, value] : response.fields) {
        if (!validVerb(name)) continue;
        out += name + " " + withoutControl(value) + "\n";
    }
    return out;
}

std::optional<Response> parseResponse(std::string_view text) {
    if (text.empty() || text.back() != '\n') return std::nullopt;
    Response response;
    bool first = true;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (hasControl(line)) return std::nullopt;
        if (first) {
            first = false;
            if (line == "ok") {
                response.ok = true;
            } else if (line.starts_with("error ")) {
                response.message = line.substr(6);
            } else {
                return std::nullopt;
            }
            continue;
        }
        auto space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        response.fields.emplace_back(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
    }
    return response;
}

}  // namespace vigilorb::cli
