// The directory table: the byte layout of DIRSIZE.DAT, loading damaged
// files, safe saving, and the three sort orders. The merge with another
// run's file is in merge_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/table_fixture.h"
#include "platform/system.h"
#include "table/dirtable.h"
#include "table/load.h"
#include "table/save.h"
#include "table/sort.h"

using namespace quentar;
using quentar::testing::AddRecord;
using quentar::testing::ReadAll;
using quentar::testing::WriteAll;

namespace {

// Every test works in a scratch directory of its own with a fresh table.
class TableTest : public quentar::testing::DataFileFixture {
protected:
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (int i = 1; i <= RecordCount(); ++i) names.emplace_back(RecordName(i));
        return names;
    }
};

// One slot is the header alone: 37 bytes, all zero except byte 10, the sort method, where
// LoadTable's default stands when there is no file.
std::string EmptyTableImage() {
    std::string image(SlotBytes, '\0');
    image[10] = 2;
    return image;
}

TEST_F(TableTest, MissingFileGivesEmptyTableAndSavesAs37Bytes) {
    Load();
    EXPECT_EQ(RecordCount(), 0);
    EXPECT_EQ(GetSortMethod(), SortByName);
    ASSERT_TRUE(Save());
    EXPECT_EQ(File(), EmptyTableImage());
}

