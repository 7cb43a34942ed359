// The listing and the measurement on real trees in a scratch directory:
// the cluster formula, what is passed over (mount points and bind mounts
// included), the size limit in the reference order, depth beyond PATH_MAX
// and to 10,000 levels, few free descriptors, a subtree moved during the
// walk, out-of-memory at every allocation, and the parallel walk agreeing
// with the reference walk.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errortext.h"
#include "platform/dirwalk.h"
#include "scan/measure.h"
#include "scan/shortname.h"
#include "support/permissions.h"
#include "support/run.h"
#include "support/tree.h"

namespace quentar {
namespace {

using testing::MakeChain;
using testing::MakeDirs;
using testing::MakeFile;
using testing::MakeLink;

constexpr int64_t L = SizeLimit;

uint64_t Rounded(uint64_t size, uint64_t cluster) { return (size / cluster + 1) * cluster; }

// The message a failed result gives whoever shows it.
template <typename Result>
std::string MessageOf(const Result& result) {
    char text[ErrorTextBytes];
    FailureText(result, text, sizeof text);
    return text;
}

// The result of one directory measured by `threads` workers (0 as many as
// the process may run on).
MeasureResult MeasureOne(const char* dir, int threads = 0) {
    TreeMeasurement m(&dir, 1, threads);
    return m.Result(0);
}

class MeasureTest : public ::testing::Test {
protected:
    void SetUp() override {
        cwd_ = std::make_unique<testing::CwdGuard>(scratch_.Path());
        ClusterBytes = 2048;
        baseline_ = MeasureLiveBlocks();
    }
    void TearDown() override {
        MeasureAllocationFault = nullptr;
        MeasureDirectoryRead = nullptr;
        MeasureForceHelpers = false;
        MeasureDirFdBudget = 0;
        FreeSubdirList();
        EXPECT_EQ(MeasureLiveBlocks(), baseline_) << "blocks left allocated";
        ClusterBytes = 2048;
        cwd_.reset();
        testing::RemoveTree(scratch_.Path());
    }
    const std::string& Root() const { return scratch_.Path(); }

    // The reference walk, the default walk and pools of several sizes agree
    // on `expected`.
    void ExpectAllWalks(const char* dir, int32_t expected) {
        EXPECT_EQ(MeasureTreeSequential(dir), expected) << dir << " (reference)";
        EXPECT_EQ(MeasureTree(dir), expected) << dir << " (default)";
        for (int threads : {2, 5}) {
            TreeMeasurement m(&dir, 1, threads);
            EXPECT_EQ(m.Result(0).value, expected) << dir << " (" << threads << " workers)";
        }
    }

