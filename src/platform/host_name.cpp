#include "platform/host_name.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <string_view>

#include "model/text.hpp"

namespace vigilorb::platform {

std::optional<std::string> hostComputerName(const std::filesystem::path& machineInfo) {
    std::ifstream in(machineInfo);
    std::string line;
    while (in && std::getline(in, line)) {
        static constexpr std::string_view prefix = "PRETTY_HOSTNAME=";
        if (!line.starts_with(prefix)) continue;
        std::string value = line.substr(prefix.size());
        // machine-info uses shell quoting; the common forms are a bare word or one quoted string.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            std::string unquoted;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                if (value.front() == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
                unquoted.push_back(value[i]);
            }
            value = unquoted;
        }
        if (!text::trimmed(value).empty()) return value;
    }
    return kernelHostName();
}

std::optional<std::string> kernelHostName() {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return std::string(host);
    return std::nullopt;
}

}  // namespace vigilorb::platform
