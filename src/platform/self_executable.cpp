#include "platform/self_executable.hpp"

#include <string_view>
#include <system_error>

namespace vigilorb::platform {

std::optional<std::filesystem::path> currentExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return executableFromLink(path);
}

std::optional<std::filesystem::path> executableFromLink(const std::filesystem::path& target) {
    if (target.empty()) return std::nullopt;
    std::error_code ec;
    if (std::filesystem::exists(target, ec)) return target;
    constexpr std::string_view deleted = " (deleted)";
    const auto& text = target.native();
    if (text.size() > deleted.size() && text.ends_with(deleted)) {
        std::filesystem::path replaced = text.substr(0, text.size() - deleted.size());
        if (std::filesystem::exists(replaced, ec)) return replaced;
    }
    return std::nullopt;
}

}  // namespace vigilorb::platform