    testing::ScratchDir scratch_;
    std::unique_ptr<testing::CwdGuard> cwd_;
    int64_t baseline_ = 0;
};

TEST_F(MeasureTest, EveryFileCountsWholeClustersPlusOne) {
    for (uint32_t cluster : {512u, 2048u, 4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        ClusterBytes = cluster;
        const std::string dir = std::string("c").append(std::to_string(cluster));
        const uint64_t sizes[] = {0, 1, cluster - 1, cluster, cluster + 1, 2ull * cluster};
        uint64_t expected = 0;
        int i = 0;
        for (uint64_t size : sizes) {
            // Spread over the top and two nested levels.
            const std::string where = i % 3 == 0 ? dir : i % 3 == 1 ? dir + "/a" : dir + "/a/b";
            MakeFile(Root(), where + "/f" + std::to_string(i++), size);
            expected += Rounded(size, cluster);
        }
        ExpectAllWalks(dir.c_str(), static_cast<int32_t>(expected));
    }
    ClusterBytes = 2048;
    // The worked figures: 0, 1 and 2047 bytes count 2048; 2048 and 2049
    // count 4096; 4096 counts 6144.
    EXPECT_EQ(MeasureTreeSequential("c2048"), 2048 * 3 + 4096 * 2 + 6144);
}

TEST_F(MeasureTest, HiddenReadOnlyLinksAndSpecialFilesCountAsThemselves) {
    MakeFile(Root(), "d/.hidden", 100);
    MakeFile(Root(), "d/readonly", 5000);
    ASSERT_EQ(chmod((Root() + "/d/readonly").c_str(), 0444), 0);
    ASSERT_EQ(mkfifo((Root() + "/d/fifo").c_str(), 0644), 0);
    // A link to a large file counts the link, not the file.
    MakeFile(Root(), "outside/huge", 1ull << 30);
    MakeLink(Root(), "d/link", "../outside/huge");
    MakeLink(Root(), "d/dirlink", "../outside");
    const uint64_t expected = Rounded(100, 2048) + Rounded(5000, 2048) + Rounded(0, 2048) +
                              Rounded(std::strlen("../outside/huge"), 2048) +
                              Rounded(std::strlen("../outside"), 2048);
    ExpectAllWalks("d", static_cast<int32_t>(expected));
}

TEST_F(MeasureTest, DotDirectoriesAreNotMeasuredButDotFilesAre) {
    MakeFile(Root(), "d/.git/objects/pack", 1 << 20);
    MakeFile(Root(), "d/sub/.cache/blob", 1 << 20);
    MakeFile(Root(), "d/sub/.profile", 10);
    MakeFile(Root(), "d/sub/x", 3000);
    ExpectAllWalks("d", 2048 + 4096);
}

// A measurement leaves the message buffer to those who show messages.
TEST_F(MeasureTest, EmptySubtreesAndMissingDirectoriesMeasureZeroWithoutACause) {
    MakeDirs(Root(), "empty/a/b/c");
    MakeDirs(Root(), "empty/d");
    for (const char* dir : {"empty", "no-such-directory"}) {
        std::strcpy(ErrorText, "stale message");
        const MeasureResult r = MeasureOne(dir);
        EXPECT_EQ(r.value, 0) << dir;
        EXPECT_EQ(r.cause, 0) << dir;
        EXPECT_EQ(r.where, "") << dir;
        EXPECT_STREQ(ErrorText, "stale message") << dir;
    }
    ExpectAllWalks("empty", 0);
}

// The limit is tested on the true sum, before the rounded size is added, in
// the reference order: the top directory's files first, then the
// subdirectories. 2,099,998,719 bytes round to 2,099,998,720.
TEST_F(MeasureTest, SizeLimitFollowsTheReferenceOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, uint64_t>> files;
        int32_t expected;
    };
    const uint64_t big = 2099998719;
    const Case cases[] = {
        {"exactly the limit", {{"f", 2100000000}}, 2100000768},
        {"one byte over", {{"f", 2100000001}}, MeasureTooBig},
        {"1280 after the rest", {{"big", big}, {"sub/small", 1280}}, 2100000768},
        {"1281 after the rest", {{"big", big}, {"sub/small", 1281}}, MeasureTooBig},
        {"1280 before the rest", {{"small", 1280}, {"sub/big", big}}, MeasureTooBig},
        {"just below", {{"f", 2099997000}}, 2099998720},
        {"a cluster and more over", {{"a", 1100000000}, {"sub/b", 1100000000}}, MeasureTooBig},
        {"a terabyte", {{"f", 1ull << 40}}, MeasureTooBig},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = std::string("limit").append(std::to_string(n++));
        for (const auto& [rel, size] : c.files) MakeFile(Root(), dir + "/" + rel, size);
        std::strcpy(ErrorText, "kept");
        ExpectAllWalks(dir.c_str(), c.expected);
        EXPECT_EQ(MeasureOne(dir.c_str()).cause, 0);
        EXPECT_STREQ(ErrorText, "kept");
    }
}

// With 64 MiB clusters one file under the limit rounds past 31 bits: a
// total that no size slot can hold is over the limit on every walk.
TEST_F(MeasureTest, ARoundedTotalPast31BitsIsOverTheLimit) {
    ClusterBytes = 64u << 20;
    MakeFile(Root(), "huge/f", 2090000000);
    ExpectAllWalks("huge", MeasureTooBig);
}

// With 256-byte clusters, which divide the limit, files that fill it
// exactly leave a total of one whole cluster past it: the reference test
// passes that in every order, so no walk may take it for over the limit,
// whether the files lie in one directory, in several read by different
// workers, or among enough others that the look-ups are shared out.
TEST_F(MeasureTest, ATotalOneClusterPastTheLimitPassesOnEveryWalk) {
    ClusterBytes = 256;
    const uint64_t half = 1049999872;  // 256 x 4101562
    MakeFile(Root(), "one/f", L);
    MakeFile(Root(), "spread/a", half);
    MakeFile(Root(), "spread/sub/b", L - 256 - half);
    constexpr int Small = 299;
    for (int i = 0; i < Small; ++i) MakeFile(Root(), "wide/f" + std::to_string(i), 0);
    MakeFile(Root(), "wide/big", L - 256 * Small);
    for (const char* dir : {"one", "spread", "wide"}) ExpectAllWalks(dir, static_cast<int32_t>(L + 256));
}

TEST_F(MeasureTest, SymbolicLinkLoopsEnd) {
    MakeFile(Root(), "loop/a/b/file", 1);
    MakeLink(Root(), "loop/a/up", "..");
    MakeLink(Root(), "loop/a/b/top", "../../..");
    MakeLink(Root(), "loop/self", "self");
    const uint64_t expected = Rounded(1, 2048) + Rounded(2, 2048) + Rounded(8, 2048) + Rounded(4, 2048);
    ExpectAllWalks("loop", static_cast<int32_t>(expected));
}

TEST_F(MeasureTest, TreesDeeperThanPathMaxAreMeasuredInFull) {
    // 700 levels of 15 bytes each: a path of more than 10,000 bytes.
    MakeChain(Root(), "deep", 700, "level_of_a_tree", 5000);
    ExpectAllWalks("deep", 6144);
}

// With room for only two kept descriptors, directories give theirs up and
// the walk comes back to them by climbing up with "..".
TEST_F(MeasureTest, FewDescriptorsStillReachEveryDirectory) {
    std::string path = "bushy";
    uint64_t expected = 0;
    for (int level = 0; level < 40; ++level) {
        MakeFile(Root(), path + "/side" + std::to_string(level) + "/f", 100);
        MakeFile(Root(), path + "/other" + std::to_string(level) + "/g", 3000);
        expected += 2048 + 4096;
        path += "/down";
    }
    MakeDirs(Root(), path);
    MeasureDirFdBudget = 2;
    ExpectAllWalks("bushy", static_cast<int32_t>(expected));
}

// Ten thousand levels with a sibling at each: every side file is counted,
// whether directories keep their descriptors or the walk climbs back up.
TEST_F(MeasureTest, TenThousandLevelsWithSiblingsAreMeasuredInFull) {
    constexpr int Levels = 10000;
    MakeChain(Root(), "deep", Levels, "down", 1, 100);
    for (const int budget : {0, 1, 50}) {
        SCOPED_TRACE(budget);
        MeasureDirFdBudget = budget;
        ExpectAllWalks("deep", Levels * 2048 + 2048);
    }
}

// The walk climbs back with ".." and checks where it arrives: a subtree
// moved away while the walk is inside it is still read through its open
// descriptors, and the directories still waiting above are reached again
// from the top. Each run moves one subtree out at another allocation of
// the walk: the result holds all of it or none of it, and all of the other.
std::atomic<int> moveAt{-1};
std::string movedFrom, movedTo;
bool MoveWhenCountedOut(const char*) {
    if (moveAt.fetch_sub(1) == 0) rename(movedFrom.c_str(), movedTo.c_str());
    return false;
}

TEST_F(MeasureTest, ASubtreeMovedAwayDuringTheWalkLeavesTheRestWhole) {
    MakeDirs(Root(), "t/a/x");
    MakeDirs(Root(), "t/a/y");
    // The one read first (found last) is moved, so that the walk has to
    // come back up out of it for the other one.
    std::vector<std::string> order;
    DIR* listing = opendir((Root() + "/t/a").c_str());
    ASSERT_NE(listing, nullptr);
    while (struct dirent* e = readdir(listing))
        if (e->d_name[0] != '.') order.push_back(e->d_name);
    closedir(listing);
    ASSERT_EQ(order.size(), 2u);
    const std::string moved = order[1], other = order[0];
    for (const char* rel : {"/f", "/p/f", "/p/q/f", "/p/q/r/f", "/p/s/f"}) {
        MakeFile(Root(), "t/a/" + moved + rel, 100);
        MakeFile(Root(), "t/a/" + other + rel, 3000);
    }
    MakeFile(Root(), "t/a/g", 1);
    MakeDirs(Root(), "outside");
    movedFrom = Root() + "/t/a/" + moved;
    movedTo = Root() + "/outside/" + moved;
    const int32_t full = MeasureTreeSequential("t");
    const int32_t withoutMoved = full - 5 * 2048;
    ASSERT_EQ(full, 5 * 2048 + 5 * 4096 + 2048);
    MeasureDirFdBudget = 1;  // t keeps its descriptor; below it the walk climbs
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        std::set<int32_t> seen;
        for (int n = 0; n < 80; ++n) {
            moveAt = n;
            MeasureAllocationFault = MoveWhenCountedOut;
            const char* dir = "t";
            int32_t result;
            {
                TreeMeasurement m(&dir, 1, threads);
                result = m.Result(0).value;
            }
            MeasureAllocationFault = nullptr;
            if (rename(movedTo.c_str(), movedFrom.c_str()) != 0) {
                EXPECT_EQ(result, full) << "never moved, allocation " << n;
                break;
            }
            EXPECT_TRUE(result == full || result == withoutMoved) << result << ", moved at allocation " << n;
            seen.insert(result);
        }
        if (threads == 1) {
            EXPECT_EQ(seen, (std::set<int32_t>{full, withoutMoved})) << "the move never met the walk inside";
        }
    }
}

// Leaves exactly `free` descriptors free for the object's lifetime, by
// lowering the soft limit and filling it up with copies of stdin.
class FreeDescriptorsOnly {
public:
    explicit FreeDescriptorsOnly(int free) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit low = saved_;
        low.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = dup(0)) >= 0;) held_.push_back(fd);
        for (int i = 0; i < free && !held_.empty(); ++i) {
            close(held_.back());
            held_.pop_back();
        }
    }
    ~FreeDescriptorsOnly() {
        for (int fd : held_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    struct rlimit saved_ {};
    std::vector<int> held_;
};

// However few descriptors are left, a subtree measures its full size (with
// a single one free, each directory is opened by its path) or, when none
// is free, ERROR with the reason; never a smaller size.
TEST_F(MeasureTest, FewFreeDescriptorsGiveTheFullSizeOrError) {
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 30; ++j) MakeFile(Root(), "t/d" + std::to_string(k) + "/e" + std::to_string(j) + "/f", 100);
    MakeChain(Root(), "t", 200, "down", 1, 100);
    MakeFile(Root(), "flat/a", 3000);
    MakeFile(Root(), "flat/b", 1);
    const int32_t full = MeasureTreeSequential("t");
    ASSERT_EQ(full, (4 * 30 + 200 + 1) * 2048);
    const char* dirs[] = {"t", "flat"};
    for (const int free : {0, 1, 2, 3, 5, 9, 17}) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(::testing::Message() << free << " free, " << threads << " threads");
            int32_t results[2];
            {
                const FreeDescriptorsOnly limit(free);
                TreeMeasurement m(dirs, 2, threads);
                results[0] = m.Result(0).value;
                results[1] = m.Result(1).value;
            }
            EXPECT_EQ(results[0], free >= 1 ? full : MeasureError);
            EXPECT_EQ(results[1], free >= 1 ? 6144 : MeasureError);
        }
    }
    // The reason, for the error box, names the directory like every other.
    {
        const FreeDescriptorsOnly limit(0);
        const MeasureResult r = MeasureOne("t");
        EXPECT_EQ(r.value, MeasureError);
        EXPECT_EQ(r.cause, EMFILE);
        EXPECT_EQ(r.where, "t");
        EXPECT_EQ(MessageOf(r), "Cannot read t: Too many open files.");
    }
    // Opened by its path, a directory deeper than a path can name is the
    // limit of a single free descriptor: ERROR, never a smaller size; two
    // free measure it in full.
    MakeChain(Root(), "deep", 1000, "down", 1);
    for (const int free : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << free << " free");
        const FreeDescriptorsOnly limit(free);
        if (free == 1) {
            const MeasureResult r = MeasureOne("deep");
            EXPECT_EQ(r.value, MeasureError);
            // The path loses its start to keep the reason in the message.
            const std::string text = MessageOf(r);
            const std::string end = "down/down: File name too long.";
            EXPECT_EQ(text.rfind("Cannot read ...", 0), 0u) << text;
            ASSERT_GT(text.size(), end.size());
            EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
            EXPECT_EQ(text.size(), static_cast<size_t>(ErrorTextBytes - 1));
        } else {
            EXPECT_EQ(MeasureTree("deep"), 2048);
        }
    }
}

