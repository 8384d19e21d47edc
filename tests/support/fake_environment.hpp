#pragma once
// An environment for code that takes paths::Environment: exactly the variables given, nothing
// inherited from the test's own process.
#include <map>
#include <optional>
#include <string>

#include "model/paths.hpp"

namespace vigilorb::test {

inline paths::Environment fakeEnvironment(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace vigilorb::test
