// The platform's file reader and atomic replace, called directly: what
// they refuse on their own, whatever their callers check first.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/filelock.h"
#include "platform/readfile.h"
#include "platform/savefile.h"
#include "support/run.h"

using namespace quentar;
using namespace quentar::testing;

namespace {

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

TEST(AtomicWrite, ALinkInTheFilesPlaceIsNeitherFollowedNorReplaced) {
    struct Case {
        const char* name;
        bool targetExists;
    };
    for (const Case c : {Case{"to a file", true}, Case{"dangling", false}}) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        if (c.targetExists) WriteAll(dir / "target", "someone else's file");
        ASSERT_EQ(symlink("target", (dir / "DATA").c_str()), 0);
        std::string error;
        EXPECT_FALSE(WriteFileAtomically(dir / "DATA", "new", 3, false, error));
        EXPECT_EQ(error, dir / "DATA" + " is a symbolic link");
        EXPECT_EQ(std::filesystem::read_symlink(dir / "DATA"), "target");
        EXPECT_EQ(ReadAll(dir / "target"), c.targetExists ? "someone else's file" : "");
        EXPECT_EQ(Names(dir.Path()), c.targetExists ? (std::set<std::string>{"DATA", "target"})
                                                    : (std::set<std::string>{"DATA"}));
    }
}

TEST(AtomicWrite, ReplacesTheFileAndLeavesNothingElse) {
    ScratchDir dir;
    WriteAll(dir / "DATA", "old contents");
    chmod((dir / "DATA").c_str(), 0640);
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(dir / "DATA", "new", 3, false, error)) << error;
    EXPECT_EQ(ReadAll(dir / "DATA"), "new");
    struct stat st {};
    ASSERT_EQ(stat((dir / "DATA").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"DATA"});
}

// A read that fails after a good open is a failure, never a short file,
// whether or not the final link is followed. The kernel's view of this
// process's memory is a regular file whose first page cannot be read.
TEST(ReadFile, AReadErrorIsAFailureNotAShortFile) {
    for (const FinalLink link : {FinalLink::NotFollowed, FinalLink::Followed}) {
        const FileContents file = ReadFile("/proc/self/mem", 4096, link);
        EXPECT_EQ(file.outcome, ReadOutcome::Unreadable);
        EXPECT_EQ(file.error, "Input/output error");
        EXPECT_EQ(file.data, "");
    }
}

TEST(ReadFile, AFinalLinkIsFollowedOnlyWhenAskedAndNothingButAFileIsRead) {
    ScratchDir dir;
    WriteAll(dir / "file", "contents");
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0700), 0);
    struct Case {
        const char* name;
        FinalLink link;
        ReadOutcome outcome;
        const char* data;
    };
    const Case cases[] = {
        {"file", FinalLink::NotFollowed, ReadOutcome::Read, "contents"},
        {"link", FinalLink::NotFollowed, ReadOutcome::SymbolicLink, ""},
        {"link", FinalLink::Followed, ReadOutcome::Read, "contents"},
        {"fifo", FinalLink::Followed, ReadOutcome::NotRegular, ""},
        {"dir", FinalLink::Followed, ReadOutcome::NotRegular, ""},
        {"missing", FinalLink::Followed, ReadOutcome::Missing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.link == FinalLink::Followed ? " followed" : " not followed"));
        const FileContents file = ReadFile(dir / c.name, 100, c.link);
        EXPECT_EQ(file.outcome, c.outcome);
        EXPECT_EQ(file.data, c.data);
    }
    EXPECT_EQ(ReadFile(dir / "file", 4, FinalLink::NotFollowed).data, "cont");
}

// The lock excludes a second holder even in the same process, is made only
// when asked, is not made where the data file cannot be saved (a link, a
// read-only file), and a lock file put in the place of a held one is a lock
// of its own.
TEST(DataFileLock, OneHolderAtATimeOfTheFileTheNameLeadsTo) {
    ScratchDir dir;
    const std::string data = dir / "DATA";
    {
        const DataFileLock none(data, 0, false);
        EXPECT_FALSE(none.Held());
        EXPECT_FALSE(Exists(data + ".lock")) << "made only by a run that saves";
    }
    for (const char* kind : {"link", "read-only"}) {
        SCOPED_TRACE(kind);
        if (std::string(kind) == "link") {
            ASSERT_EQ(symlink("elsewhere", data.c_str()), 0);
        } else {
            WriteAll(data, "x");
            ASSERT_EQ(chmod(data.c_str(), 0444), 0);
        }
        const DataFileLock refused(data, 0, true);
        EXPECT_FALSE(refused.Held());
        EXPECT_FALSE(refused.Busy());
        EXPECT_FALSE(Exists(data + ".lock"));
        ASSERT_EQ(unlink(data.c_str()), 0);
    }
    WriteAll(data, "x");
    ASSERT_EQ(chmod(data.c_str(), 0620), 0);
    struct stat lock {};
    {
        const DataFileLock first(data, 0, true);
        ASSERT_TRUE(first.Held());
        ASSERT_EQ(stat((data + ".lock").c_str(), &lock), 0);
        EXPECT_EQ(lock.st_mode & 07777, 0220u) << "the data file's write bits alone";
        const DataFileLock second(data, 0, true);
        EXPECT_FALSE(second.Held());
        EXPECT_TRUE(second.Busy());
    }
    // The data file's writers change: the next holder gives the lock file
    // their write bits.
    ASSERT_EQ(chmod(data.c_str(), 0666), 0);
    {
        const DataFileLock followed(data, 0, true);
        ASSERT_TRUE(followed.Held());
        ASSERT_EQ(stat((data + ".lock").c_str(), &lock), 0);
        EXPECT_EQ(lock.st_mode & 07777, 0222u);
        // Another lock file renamed into the name: the held one no longer counts.
        WriteAll(dir / "other", "");
        ASSERT_EQ(chmod((dir / "other").c_str(), 0222), 0);
        ASSERT_EQ(rename((dir / "other").c_str(), (data + ".lock").c_str()), 0);
        const DataFileLock third(data, 0, false);
        EXPECT_TRUE(third.Held());
    }
    // The group may no longer write the data file: a lock file that still
    // lets it in is another's now. Held by a former writer, it is not
    // waited for but replaced by a fresh one of the new bits.
    ASSERT_EQ(chmod(data.c_str(), 0620), 0);
    {
        const DataFileLock made(data, 0, true);
        ASSERT_TRUE(made.Held());
    }
    ASSERT_EQ(chmod(data.c_str(), 0600), 0);
    const int former = open((data + ".lock").c_str(), O_WRONLY);
    ASSERT_GE(former, 0);
    ASSERT_TRUE(WriteLock(former));
    struct stat held {};
    ASSERT_EQ(fstat(former, &held), 0);
    {
        const DataFileLock narrowed(data, 0, true);
        EXPECT_TRUE(narrowed.Held());
        EXPECT_FALSE(narrowed.Busy());
        struct stat now {};
        ASSERT_EQ(stat((data + ".lock").c_str(), &now), 0);
        EXPECT_EQ(now.st_mode & 07777, 0200u);
        EXPECT_NE(now.st_ino, held.st_ino);
    }
    close(former);
}

}  // namespace