// Mounts made for one test, undone when it ends.
class Mounts {
public:
    ~Mounts() {
        for (auto it = points_.rbegin(); it != points_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    }
    bool Add(const std::string& source, const std::string& point, const char* type, unsigned long flags) {
        if (mount(source.c_str(), point.c_str(), type, flags, type ? "size=4m" : nullptr) != 0) return false;
        points_.push_back(point);
        return true;
    }

private:
    std::vector<std::string> points_;
};

std::set<std::string> ListedNames(const char* path) {
    SubdirList = nullptr;
    EXPECT_EQ(ListSubdirs(path).value, 0);
    std::set<std::string> listed;
    for (SubdirNode* node = SubdirList; node; node = node->next) listed.insert(node->realName);
    FreeSubdirList();
    return listed;
}

// Mount points are passed over, bind mounts of the subtree's own file
// system included, whether the open itself sees the crossing (openat2), the
// mount id from statx tells, or, on a kernel without statx, the one from
// /proc: below a subtree, and in the listing. A subtree whose own top is a
// mount is measured in full.
TEST_F(MeasureTest, MountPointsAndBindMountsArePassedOver) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root; run the tests as root to cover mount points";
    MakeFile(Root(), "w/m/own", 10);
    MakeDirs(Root(), "w/m/mnt");
    MakeDirs(Root(), "w/m/deep/bind");
    MakeDirs(Root(), "w/bound-top");
    MakeDirs(Root(), "w/top-mnt");
    MakeFile(Root(), "outside/big", 1000u << 20);  // on the same file system as w
    Mounts mounts;
    if (!mounts.Add("quentar-test", Root() + "/w/m/mnt", "tmpfs", 0))
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    MakeFile(Root(), "w/m/mnt/inside", 100000);
    ASSERT_TRUE(mounts.Add(Root() + "/outside", Root() + "/w/m/deep/bind", nullptr, MS_BIND)) << std::strerror(errno);
    ASSERT_TRUE(mounts.Add(Root() + "/outside", Root() + "/w/bound-top", nullptr, MS_BIND)) << std::strerror(errno);
    ASSERT_TRUE(mounts.Add("quentar-test", Root() + "/w/top-mnt", "tmpfs", 0)) << std::strerror(errno);
    MakeFile(Root(), "w/top-mnt/a/b/f", 5000);
    MakeFile(Root(), "w/top-mnt/g", 0);

