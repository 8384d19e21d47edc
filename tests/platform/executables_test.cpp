#include <gtest/gtest.h>

#include "platform/executables.hpp"
#include "platform/self_executable.hpp"
#include "temp_dir.hpp"

using namespace vigilorb;
using namespace vigilorb::platform;
namespace fs = std::filesystem;

namespace {

paths::Environment pathIs(std::optional<std::string> value) {
    return [value](const char* name) { return std::string(name) == "PATH" ? value : std::nullopt; };
}

TEST(SearchPath, OnlyAbsoluteEntriesInOrder) {
    struct Case {
        std::optional<std::string> path;
        std::vector<fs::path> folders;
    } cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {"/a::rel/bin:/b:/a/", {"/a", "/b", "/a/"}},
        {".:bin:./bin", {}},
        {"/only", {"/only"}},
        {"/x:", {"/x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(searchPathFolders(pathIs(c.path)), c.folders) << c.path.value_or("(unset)");
}

TEST(SearchPath, FirstExecutableSkipsFoldersAndPlainFiles) {
    test::TempDir dir;
    fs::create_directories(dir / "folder" / "tool");  // a folder named like the program
    test::writeText(dir / "plain" / "tool", "");       // not executable
    test::writeText(dir / "script" / "tool", "#!/bin/sh\n");
    fs::permissions(dir / "script" / "tool", fs::perms::owner_all);
    test::writeText(dir / "later" / "tool", "#!/bin/sh\n");
    fs::permissions(dir / "later" / "tool", fs::perms::owner_all);

    std::vector<fs::path> folders{dir / "missing", dir / "folder", dir / "plain", dir / "script", dir / "later"};
    EXPECT_EQ(firstExecutable("tool", folders), dir / "script" / "tool");
    EXPECT_EQ(firstExecutable("tool", {dir / "folder", dir / "plain"}), std::nullopt);
    EXPECT_EQ(firstExecutable("tool", folders, [](const fs::path& p) { return p.parent_path().filename() == "later"; }),
              dir / "later" / "tool");
}

TEST(CurrentExecutable, ReplacedFileIsFoundAtItsPathAgain) {
    test::TempDir dir;
    test::writeText(dir / "companion", "");
    test::writeText(dir / "odd (deleted)", "");  // a real file whose name has the suffix
    struct Case {
        fs::path linkTarget;
        std::optional<fs::path> expected;
    } cases[] = {
        {dir / "companion", dir / "companion"},
        {(dir / "companion").string() + " (deleted)", dir / "companion"},  // upgraded in place
        {(dir / "gone").string() + " (deleted)", std::nullopt},            // removed for good
        {dir / "odd (deleted)", dir / "odd (deleted)"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(executableFromLink(c.linkTarget), c.expected) << c.linkTarget;
    EXPECT_TRUE(currentExecutable());
}

}  // namespace
