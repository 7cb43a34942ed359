// The directory stream on its own: every entry comes back once with the
// attribute bits, size and inode the measurement relies on, "." and ".."
// never, however many buffers the directory takes to read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/dirwalk.h"
#include "support/run.h"
#include "support/tree.h"

namespace quentar {
namespace {

using testing::MakeDirs;
using testing::MakeFile;
using testing::MakeLink;

struct Seen {
    uint8_t attribute = 0;
    uint64_t size = 0;
    uint64_t inode = 0;
    int times = 0;
};

// Every entry of `dir`, read with a buffer of `bufferBytes`.
std::map<std::string, Seen> ReadAllEntries(const std::string& dir, size_t bufferBytes) {
    std::vector<char> buffer(bufferBytes);
    DirStream stream(buffer.data(), buffer.size());
    std::map<std::string, Seen> seen;
    EXPECT_TRUE(stream.Open(CurrentDirFd, dir.c_str())) << dir;
    struct stat st;
    EXPECT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(stream.Device(), st.st_dev);
    EXPECT_EQ(stream.Inode(), st.st_ino);
    DirEntry entry;
    while (stream.Next(entry)) {
        Seen& s = seen[entry.name];
        s.attribute = entry.attribute;
        s.size = entry.size;
        s.inode = entry.inode;
        ++s.times;
    }
    EXPECT_EQ(stream.ReadError(), 0);
    return seen;
}

uint64_t InodeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

TEST(DirStreamTest, EntriesComeWithTheirAttributesAndNeverDotOrDotDot) {
    const testing::ScratchDir scratch;
    const std::string d = scratch / "d";
    const struct {
        const char* name;
        uint8_t attribute;
        uint64_t size;
    } table[] = {
        {"plain", 0, 100},
        {".hidden", AttrHidden, 7},
        {"readonly", AttrReadOnly, 5000},
        {".hidden-readonly", AttrHidden | AttrReadOnly, 1},
        {"dir", AttrDirectory, 0},
        {".dotdir", AttrDirectory | AttrHidden, 0},
        {"..x", AttrHidden, 3},     // begins like "..", is none
        {"...", AttrHidden, 0},     // the same, as a file of dots
        {"link", 0, 3},             // a link to "dir": its own size, no directory bit
        {"readonly-link", 0, 8},    // links carry no write permission test
    };
    MakeDirs(scratch.Path(), "d/dir/inner");
    MakeDirs(scratch.Path(), "d/.dotdir");
    for (const auto& row : table) {
        if (row.attribute & AttrDirectory) continue;
        const std::string name = row.name;
        if (name == "link") {
            MakeLink(d, name, "dir");
        } else if (name == "readonly-link") {
            MakeLink(d, name, "readonly");
        } else {
            MakeFile(d, name, row.size);
        }
    }
    ASSERT_EQ(chmod((d + "/readonly").c_str(), 0444), 0);
    ASSERT_EQ(chmod((d + "/.hidden-readonly").c_str(), 0400), 0);

    for (const size_t bufferBytes : {size_t{4096}, size_t{64 * 1024}}) {
        SCOPED_TRACE(bufferBytes);
        const auto seen = ReadAllEntries(d, bufferBytes);
        EXPECT_EQ(seen.count("."), 0u);
        EXPECT_EQ(seen.count(".."), 0u);
        EXPECT_EQ(seen.size(), std::size(table));
        for (const auto& row : table) {
            SCOPED_TRACE(row.name);
            const auto it = seen.find(row.name);
            ASSERT_NE(it, seen.end());
            EXPECT_EQ(it->second.times, 1);
            EXPECT_EQ(it->second.attribute, row.attribute);
            EXPECT_EQ(it->second.size, row.size);
            EXPECT_EQ(it->second.inode, InodeOf(d + "/" + row.name));
        }
    }
}

// A directory larger than the buffer is read in several parts, each entry
// once, and an empty one yields nothing at all.
TEST(DirStreamTest, LargeAndEmptyDirectoriesAreReadWhole) {
    const testing::ScratchDir scratch;
    constexpr int Files = 600;
    for (int i = 0; i < Files; ++i) MakeFile(scratch.Path(), "big/file-with-a-longish-name-" + std::to_string(i), i);
    MakeDirs(scratch.Path(), "empty");
    const auto seen = ReadAllEntries(scratch / "big", 4096);
    ASSERT_EQ(seen.size(), static_cast<size_t>(Files));
    for (int i = 0; i < Files; ++i) {
        const auto it = seen.find("file-with-a-longish-name-" + std::to_string(i));
        ASSERT_NE(it, seen.end()) << i;
        EXPECT_EQ(it->second.times, 1);
        EXPECT_EQ(it->second.size, static_cast<uint64_t>(i));
    }
    EXPECT_TRUE(ReadAllEntries(scratch / "empty", 4096).empty());
}

// What cannot be opened as a directory says why, and leaves nothing open.
TEST(DirStreamTest, OpenRefusesWhatIsNoDirectory) {
    const testing::ScratchDir scratch;
    MakeFile(scratch.Path(), "file", 10);
    MakeDirs(scratch.Path(), "dir");
    MakeLink(scratch.Path(), "link-to-dir", "dir");
    char buffer[4096];
    for (const char* name : {"file", "link-to-dir", "missing"}) {
        SCOPED_TRACE(name);
        DirStream stream(buffer, sizeof buffer);
        EXPECT_FALSE(stream.Open(CurrentDirFd, (scratch / name).c_str()));
        EXPECT_EQ(stream.Status(), OpenStatus::Missing);
        EXPECT_FALSE(stream.IsOpen());
    }
}

}  // namespace
}  // namespace quentar