    const struct {
        const char* how;
        bool openat2, statx;
    } ways[] = {{"openat2", true, true}, {"statx", false, true}, {"/proc", false, false}, {"openat2 only", true, false}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        SetOpenat2Usable(way.openat2);
        SetStatxUsable(way.statx);
        ExpectAllWalks("w/m", 2048);
        ExpectAllWalks("w/top-mnt", 6144 + 2048);
        EXPECT_EQ(ListedNames("w"), std::set<std::string>{"m"});
    }
    SetOpenat2Usable(true);
    SetStatxUsable(true);
}

// Directories that may not be read, or whose entries may not be looked up,
// add nothing, and are counted with the place of the first; every walk
// agrees, and so do file systems that record entry types and those that do
// not: a directory that may be listed but not searched counts once, never
// the subdirectories it hides. A subtree that may not be read at all
// measures 0.
TEST_F(MeasureTest, UnreadableDirectoriesAddNothingAndAreCounted) {
    MakeFile(Root(), "u/ok", 10);
    MakeFile(Root(), "u/a/locked/secret", 10);
    MakeFile(Root(), "u/a/locked/below/more", 10);
    MakeFile(Root(), "u/listonly/unsized", 10);  // readable, not searchable
    MakeFile(Root(), "u/listonly/sub/f", 10);
    MakeFile(Root(), "u/listonly/sub2/f", 10);
    MakeFile(Root(), "dirsonly/a/f", 10);  // readable, not searchable, no file of its own
    MakeFile(Root(), "dirsonly/b/f", 10);
    MakeFile(Root(), "dirsonly/c/f", 10);
    MakeFile(Root(), "shut/f", 10);
    for (int i = 0; i < 1500; ++i) MakeFile(Root(), "biglist/f" + std::to_string(i), 10);  // shared look-ups
    ASSERT_EQ(chmod((Root() + "/biglist").c_str(), 0444), 0);
    ASSERT_EQ(chmod((Root() + "/u/a/locked").c_str(), 0), 0);
    ASSERT_EQ(chmod((Root() + "/u/listonly").c_str(), 0444), 0);
    ASSERT_EQ(chmod((Root() + "/dirsonly").c_str(), 0444), 0);
    ASSERT_EQ(chmod((Root() + "/shut").c_str(), 0), 0);
    {
        const testing::PermissionsBind bind;
        if (!bind.Holds()) GTEST_SKIP() << "cannot make permissions bind here";
        const struct {
            const char* dir;
            int32_t size;
            int32_t unreadable;
            std::set<std::string> first;  // any one of them may be met first
        } cases[] = {
            {"u", 2048, 2, {"u/a/locked", "u/listonly"}},
            {"dirsonly", 0, 1, {"dirsonly"}},
            {"shut", 0, 1, {"shut"}},
            {"biglist", 0, 1, {"biglist"}},
        };
        for (const bool types : {true, false}) {
            SetEntryTypesUsable(types);
            for (const auto& c : cases) {
                SCOPED_TRACE(::testing::Message() << c.dir << (types ? "" : ", entry types unknown"));
                ExpectAllWalks(c.dir, c.size);
                for (int threads : {1, 4}) {
                    const MeasureResult r = MeasureOne(c.dir, threads);
                    EXPECT_EQ(r.value, c.size);
                    EXPECT_EQ(r.cause, 0);
                    EXPECT_EQ(r.unreadable, c.unreadable) << threads;
                    EXPECT_EQ(c.first.count(r.firstUnreadable), 1u) << r.firstUnreadable;
                }
            }
        }
        SetEntryTypesUsable(true);
    }
    chmod((Root() + "/u/a/locked").c_str(), 0755);
    chmod((Root() + "/u/listonly").c_str(), 0755);
    chmod((Root() + "/dirsonly").c_str(), 0755);
    chmod((Root() + "/shut").c_str(), 0755);
    chmod((Root() + "/biglist").c_str(), 0755);
}

