// quentar-export as the real program: it reads each watched directory's
// DIRSIZE.DAT without writing or locking anything, skips a damaged or
// missing one with a message and exit status 2 while it still exports the
// others, reads a damaged file again before it gives up on it, and
// publishes its output file whole with mode 0644.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run.h"

using namespace quentar::testing;

namespace {

// A data file image: one header, then records of a name and three sizes.
struct Rec {
    std::string name;
    // Sizes are in KiB, newest first: slot k belongs to header date k. A negative value is a
    // marker, not a size: -3 comes out as "overflow".
    int32_t sizes[3];
};
// Builds the image in slots of 37 bytes, slot 0 being the header, so two records give 37 * 3 = 111
// bytes. The default count of -1 means the real number of records; passing another value makes a
// header that disagrees with the file's length.
std::string Image(const std::vector<Rec>& records, int count = -1) {
    std::string image(37 * (records.size() + 1), '\0');
    const int n = count < 0 ? static_cast<int>(records.size()) : count;
    // The count is 16 bits, low byte first.
    image[0] = static_cast<char>(n & 0xFF);
    image[1] = static_cast<char>(n >> 8);
    image[10] = 2;
    // Each date is a 16-bit year counted from 1900, low byte first, then the day, then the month:
    // {127, 0, 2, 1} is exported as 2027-01-02.
    const unsigned char dates[3][4] = {{127, 0, 2, 1}, {127, 0, 1, 1}, {126, 0, 31, 12}};
    for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 4; ++b) image[13 + 4 * k + b] = static_cast<char>(dates[k][b]);
    for (size_t i = 0; i < records.size(); ++i) {
        char* slot = image.data() + 37 * (i + 1);
        // copy() takes at most 12 bytes and adds no terminator; the zero-filled image supplies it
        // at byte 12, just before the sizes begin at 13.
        records[i].name.copy(slot, 12);
        // Little-endian, as the dates are. The cast to unsigned keeps the sign bits out of the
        // shifts: -3 is stored as FD FF FF FF.
        for (int k = 0; k < 3; ++k)
            for (int b = 0; b < 4; ++b)
                slot[13 + 4 * k + b] = static_cast<char>((static_cast<uint32_t>(records[i].sizes[k]) >> (8 * b)) & 0xFF);
    }
    return image;
}

// A sound file of 111 bytes. Its first 40 bytes keep the whole header with its count of 2 but only
// 3 bytes of the first record, which is how the tests make a damaged file.
const std::string Good = Image({{"photos", {12, 8, 4}}, {"vm", {-3, 100, 100}}});

// Runs the exporter in `cwd`. With `tools`, such as strace and its options, the first tool becomes
// the program and the exporter with its arguments follows the tool's own; without them the
// exporter is the first word and runs directly.
RunResult Export(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& tools = {}) {
    std::vector<std::string> words = tools;
    words.push_back(QUENTAR_EXPORT_BIN);
    words.insert(words.end(), args.begin(), args.end());
    const std::string program = words.front();
    words.erase(words.begin());
    // LeakSanitizer cannot work in a process that strace already holds by ptrace, so leak
    // detection is turned off for those runs only.
    const bool traced = !tools.empty() && tools[0].ends_with("strace");
    return Run(program, words, cwd,
               {"TZ=UTC0", AsanOptionsWith(std::string("verify_asan_link_order=0") + (traced ? ":detect_leaks=0" : ""))});
}

