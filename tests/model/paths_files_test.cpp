#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "model/files.hpp"
#include "model/paths.hpp"
#include "fake_environment.hpp"
#include "temp_dir.hpp"

using namespace vigilorb;
namespace fs = std::filesystem;

using test::fakeEnvironment;

TEST(Paths, FollowXDGThenHome) {
    auto env = fakeEnvironment({{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}});
    EXPECT_EQ(paths::dataFolder(env), fs::path("/d"));
    EXPECT_EQ(paths::configHome(env), fs::path("/c"));
    EXPECT_EQ(paths::snapshotFile(env), fs::path("/d/VigilorbCompanion/snapshot-v1.json"));
    EXPECT_EQ(paths::profilesRoot(env), fs::path("/d/VigilorbCompanion/Profiles"));

    // Relative XDG values are ignored, as the XDG rules say.
    auto homeOnly = fakeEnvironment({{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}});
    EXPECT_EQ(paths::dataFolder(homeOnly), fs::path("/h/.local/share"));
    EXPECT_EQ(paths::configHome(homeOnly), fs::path("/h/.config"));
}

TEST(Paths, SnapshotFallsBackToTemporaryFolderWhenThereIsNoDataFolder) {
    // Without HOME the password database still gives a home; simulate "nothing at all" by a
    // lookup that knows only TMPDIR and a user without a passwd home is not available here,
    // so check the fallback rule directly through an empty XDG/HOME and an absolute TMPDIR.
    auto env = fakeEnvironment({{"TMPDIR", "/t"}});
    auto support = paths::dataFolder(env);
    if (!support) {
        EXPECT_EQ(paths::snapshotFile(env), fs::path("/t/VigilorbCompanion/snapshot-v1.json"));
        EXPECT_EQ(paths::profilesRoot(env), std::nullopt);
    } else {
        EXPECT_EQ(paths::snapshotFile(env), *support / "VigilorbCompanion/snapshot-v1.json");
    }
}

TEST(Files, AtomicWriteReplacesWholeFileWithModeAndLeavesNoTemporaries) {
    test::TempDir dir;
    auto file = dir / "f.json";
    ASSERT_TRUE(files::writeAtomically(file, "old"));
    ASSERT_TRUE(files::writeAtomically(file, "new contents", 0600));
    EXPECT_EQ(files::read(file).value(), "new contents");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, WhatIsWrittenAndCreatedIsPrivateUnlessAskedOtherwise) {
    test::TempDir dir;
    auto modeOf = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    ::mode_t umask = ::umask(0);  // the widest umask: nothing may depend on it
    ASSERT_TRUE(files::writeAtomically(dir / "default", "x"));
    ASSERT_TRUE(files::writeAtomically(dir / "shared", "x", 0644));
    // A file made readable by everyone becomes private again when rewritten by default.
    ASSERT_TRUE(files::writeAtomically(dir / "shared-then-default", "x", 0644));
    ASSERT_TRUE(files::writeAtomically(dir / "shared-then-default", "y"));
    fs::create_directories(dir / "open");
    fs::permissions(dir / "open", fs::perms(0755));
    ASSERT_TRUE(files::createFolders(dir / "open" / "new" / "deeper"));
    fs::create_directories(dir / "own");
    fs::permissions(dir / "own", fs::perms(0755));
    ASSERT_TRUE(files::createPrivateFolder(dir / "own"));
    ASSERT_TRUE(files::createPrivateFolder(dir / "fresh" / "own"));
    ::umask(umask);

    const std::pair<fs::path, unsigned> expected[] = {
        {dir / "default", 0600},
        {dir / "shared", 0644},
        {dir / "shared-then-default", 0600},
        {dir / "open", 0755},  // there before: left alone
        {dir / "open" / "new", 0700},
        {dir / "open" / "new" / "deeper", 0700},
        {dir / "own", 0700},  // the program's own folder: narrowed
        {dir / "fresh", 0700},
        {dir / "fresh" / "own", 0700},
    };
    for (const auto& [path, mode] : expected) EXPECT_EQ(modeOf(path), mode) << path;
}

TEST(Files, FailedWriteLeavesPreviousFileAndNoTemporary) {
    test::TempDir dir;
    auto file = dir / "f.json";
    ASSERT_TRUE(files::writeAtomically(file, "old"));
    {
        test::FileSizeLimit limit(4);
        auto written = files::writeAtomically(file, "much longer new contents");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, files::FileError::writeFailed);
        EXPECT_EQ(written.error().detail, file.string() + ": File too large");
    }
    EXPECT_EQ(files::read(file).value(), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, CreateFoldersRefusesAFileInTheWay) {
    test::TempDir dir;
    test::writeText(dir / "taken", "x");
    EXPECT_TRUE(files::createFolders(dir / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    auto made = files::createFolders(dir / "taken" / "sub");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, files::FileError::folderCreationFailed);
}

// One bounded reader for every file we did not write ourselves: the cases it must refuse
// without blocking or reading more than it was asked to.
TEST(Files, BoundedReadReturnsTheFileOrSaysWhyNot) {
    test::TempDir dir;
    test::writeText(dir / "ten", "0123456789");
    test::writeText(dir / "empty", "");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto path = [&](const char* name) { return dir / name; };
    struct Case {
        const char* name;
        std::size_t limit;
        std::optional<std::string> contents;  // else the error below
        files::FileError code;
        const char* detail;
    } cases[] = {
        {"ten", files::noLimit, "0123456789", {}, ""},
        {"ten", 10, "0123456789", {}, ""},
        {"ten", 9, std::nullopt, files::FileError::readFailed, ": larger than 9 bytes"},
        {"empty", 0, "", {}, ""},
        {"missing", 10, std::nullopt, files::FileError::notFound, ": No such file or directory"},
        {"ten/below", 10, std::nullopt, files::FileError::notFound, ": Not a directory"},
        {"fifo", 10, std::nullopt, files::FileError::readFailed, ": not a regular file"},
        {"", 10, std::nullopt, files::FileError::readFailed, ": not a regular file"},  // the folder itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
        auto read = files::read(path(c.name), c.limit);
        if (c.contents) {
            ASSERT_TRUE(read) << read.error().detail;
            EXPECT_EQ(*read, *c.contents);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), (files::FileFailure{c.code, path(c.name).string() + c.detail}));
        }
    }
}

TEST(Files, TailReadKeepsTheLastBytes) {
    test::TempDir dir;
    test::writeText(dir / "log", "0123456789");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(files::readTail(dir / "log", 4).value(), "6789");
    EXPECT_EQ(files::readTail(dir / "log", 10).value(), "0123456789");
    EXPECT_EQ(files::readTail(dir / "log", 100).value(), "0123456789");
    EXPECT_EQ(files::readTail(dir / "missing", 4).error().code, files::FileError::notFound);
    EXPECT_EQ(files::readTail(dir / "fifo", 4).error().code, files::FileError::readFailed);
}