// --- out of memory ------------------------------------------------------

std::atomic<int> allocationsLeft{0};
bool FailWhenCountedOut(const char*) { return allocationsLeft.fetch_sub(1) == 0; }

std::atomic<int> victimAllocations{0};
bool FailInVictim(const char* dir) {
    return std::strcmp(dir, "s3") == 0 && victimAllocations.fetch_add(1) >= 3;
}

// Every allocation of the walk in turn fails: the result is ERROR with the
// message, and nothing stays allocated; past the last one the walk succeeds.
TEST_F(MeasureTest, OutOfMemoryAtAnyAllocationReleasesEverything) {
    MakeFile(Root(), "t/a/x", 1);
    MakeFile(Root(), "t/a/b/y", 1);
    MakeFile(Root(), "t/c/z", 1);
    MakeDirs(Root(), "t/d/e/f");
    const char* dir = "t";
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        bool succeeded = false;
        for (int n = 0; n < 100 && !succeeded; ++n) {
            allocationsLeft = n;
            MeasureAllocationFault = FailWhenCountedOut;
            MeasureResult result;
            {
                TreeMeasurement m(&dir, 1, threads);
                result = m.Result(0);
            }
            MeasureAllocationFault = nullptr;
            EXPECT_EQ(MeasureLiveBlocks(), baseline_) << "failing allocation " << n;
            if (result.value == MeasureError) {
                EXPECT_EQ(result.cause, OutOfMemoryCause);
                EXPECT_EQ(MessageOf(result), "Out of memory error - cannot create directory structure.");
            } else {
                EXPECT_EQ(result.value, 3 * 2048) << "failing allocation " << n;
                succeeded = true;
            }
        }
        EXPECT_TRUE(succeeded);
    }
}

TEST_F(MeasureTest, OutOfMemoryInOneSubtreeLeavesTheOthersIntact) {
    const char* dirs[] = {"s0", "s1", "s2", "s3", "s4"};
    for (int k = 0; k < 5; ++k)
        for (int j = 0; j < 20; ++j) MakeFile(Root(), std::string(dirs[k]) + "/d" + std::to_string(j) + "/f", 100);
    victimAllocations = 0;
    MeasureAllocationFault = FailInVictim;
    {
        TreeMeasurement m(dirs, 5, 4);
        for (int k = 0; k < 5; ++k) {
            const MeasureResult result = m.Result(k);
            if (k == 3) {
                EXPECT_EQ(result.value, MeasureError);
                EXPECT_EQ(MessageOf(result), "Out of memory error - cannot create directory structure.");
            } else {
                EXPECT_EQ(result.value, 20 * 2048) << dirs[k];
                EXPECT_EQ(result.cause, 0) << dirs[k];
            }
        }
    }
    MeasureAllocationFault = nullptr;
}

// --- the pool's threads --------------------------------------------------------

std::atomic<pid_t> mainThread{0};
std::atomic<int> workerCalls{0};
std::atomic<int> workerCallsWithSignalsOpen{0};
bool NoteSignalMask(const char*) {
    if (gettid() == mainThread.load()) return false;
    ++workerCalls;
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGPIPE, SIGCHLD, SIGALRM, SIGUSR1})
        if (!sigismember(&mask, sig)) {
            ++workerCallsWithSignalsOpen;
            break;
        }
    return false;
}

// The workers start with every signal blocked, whatever the mask of the
// thread that makes the pool: the program's own handling stays on its
// main thread.
TEST_F(MeasureTest, WorkersRunWithEverySignalBlocked) {
    for (int j = 0; j < 20; ++j) MakeFile(Root(), "t/d" + std::to_string(j) + "/e/f", 100);
    sigset_t none, saved;
    sigemptyset(&none);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &saved), 0);
    mainThread = gettid();
    workerCalls = 0;
    workerCallsWithSignalsOpen = 0;
    MeasureAllocationFault = NoteSignalMask;
    const char* dir = "t";
    {
        TreeMeasurement m(&dir, 1, 4);
        ASSERT_GT(m.Workers(), 1);
        EXPECT_EQ(m.Result(0).value, 20 * 2048);
    }
    MeasureAllocationFault = nullptr;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    EXPECT_GT(workerCalls.load(), 0) << "no allocation on a worker: the check proves nothing";
    EXPECT_EQ(workerCallsWithSignalsOpen.load(), 0);
    // The creating thread gets its own mask back.
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_FALSE(sigismember(&after, SIGINT));
}

// --- the parallel walk against the reference ---------------------------------

// Whether a tree pushed into the one-cluster window above the limit stays
// there depends on the order of the walk, which is the file system's: a
// file of more than 1,280 bytes past whole clusters, read last, fails the
// limit test that it passes when read first. `size` cut down to at most
// that much past whole clusters, for trees that must land in the window on
// every file system.
uint64_t WindowSafe(uint64_t size) {
    constexpr uint64_t Spare = 2048 - ((static_cast<uint64_t>(L) / 2048 + 1) * 2048 - static_cast<uint64_t>(L));
    return size / 2048 * 2048 + std::min(size % 2048, Spare);
}

// A random tree of `files` files below root/dir, their sizes WindowSafe
// when `windowSafe`; returns nothing, the reference walk is the judge.
void RandomTree(const std::string& root, const std::string& dir, std::mt19937& rng, int files,
                bool windowSafe = false) {
    std::vector<std::string> dirs{dir};
    for (int i = 0; i < files; ++i) {
        if (rng() % 4 == 0 && dirs.size() < 200) {
            const std::string parent = dirs[rng() % dirs.size()];
            const std::string child = parent + "/d" + std::to_string(dirs.size());
            if (std::count(child.begin(), child.end(), '/') <= 7) {
                MakeDirs(root, child);
                dirs.push_back(child);
            }
        }
        const std::string file = dirs[rng() % dirs.size()] + "/f" + std::to_string(i);
        const uint64_t size = rng() % 20000;
        MakeFile(root, file, windowSafe ? WindowSafe(size) : size);
    }
}