// Counts overlapping matches too, since the search moves on by one character: "aa" is found twice
// in "aaa".
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(Export, DamagedAndMissingFilesAreSkippedAndTheOthersExported) {
    ScratchDir dir;
    for (const char* d : {"one", "damaged", "missing", "fifo", "two"}) mkdir((dir / d).c_str(), 0755);
    // A FIFO in the data file's place is never opened: nothing blocks.
    mkfifo((dir / "fifo/DIRSIZE.DAT").c_str(), 0644);
    WriteAll(dir / "one/DIRSIZE.DAT", Good);
    WriteAll(dir / "two/DIRSIZE.DAT", Image({{"src", {1, 1, 1}}}));
    WriteAll(dir / "damaged/DIRSIZE.DAT", Good.substr(0, 40));
    for (const char* format : {"--format=openmetrics", "--format=csv", "--format=json"}) {
        const RunResult r = Export({format, "one", "damaged", "missing", "nowhere", "fifo", "two"}, dir.Path());
        EXPECT_EQ(r.status, 2) << format << r.err;
        EXPECT_NE(r.err.find("quentar-export: " + dir / "damaged/DIRSIZE.DAT" +
                             ": DIRSIZE.DAT is damaged: its size, 40 bytes, does not fit its count of 2; it must be "
                             "removed or restored; not exported\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("quentar-export: " + dir / "missing/DIRSIZE.DAT" + ": no data file here"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("quentar-export: " + dir / "nowhere" + ": No such file or directory; not exported"),
                  std::string::npos) << r.err;
        EXPECT_NE(r.err.find("quentar-export: " + dir / "fifo/DIRSIZE.DAT" + ": "), std::string::npos) << r.err;
        // One line for each of the four skipped directories and nothing about "one" or "two".
        EXPECT_EQ(Count(r.err, "\n"), 4) << r.err;
        EXPECT_NE(r.out.find("photos"), std::string::npos) << format;
        EXPECT_NE(r.out.find("src"), std::string::npos) << format;
        EXPECT_EQ(r.out.find("/damaged"), std::string::npos) << format;
    }
    // Every directory sound: status 0, nothing said; the same directory
    // named twice is exported once.
    const RunResult r = Export({"one", dir / "one", "two/."}, dir.Path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The two are photos and src. The newest size of vm is a marker, so it has no bytes sample,
    // and a second export of "one" would make the count 3.
    EXPECT_EQ(Count(r.out, "quentar_directory_size_bytes{"), 2) << r.out;
    // 12 KiB * 1024 = 12288 bytes.
    EXPECT_NE(r.out.find("quentar_directory_size_bytes{path=\"" + dir / "one" + "\",name=\"photos\"} 12288\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("quentar_directory_state{path=\"" + dir / "one" + "\",name=\"vm\",state=\"overflow\"} 1\n"),
              std::string::npos) << r.out;
    // No directory given: the current one.
    EXPECT_EQ(Export({"--format=csv"}, dir / "two").out,
              "path,name,date,size_kib,marker\r\n" + dir / "two" + ",src,2027-01-02,1,\r\n" + dir / "two" +
                  ",src,2027-01-01,1,\r\n" + dir / "two" + ",src,2026-12-31,1,\r\n");
}

TEST(Export, ADamagedFileIsReadAgainBeforeItIsSkipped) {
    ScratchDir dir;
    WriteAll(dir / "DIRSIZE.DAT", Good.substr(0, 40));
    // Only openat is logged, so each attempt to read the file shows as one line naming it. strace
    // starts the trace file afresh on each run, which lets the last check below count its own run
    // alone.
    const std::vector<std::string> trace{"/usr/bin/strace", "-f", "-qq", "-o", dir / "trace", "-e", "trace=openat"};
    RunResult r = Export({}, dir.Path(), trace);
    EXPECT_EQ(r.status, 2) << r.err;
    // Five opens in all: the first attempt and four more before the file is given up.
    EXPECT_EQ(Count(ReadAll(dir / "trace"), "\"DIRSIZE.DAT\", O_RDONLY"), 5) << ReadAll(dir / "trace");
    // Caught half written: the first read finds 7 bytes and then the
    // whole file, as a save in place may leave it for a moment; the next
    // read finds it whole.
    WriteAll(dir / "DIRSIZE.DAT", Good);
    // strace makes the first read return 7 without carrying it out, so the file offset stays at 0
    // and the next read still starts at the first byte. 7 + 111 = 118 bytes do not fit a count of
    // 2, so status 0 needs a second attempt. Standard error is not expected to be empty, as strace
    // reports there how it resolved the -P path.
    r = Export({}, dir.Path(),
               {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", "DIRSIZE.DAT", "-e", "trace=read", "-e",
                "inject=read:retval=7:when=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("name=\"photos\"} 12288"), std::string::npos) << r.out;
    // A sound file is read once.
    r = Export({}, dir.Path(), trace);
    EXPECT_EQ(Count(ReadAll(dir / "trace"), "\"DIRSIZE.DAT\", O_RDONLY"), 1) << ReadAll(dir / "trace");
}

TEST(Export, ReadsWithoutWritingLockingOrWriteAccess) {
    NeedBothUsers();
    // A skip inside the helper returns from the helper only, so the test has to leave by itself.
    if (::testing::Test::IsSkipped()) return;
    ScratchDir dir;
    mkdir((dir / "w").c_str(), 0755);
    WriteAll(dir / "w/DIRSIZE.DAT", Good);
    chmod((dir / "w/DIRSIZE.DAT").c_str(), 0444);
    // Search permission alone on the directory: it cannot be listed.
    chmod((dir / "w").c_str(), 0711);
    // User 65534 must pass through the scratch directory to reach "w", but gets no write
    // permission on it.
    chmod(dir.Path().c_str(), 0755);
    struct stat before {};
    stat((dir / "w/DIRSIZE.DAT").c_str(), &before);
    // Called directly because the words differ from those of Export: setpriv drops root's identity
    // and groups first, and the binary is the one that ExportForAllUsers names.
    const RunResult r = quentar::testing::Run("/usr/bin/setpriv",
                            {"--reuid=65534", "--regid=65534", "--clear-groups", ExportForAllUsers(), "--format=json", "w"},
                            dir.Path(), {AsanOptionsWith("verify_asan_link_order=0")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("{\"name\": \"vm\", \"sizes\": [\"OVERFLOW\", 100, 100]}"), std::string::npos) << r.out;
    chmod((dir / "w").c_str(), 0755);
    struct stat after {};
    stat((dir / "w/DIRSIZE.DAT").c_str(), &after);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // Replacing the file by a rename would change its inode even if the bytes were the same.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(Exists(dir / "w/DIRSIZE.DAT.lock"));
    EXPECT_EQ(ReadAll(dir / "w/DIRSIZE.DAT"), Good);
}

TEST(Export, TheOutputFileIsPublishedWholeWithMode0644) {
    ScratchDir dir;
    WriteAll(dir / "DIRSIZE.DAT", Good);
    mkdir((dir / "out").c_str(), 0755);
    // Taken from standard output first; the file written later must match it byte for byte, and
    // "." must name the same directory as no argument.
    const std::string expected = Export({}, dir.Path()).out;
    // Replacing an older file: a new inode, every byte, mode 0644 under
    // umask 077, and no temporary left.
    WriteAll(dir / "out/quentar.prom", "old");
    // With 0600 on the old file, a mode of 0644 afterwards cannot have been carried over from it.
    chmod((dir / "out/quentar.prom").c_str(), 0600);
    struct stat old {};
    stat((dir / "out/quentar.prom").c_str(), &old);
    // The word after the script becomes $0, here the exporter, and exec makes the status its own.
    // Under umask 077 a file created with 0644 would end up 0600, so the mode has to be set
    // explicitly.
    RunResult r = quentar::testing::Run("/bin/sh", {"-c", "umask 077 && exec \"$0\" -o out/quentar.prom .", QUENTAR_EXPORT_BIN}, dir.Path(),
                      {"TZ=UTC0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadAll(dir / "out/quentar.prom"), expected);
    struct stat made {};
    stat((dir / "out/quentar.prom").c_str(), &made);
    EXPECT_EQ(made.st_mode & 07777, 0644u);
    EXPECT_NE(made.st_ino, old.st_ino);
    // The -A option lists dot files too, so a hidden temporary would show.
    EXPECT_EQ(quentar::testing::Run("/bin/sh", {"-c", "ls -A out"}, dir.Path()).out, "quentar.prom\n");
    // "-" is standard output.
    EXPECT_EQ(Export({"-o", "-", "."}, dir.Path()).out, expected);

    // What is not a regular file in the output's place is left as it is.
    symlink("target", (dir / "out/link.prom").c_str());
    mkfifo((dir / "out/fifo.prom").c_str(), 0644);
    for (const std::string name : {"out/link.prom", "out/fifo.prom", "/dev/null"}) {
        r = Export({"-o", name}, dir.Path());
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_NE(r.err.find(": cannot write: " + name + " is not a regular file\n"), std::string::npos) << r.err;
    }
    struct stat link {};
    // lstat looks at the link itself; stat would follow it to a target that does not exist and
    // fail.
    EXPECT_EQ(lstat((dir / "out/link.prom").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(Exists(dir / "out/target"));
    // A folder that is not there: the reason, status 2.
    r = Export({"-o", "absent/quentar.prom"}, dir.Path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("quentar-export: " + dir / "absent/quentar.prom" + ": cannot write: No such file or directory"),
              std::string::npos) << r.err;
}

TEST(Export, UsageErrorsExitOneAndReadNothing) {
    ScratchDir dir;
    // The message is held without the program's name and the closing hint, which the loop adds to
    // compare standard error in full.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--format=xml"}, "unknown format 'xml' (openmetrics, csv or json)"},
        {{"--format"}, "option '--format' needs an argument"},
        {{"-o"}, "option '-o' needs an argument"},
        {{"-o", ""}, "the output file's name is empty"},
        {{"--colour"}, "unrecognized option '--colour'"},
        {{"-z", "."}, "invalid option -- 'z'"},
    };
    // The directory holds no DIRSIZE.DAT, so a run that went past its arguments to read it would
    // end with status 2 and a different message.
    for (const Case& c : cases) {
        const RunResult r = Export(c.args, dir.Path());
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quentar-export: " + c.message + "\nTry 'quentar-export --help' for more information.\n");
    }
    const RunResult help = Export({"--help"}, dir.Path());
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the start, so this checks the first line and leaves
    // the rest of the text free to change.
    EXPECT_EQ(help.out.rfind("Usage: quentar-export [OPTION]... [DIR]...\n", 0), 0u) << help.out;
    const RunResult version = Export({"--version"}, dir.Path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("quentar-export (Quentar) 1.06\n", 0), 0u) << version.out;
    EXPECT_NE(version.out.find("MIT"), std::string::npos);
}

}  // namespace