TEST_F(TableTest, ADataFileThatIsNoRegularFileGivesTheEmptyTable) {
    // Neither can be opened as a file: the load must neither block on the
    // FIFO nor read the directory as an empty image with sort method 0.
    const struct {
        const char* what;
        int (*make)(const char* path);
    } cases[] = {
        {"directory", [](const char* path) { return mkdir(path, 0755); }},
        {"FIFO", [](const char* path) { return mkfifo(path, 0644); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("DIRSIZE.DAT");
        ASSERT_EQ(c.make("DIRSIZE.DAT"), 0);
        std::memset(DirTable, 0, TableBytes);
        Load();
        EXPECT_EQ(RecordCount(), 0);
        EXPECT_EQ(GetSortMethod(), SortByName);
        for (int k = 0; k < 3; ++k) EXPECT_FALSE(GetDate(k).Dated()) << k;
    }
    std::filesystem::remove_all("DIRSIZE.DAT");
}

TEST_F(TableTest, LoadSaveReproducesFileByteForByteWithReservedBytes) {
    std::string image(SlotBytes * 4, '\0');
    std::mt19937 random(7);
    for (char& c : image) c = static_cast<char>(random());
    image[0] = 3;  // count 3
    image[1] = 0;
    // Calendar dates and terminated names; every other byte is random.
    for (int k = 0; k < 3; ++k) image[13 + 4 * k + 2] = static_cast<char>(1 + k), image[13 + 4 * k + 3] = 12;
    for (int i = 1; i <= 3; ++i) image[SlotBytes * i + 5 + i] = '\0';
    WriteAll("DIRSIZE.DAT", image);
    Load();
    ASSERT_EQ(loaded_.problem, "");
    ASSERT_EQ(RecordCount(), 3);
    ASSERT_TRUE(Save());
    EXPECT_EQ(File(), image);
}

// The header of `count` records with the given dates (year - 1900, day,
// month) and sort method, followed by `count` records named R1, R2...
std::string FileImage(int count, std::vector<DateStamp> dates = {}, uint8_t method = SortByName) {
    // Slot 0 is the header and record i starts at byte 37 x i, so an image of 2 records is 111
    // bytes long.
    std::string image(static_cast<size_t>(SlotBytes) * (count + 1), '\0');
    image[0] = static_cast<char>(count & 0xFF);
    image[1] = static_cast<char>((count >> 8) & 0xFF);
    image[10] = static_cast<char>(method);
    // Date k takes four bytes from 13 + 4k: the year in two, low byte first, then day and month. A
    // year of -1 becomes FF FF. Dates not given stay zero, which means undated.
    for (size_t k = 0; k < dates.size(); ++k) {
        image[13 + 4 * k] = static_cast<char>(dates[k].year & 0xFF);
        image[14 + 4 * k] = static_cast<char>((dates[k].year >> 8) & 0xFF);
        image[15 + 4 * k] = static_cast<char>(dates[k].day);
        image[16 + 4 * k] = static_cast<char>(dates[k].month);
    }
    for (int i = 1; i <= count; ++i) {
        const std::string name = std::string(1, 'R').append(std::to_string(i));
        image.replace(static_cast<size_t>(SlotBytes) * i, name.size(), name);
    }
    return image;
}

// A damaged file is never used: the table starts empty, a batch save
// leaves the file as it was and says why, and only the console's save
// (whose box has said so at the start) replaces it.
TEST_F(TableTest, ADamagedFileIsNeitherLoadedNorSavedOverByABatchRun) {
    std::mt19937 random(20);
    std::string noise(TableBytes, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    noise[0] = 2, noise[1] = 0;  // a small count that the length does not fit
    const std::string longer = FileImage(1) + std::string(SlotBytes, 'x');  // a record more than announced
    const std::string thirteen = FileImage(2, {{125, 1, 13}});
    const std::string dayZero = FileImage(1, {{125, 22, 9}, {125, 0, 9}});
    const std::string yearOnly = FileImage(1, {{125, 22, 9}, {125, 21, 9}, {125, 0, 0}});
    std::string unterminated = FileImage(2, {{125, 22, 9}});
    unterminated.replace(SlotBytes * 2, NameBytes, "ABCDEFGHIJKLM");
    std::string negative = FileImage(0);
    negative[0] = negative[1] = static_cast<char>(0xFF);
    std::string tooMany = FileImage(0);
    tooMany[0] = 0x00, tooMany[1] = 0x01;  // 256
    tooMany.resize(static_cast<size_t>(SlotBytes) * 257, '\0');
    const struct {
        const char* what;
        std::string image;
        std::string damage;
    } cases[] = {
        {"7 bytes", std::string("\x01\x00\x00\x00\x00\x00\x02", 7), "it holds 7 bytes, less than its 37-byte header"},
        {"100 bytes", FileImage(2).substr(0, 100), "its size, 100 bytes, does not fit its count of 2"},
        {"9,472 random bytes", noise, "its size, 9472 bytes, does not fit its count of 2"},
        {"a record more than announced", longer, "its size, 111 bytes, does not fit its count of 1"},
        {"a tail of zeros but its last byte", FileImage(1) + std::string(SlotBytes - 1, '\0') + "\x01",
         "its size, 111 bytes, does not fit its count of 1"},
        {"a negative count", negative, "its count, -1, is not 0 to 255"},
        {"256 records", tooMany, "its count, 256, is not 0 to 255"},
        {"month 13", thirteen, "its date 0 is not a calendar date"},
        {"day 0", dayZero, "its date 1 is not a calendar date"},
        {"a year without day and month", yearOnly, "its date 2 is not a calendar date"},
        {"a name of 13 bytes", unterminated, "the name of record 2 has no ending zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(DirTable, 0xAA, TableBytes);
        WriteAll("DIRSIZE.DAT", c.image);
        Load();
        EXPECT_EQ(loaded_.damage, c.damage);
        EXPECT_EQ(loaded_.problem, "DIRSIZE.DAT is damaged: " + c.damage);
        EXPECT_EQ(RecordCount(), 0);
        EXPECT_EQ(GetSortMethod(), SortByName);
        for (int k = 0; k < 3; ++k) EXPECT_FALSE(GetDate(k).Dated()) << k;
        AddRecord("NEW", 5);
        EXPECT_FALSE(Save());
        EXPECT_EQ(saved_.failure, "DIRSIZE.DAT is damaged: " + c.damage + "; it must be removed or restored");
        EXPECT_EQ(File(), c.image);
        ASSERT_TRUE(Save(true));
        EXPECT_EQ(saved_.notice, "") << "the start-up box has told about this file";
        EXPECT_EQ(File().substr(SlotBytes, 4), std::string("NEW\0", 4));
        EXPECT_EQ(File().size(), static_cast<size_t>(SlotBytes) * 2);
    }
}

// What the program writes, and what any earlier writer in the same layout
// wrote, loads as it is, odd as it may be. An empty file is the empty table,
// as a missing one is; a tail of zero bytes after the last record (a save in
// place stopped before its cut) is no record, and the next save drops it.
TEST_F(TableTest, SoundFilesLoadAsTheyAre) {
    const std::string full = FileImage(MaxRecords, {{125, 31, 12}, {125, 30, 2}, {-1, 1, 1}});
    const struct {
        const char* what;
        std::string image;
        int count;
        uint8_t method;
        std::string saved;  // "" for the image itself
    } cases[] = {
        {"an empty table of sort method 0", FileImage(0, {}, 0), 0, 0, ""},
        {"records without any dated column", FileImage(3), 3, SortByName, ""},
        {"one dated column, 01-01-1900", FileImage(2, {{0, 1, 1}}, SortBySize), 2, SortBySize, ""},
        {"255 records, a 30th of February and a year before 1900", full, MaxRecords, SortByName, ""},
        {"0 bytes", "", 0, SortByName, EmptyTableImage()},
        {"two records and zeros of three more", FileImage(2) + std::string(3 * SlotBytes, '\0'), 2, SortByName,
         FileImage(2)},
        {"no record and a few zeros", FileImage(0, {}, SortBySize) + std::string(5, '\0'), 0, SortBySize,
         FileImage(0, {}, SortBySize)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(DirTable, 0, TableBytes);
        WriteAll("DIRSIZE.DAT", c.image);
        Load();
        EXPECT_EQ(loaded_.problem, "");
        EXPECT_EQ(RecordCount(), c.count);
        EXPECT_EQ(GetSortMethod(), c.method);
        if (c.count > 0) {
            EXPECT_STREQ(RecordName(c.count), std::string(1, 'R').append(std::to_string(c.count)).c_str());
        }
        ASSERT_TRUE(Save());
        EXPECT_EQ(File(), c.saved.empty() ? c.image : c.saved);
    }
}

TEST_F(TableTest, ReadOnlyFileIsNeverReplaced) {
    WriteAll("DIRSIZE.DAT", EmptyTableImage());
    ASSERT_EQ(chmod("DIRSIZE.DAT", 0444), 0);
    Load();
    AddRecord("NEW", 5);
    EXPECT_FALSE(Save());
    EXPECT_EQ(File(), EmptyTableImage());
    EXPECT_FALSE(saved_.failure.empty());
    EXPECT_EQ(saves_.failures, std::vector<std::string>{saved_.failure}) << "told once, with the reason";
}

TEST_F(TableTest, SaveKeepsNoTemporaryFilesAndThePermissions) {
    WriteAll("DIRSIZE.DAT", EmptyTableImage());
    ASSERT_EQ(chmod("DIRSIZE.DAT", 0600), 0);
    Load();
    AddRecord("DOCS", 12);
    ASSERT_TRUE(Save());
    struct stat st {};
    ASSERT_EQ(stat("DIRSIZE.DAT", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, SlotBytes * 2);
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(".")) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1);
}

TEST_F(TableTest, SortBySizePutsMarkersLastInOrder) {
    Load();
    SetSortMethod(SortBySize);
    AddRecord("OVER", SizeOverflow);
    AddRecord("ERR", SizeError);
    AddRecord("NA", SizeNA);
    AddRecord("ZERO", 0);
    AddRecord("BIG", 900);
    AddRecord("NEG", -5);
    SortTable();
    EXPECT_EQ(Names(), (std::vector<std::string>{"BIG", "ZERO", "NA", "ERR", "OVER", "NEG"}));
}

TEST_F(TableTest, SortByNameIsBytewise) {
    Load();
    AddRecord("_TMP", 1);
    AddRecord("BIN2", 1);
    AddRecord("DOCS", 1);
    AddRecord("BIN", 1);
    AddRecord("123", 1);
    AddRecord("bin", 1);
    SortTable();
    EXPECT_EQ(Names(), (std::vector<std::string>{"123", "BIN", "BIN2", "DOCS", "_TMP", "bin"}));
}

TEST_F(TableTest, SortByChangePutsLargestGrowthFirst) {
    Load();
    SetSortMethod(SortByChange);
    AddRecord("STEADY", 900, 900);
    AddRecord("GREW", 150, 100);
    AddRecord("NEW", 10, SizeNA);      // change 11
    AddRecord("GONE", SizeNA, 400);    // change -401
    AddRecord("SHRANK", 50, 100);
    SortTable();
    EXPECT_EQ(Names(), (std::vector<std::string>{"GREW", "NEW", "STEADY", "SHRANK", "GONE"}));
}

// The change is taken in 32 bits, as stored: 2147483647 after N/A wraps
// round to the greatest shrinkage and sorts behind no change at all.
TEST_F(TableTest, SortByChangeWrapsIn32Bits) {
    Load();
    SetSortMethod(SortByChange);
    AddRecord("WRAP", 2147483647, SizeNA);
    AddRecord("ZERO", 0, 0);
    SortTable();
    EXPECT_EQ(Names(), (std::vector<std::string>{"ZERO", "WRAP"}));
}

TEST_F(TableTest, CorruptSortMethodReportsAtEveryComparison) {
    Load();
    SetSortMethod(0);
    AddRecord("B", 1);
    AddRecord("A", 2);
    ::testing::internal::CaptureStdout();
    SortTable();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Memory corruption error detected!\n");
    EXPECT_EQ(RecordCount(), 2);
}

TEST_F(TableTest, SortMovesWholeSlotsWithReservedBytes) {
    Load();
    AddRecord("ZED", 1);
    AddRecord("ALPHA", 2);
    RecordSlot(1)[30] = 0x5A;
    SortTable();
    EXPECT_STREQ(RecordName(1), "ALPHA");
    EXPECT_EQ(RecordSlot(2)[30], 0x5A);
}

TEST_F(TableTest, ALinkInTheDataFilesPlaceIsNeitherLoadedNorReplaced) {
    WriteAll("target", "someone else's file");
    ASSERT_EQ(symlink("target", "DIRSIZE.DAT"), 0);
    Load();
    EXPECT_EQ(RecordCount(), 0);
    EXPECT_EQ(loaded_.problem, "DIRSIZE.DAT is a symbolic link");
    EXPECT_FALSE(Save());
    EXPECT_EQ(saved_.failure, "DIRSIZE.DAT is a symbolic link");
    EXPECT_EQ(saves_.failures, std::vector<std::string>{"DIRSIZE.DAT is a symbolic link"});
    EXPECT_EQ(std::filesystem::read_symlink("DIRSIZE.DAT"), "target");
    EXPECT_EQ(ReadAll("target"), "someone else's file");
}

}  // namespace