TEST_F(MeasureTest, ParallelWalkGivesTheReferenceResults) {
    std::mt19937 rng(20240601);
    std::vector<std::string> names;
    for (int k = 0; k < 6; ++k) {
        names.push_back(std::string("r").append(std::to_string(k)));
        RandomTree(Root(), names.back(), rng, 50 + 60 * k, k == 2 || k == 3);
    }
    // Push three of them to the limit: just below it, inside the one-cluster
    // window above it (the big file at the top, read first, or deep, read
    // last), and past the window.
    const uint64_t window = (static_cast<uint64_t>(L) / 2048 + 1) * 2048;  // 2,100,000,768
    const struct {
        int tree;
        const char* where;
        uint64_t target;
    } pushes[] = {
        {1, "/big", window - 2048},
        {2, "/big", window},
        {3, "/d1/zz/big", window},
        {4, "/big", window + 4096},
    };
    for (const auto& push : pushes) {
        const int32_t before = MeasureTreeSequential(names[push.tree].c_str());
        ASSERT_GT(before, 0);
        MakeFile(Root(), names[push.tree] + push.where, push.target - before - 2048);
    }
    std::vector<const char*> dirs;
    for (const auto& n : names) dirs.push_back(n.c_str());
    std::vector<int32_t> reference;
    for (const char* d : dirs) reference.push_back(MeasureTreeSequential(d));
    EXPECT_EQ(reference[1], static_cast<int32_t>(window - 2048));
    EXPECT_EQ(reference[2], static_cast<int32_t>(window));
    EXPECT_EQ(reference[3], static_cast<int32_t>(window));
    EXPECT_EQ(reference[4], MeasureTooBig);
    for (int threads : {2, 3, 8, 16}) {
        for (int round = 0; round < 3; ++round) {
            TreeMeasurement m(dirs.data(), static_cast<int>(dirs.size()), threads);
            for (size_t k = 0; k < dirs.size(); ++k)
                EXPECT_EQ(m.Result(static_cast<int>(k)).value, reference[k]) << dirs[k] << ", " << threads << " workers";
        }
    }
}

// Directories large enough to share their look-ups among the workers give
// the reference results too: below the limit, inside the one-cluster window
// above it (the big file first or last in the directory), and past it.
TEST_F(MeasureTest, LargeDirectoriesGiveTheReferenceResults) {
    std::mt19937 rng(20251224);
    const uint64_t window = (static_cast<uint64_t>(L) / 2048 + 1) * 2048;  // 2,100,000,768
    constexpr int Files = 3000;
    const struct {
        const char* dir;
        uint64_t target;  // 0: no big file
        bool bigFirst;
    } trees[] = {
        {"plain", 0, false},
        {"below", window - 2048, false},
        {"window-first", window, true},
        {"window-last", window, false},
        {"past", window + 8192, false},
    };
    std::vector<const char*> dirs;
    for (const auto& tree : trees) {
        const std::string dir = tree.dir;
        if (tree.target && tree.bigFirst) MakeFile(Root(), dir + "/0big", 0);
        const auto size = [&] { return tree.target == window ? WindowSafe(rng() % 5000) : rng() % 5000; };
        for (int i = 0; i < Files; ++i) MakeFile(Root(), dir + "/f" + std::to_string(i), size());
        for (int i = 0; i < 400; ++i) MakeFile(Root(), dir + "/sub/g" + std::to_string(i), size());
        if (tree.target) {
            const std::string big = dir + (tree.bigFirst ? "/0big" : "/zbig");
            if (!tree.bigFirst) MakeFile(Root(), big, 0);
            const int32_t before = MeasureTreeSequential(tree.dir);
            ASSERT_GT(before, 0);
            MakeFile(Root(), big, tree.target - static_cast<uint64_t>(before));
        }
        dirs.push_back(tree.dir);
    }
    std::vector<int32_t> reference;
    for (const char* d : dirs) reference.push_back(MeasureTreeSequential(d));
    EXPECT_EQ(reference[1], static_cast<int32_t>(window - 2048));
    EXPECT_EQ(reference[2], static_cast<int32_t>(window));
    EXPECT_EQ(reference[3], static_cast<int32_t>(window));
    EXPECT_EQ(reference[4], MeasureTooBig);
    for (int threads : {2, 4, 8}) {
        for (int round = 0; round < 3; ++round) {
            TreeMeasurement m(dirs.data(), static_cast<int>(dirs.size()), threads);
            for (size_t k = 0; k < dirs.size(); ++k)
                EXPECT_EQ(m.Result(static_cast<int>(k)).value, reference[k]) << dirs[k] << ", " << threads << " workers";
        }
        // Each alone, so that idle workers are there to share its look-ups.
        for (size_t k = 0; k < dirs.size(); ++k) {
            TreeMeasurement m(&dirs[k], 1, threads);
            EXPECT_EQ(m.Result(0).value, reference[k]) << dirs[k] << " alone, " << threads << " workers";
        }
    }
}

