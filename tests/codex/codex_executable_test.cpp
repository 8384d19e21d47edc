#include "codex/codex_executable.hpp"

#include <gtest/gtest.h>

#include "fake_environment.hpp"
#include "temp_dir.hpp"

using namespace vigilorb;
using namespace vigilorb::codex;
namespace fs = std::filesystem;

namespace {

TEST(CodexExecutableLookup, CandidatesAndChoice) {
    auto env = test::fakeEnvironment({{"PATH", "/a::rel/bin:/b:/a/"}});
    EXPECT_EQ(executableDirectories(env),
              (std::vector<fs::path>{"/a", "/b", "/a/", "/usr/local/bin", "/usr/bin"}));
    EXPECT_EQ(candidateExecutablePaths(env),
              (std::vector<fs::path>{"/a/codex", "/b/codex", "/usr/local/bin/codex", "/usr/bin/codex"}));
    auto only_b = [](const fs::path& p) { return p == "/b/codex"; };
    EXPECT_EQ(locateExecutable(env, only_b), fs::path("/b/codex"));
    EXPECT_FALSE(locateExecutable(env, [](const fs::path&) { return false; }));

    // The real test: a directory named codex and a non-executable file do not count.
    vigilorb::test::TempDir dir;
    fs::create_directories(dir / "one/codex");
    vigilorb::test::writeText(dir / "two/codex", "#!/bin/sh\n");
    vigilorb::test::writeText(dir / "three/codex", "#!/bin/sh\n");
    fs::permissions(dir / "three/codex", fs::perms::owner_exec, fs::perm_options::add);
    auto real = test::fakeEnvironment({
        {"PATH", (dir / "one").string() + ":" + (dir / "two").string() + ":" + (dir / "three").string()}
    });
    EXPECT_EQ(locateExecutable(real), dir / "three/codex");
}

}  // namespace
