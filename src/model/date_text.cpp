#include "model/date_text.hpp"

#include <cmath>
#include <ctime>

namespace vigilorb {

namespace {

std::string format(Date at, const char* pattern, bool utc) {
    double unix = at.unix();
    std::time_t seconds = std::isfinite(unix) && std::abs(unix) < 1e15 ? static_cast<std::time_t>(std::floor(unix)) : 0;
    std::tm tm{};
    if (utc) ::gmtime_r(&seconds, &tm);
    else ::localtime_r(&seconds, &tm);
    char buffer[64];
    auto n = std::strftime(buffer, sizeof buffer, pattern, &tm);
    return std::string(buffer, n);
}

}  // namespace

std::string formatUTC(Date at, const char* pattern) { return format(at, pattern, true); }
std::string formatLocal(Date at, const char* pattern) { return format(at, pattern, false); }

}  // namespace vigilorb