// Helpers that join while the walk runs (as on a cold cache, here forced)
// and leave again change no result: random trees, a large directory, and a
// subtree inside the one-cluster window above the limit.
TEST_F(MeasureTest, HelpersJoiningGiveTheReferenceResults) {
    std::mt19937 rng(19931225);
    std::vector<std::string> names;
    for (int k = 0; k < 4; ++k) {
        names.push_back(std::string("h").append(std::to_string(k)));
        RandomTree(Root(), names.back(), rng, 400 + 100 * k, k == 2);
    }
    for (int i = 0; i < 2000; ++i) MakeFile(Root(), "h1/flat/f" + std::to_string(i), rng() % 5000);
    const uint64_t window = (static_cast<uint64_t>(L) / 2048 + 1) * 2048;
    const int32_t before = MeasureTreeSequential("h2");
    MakeFile(Root(), "h2/d1/zz/big", window - static_cast<uint64_t>(before) - 2048);
    std::vector<const char*> dirs;
    for (const auto& n : names) dirs.push_back(n.c_str());
    std::vector<int32_t> reference;
    for (const char* d : dirs) reference.push_back(MeasureTreeSequential(d));
    ASSERT_EQ(reference[2], static_cast<int32_t>(window));
    const int64_t helpersBefore = MeasureHelpersStarted();
    MeasureForceHelpers = true;
    for (int threads : {2, 4}) {
        for (int round = 0; round < 3; ++round) {
            TreeMeasurement m(dirs.data(), static_cast<int>(dirs.size()), threads);
            for (size_t k = 0; k < dirs.size(); ++k)
                EXPECT_EQ(m.Result(static_cast<int>(k)).value, reference[k]) << dirs[k] << ", " << threads << " workers";
        }
    }
    MeasureForceHelpers = false;
    EXPECT_GT(MeasureHelpersStarted(), helpersBefore) << "no helper joined: the test proves nothing";
}

// Helpers join on the first read that had to wait, not after a window of
// many: a subtree of a handful of directories, its reads taken for reads
// from storage, brings them in.
TEST_F(MeasureTest, HelpersJoinOnTheFirstReadThatWaited) {
    for (int i = 0; i < 3; ++i) MakeFile(Root(), "few/d" + std::to_string(i) + "/f", 100);
    const char* dir = "few";
    const int64_t helpersBefore = MeasureHelpersStarted();
    MeasureForceHelpers = true;
    {
        TreeMeasurement m(&dir, 1, 2);
        EXPECT_EQ(m.Result(0).value, 3 * 2048);
    }
    MeasureForceHelpers = false;
    EXPECT_GT(MeasureHelpersStarted(), helpersBefore);
}

// The threads that read directories, as the pool's seam reports them.
// Once one thread alone has read 100 directories, it waits (at most five
// seconds) for a second: where the work is shared out, one comes at once;
// where the others sleep, the wait runs out and the count shows it, so the
// outcome does not hang on which thread the machine runs first.
struct ReaderLog {
    std::mutex lock;
    std::condition_variable joined;
    std::set<std::thread::id> threads;
    int reads = 0;
} Readers;
void NoteReader() {
    std::unique_lock<std::mutex> guard(Readers.lock);
    Readers.threads.insert(std::this_thread::get_id());
    if (Readers.threads.size() > 1) Readers.joined.notify_all();
    if (++Readers.reads == 100 && Readers.threads.size() == 1)
        Readers.joined.wait_for(guard, std::chrono::seconds(5), [] { return Readers.threads.size() > 1; });
}

// A directory that holds only many empty subdirectories is shared out: its
// children are read by more than one worker, not by the one that found
// them while the others sleep.
TEST_F(MeasureTest, ChildrenOfOneLargeDirectoryAreReadByTwoThreadsOrMore) {
    for (int i = 0; i < 2000; ++i) MakeDirs(Root(), "wide/d" + std::to_string(i));
    const char* dir = "wide";
    MeasureDirectoryRead = NoteReader;
    for (int threads : {2, 4}) {
        for (int round = 0; round < 2; ++round) {
            {
                std::lock_guard<std::mutex> guard(Readers.lock);
                Readers.threads.clear();
                Readers.reads = 0;
            }
            TreeMeasurement m(&dir, 1, threads);
            EXPECT_EQ(m.Result(0).value, 0);
            std::lock_guard<std::mutex> guard(Readers.lock);
            EXPECT_GE(Readers.threads.size(), 2u) << threads << " workers, round " << round;
        }
    }
}

// --- the listing --------------------------------------------------------------

std::vector<std::string> ReaddirOrder(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    while (struct dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name[0] != '.' && e->d_type == DT_DIR) names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::vector<SubdirNode*> ListedNodes() {
    std::vector<SubdirNode*> nodes;
    for (SubdirNode* node = SubdirList; node; node = node->next) nodes.push_back(node);
    return nodes;
}

TEST_F(MeasureTest, ListingTakesTheFirst256InFileSystemOrderNewestFirst) {
    for (int i = 0; i < 300; ++i) MakeDirs(Root(), "w/dir" + std::to_string(i));
    const std::vector<std::string> order = ReaddirOrder(Root() + "/w");
    ASSERT_EQ(order.size(), 300u);
    SubdirList = nullptr;
    ASSERT_EQ(ListSubdirs("w").value, 0);
    EXPECT_EQ(SubdirCount, 256);
    const std::vector<SubdirNode*> nodes = ListedNodes();
    ASSERT_EQ(nodes.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(nodes[static_cast<size_t>(255 - i)]->realName, order[static_cast<size_t>(i)]);
        EXPECT_EQ(nodes[static_cast<size_t>(i)]->size, 0);
    }
}

TEST_F(MeasureTest, ListingPassesOverFilesLinksAndDotDirectories) {
    MakeDirs(Root(), "v/real");
    MakeDirs(Root(), "v/.git");
    MakeDirs(Root(), "v/.cache");
    MakeFile(Root(), "v/file", 10);
    MakeLink(Root(), "v/link", "real");
    SubdirList = nullptr;
    ASSERT_EQ(ListSubdirs("v").value, 0);
    ASSERT_EQ(SubdirCount, 1);
    EXPECT_STREQ(SubdirList->name, "real");
    FreeSubdirList();
    MakeDirs(Root(), "none/.hidden");
    EXPECT_EQ(ListSubdirs("none").value, 0);
    EXPECT_EQ(SubdirCount, 0);
    EXPECT_EQ(SubdirList, nullptr);
}

TEST_F(MeasureTest, NamesThatDoNotFitGetStableUniquePrintableShortNames) {
    const std::vector<std::string> real = {
        "tab\there",          "\x1b[31mred\x1b[0m",  "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
        "a_directory_name_of_28_chars", "a_directory_name_of_28_charz", "exactly12chr",
        "thirteen_char",      "with space",           "BIN",
    };
    ASSERT_EQ(real[3].size(), 28u);
    for (size_t i = 0; i < real.size(); ++i)
        MakeFile(Root(), "n/" + real[i] + "/f", 1000 * (i + 1));

    std::map<std::string, std::string> first;
    for (int run = 0; run < 2; ++run) {
        SubdirList = nullptr;
        ASSERT_EQ(ListSubdirs("n").value, 0);
        std::set<std::string> shorts;
        for (SubdirNode* node : ListedNodes()) {
            const std::string name = node->name;
            EXPECT_TRUE(FitsRecord(node->name)) << name;
            shorts.insert(name);
            if (FitsRecord(node->realName)) {
                EXPECT_EQ(name, node->realName);
            }
            if (run == 0) {
                first[node->realName] = name;
            } else {
                EXPECT_EQ(first[node->realName], name) << "not stable";
            }
            // The measurement opens the real directory.
            const size_t i = static_cast<size_t>(std::find(real.begin(), real.end(), node->realName) - real.begin());
            EXPECT_EQ(MeasureTree(("n/" + std::string(node->realName)).c_str()), static_cast<int32_t>(Rounded(1000 * (i + 1), 2048)));
        }
        EXPECT_EQ(shorts.size(), real.size()) << "not unique";
        FreeSubdirList();
    }
}

// A failure's message is made from its cause and place alone, and never
// runs past the buffer it is made in.
TEST(FailureText, EachCauseHasItsMessage) {
    const std::string longPath = std::string(600, 'p') + "/end";
    const struct {
        int cause;
        const char* where;
        size_t bytes;
        std::string text;
    } cases[] = {
        {OutOfMemoryCause, "", ErrorTextBytes, OutOfMemoryText},
        {EIO, "a/b", ErrorTextBytes, "Cannot read a/b: Input/output error."},
        {MountUnknownError, "m", ErrorTextBytes, "Cannot read m: the mount it lies on cannot be told."},
        {ENOMEM, "k", ErrorTextBytes, "Cannot read k: Cannot allocate memory."},  // the system's, not ours
        // Cut at its start to fill the 59 characters exactly.
        {EIO, longPath.c_str(), 60, "Cannot read ..." + std::string(19, 'p') + "/end: Input/output error."},
        {EIO, "a/b", 10, "Cannot re"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out(c.bytes + 8, '#');
        FailureText(c.cause, c.where, out.data(), c.bytes);
        EXPECT_EQ(std::string(out.c_str()), c.text);
        EXPECT_EQ(out.substr(c.bytes), std::string(8, '#')) << "written past the buffer";
    }
    ListResult listed;
    listed.value = MeasureError;
    listed.cause = EACCES;
    EXPECT_EQ(MessageOf(listed), "Cannot read the directory: Permission denied.");
}

TEST_F(MeasureTest, ListingOutOfMemoryKeepsWhatItListedAndSaysSo) {
    for (int i = 0; i < 5; ++i) MakeDirs(Root(), "o/d" + std::to_string(i));
    for (int n = 0; n <= 15; ++n) {
        SubdirList = nullptr;
        allocationsLeft = n;
        MeasureAllocationFault = FailWhenCountedOut;
        const ListResult result = ListSubdirs("o");
        MeasureAllocationFault = nullptr;
        const size_t listed = ListedNodes().size();
        EXPECT_EQ(static_cast<int>(listed), SubdirCount);
        if (n < 15) {
            EXPECT_EQ(result.value, MeasureError);
            EXPECT_EQ(listed, static_cast<size_t>(n / 3));  // three blocks a node
            EXPECT_EQ(MessageOf(result), "Out of memory error - cannot create directory structure.");
        } else {
            EXPECT_EQ(result.value, 0);
            EXPECT_EQ(listed, 5u);
        }
        FreeSubdirList();
        EXPECT_EQ(MeasureLiveBlocks(), baseline_);
    }
}

// --- short names ---------------------------------------------------------------

TEST(ShortNameTest, WhatFitsARecord) {
    const struct {
        const char* name;
        bool fits;
    } cases[] = {
        {"BIN", true},          {"exactly12chr", true}, {"with space", true}, {"a~b", true},
        {"thirteen_char", false}, {"", false},          {"tab\tx", false},    {"\x7f", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FitsRecord(c.name), c.fits) << c.name;
}

TEST(ShortNameTest, ShortNamesAreReadableAndAvoidNamesAlreadyTaken) {
    char generated[16];
    MakeShortName("node_modules_of_a_project", 0, generated);
    EXPECT_TRUE(FitsRecord(generated));
    EXPECT_EQ(std::string(generated).substr(0, 7), "node_m~");
    MakeShortName("\x01.hidden-ish name", 0, generated);
    EXPECT_EQ(generated[0], 'h');

    // A real short name that happens to equal the generated one keeps it;
    // the long name moves on to its next candidate.
    const std::string longName = "a_long_directory_name";
    MakeShortName(longName.c_str(), 0, generated);
    const std::string natural = generated;
    char salted[16];
    MakeShortName(longName.c_str(), 1, salted);
    ASSERT_STRNE(generated, salted);
    const char* realNames[] = {longName.c_str(), natural.c_str()};
    char a[16], b[16];
    char* shortNames[] = {a, b};
    AssignShortNames(2, realNames, shortNames);
    EXPECT_EQ(std::string(b), natural);
    EXPECT_STREQ(a, salted);
}

}  // namespace
}  // namespace quentar
