// The help viewer: the seven-bit packing (packer and unpacker against each
// other and against known bytes), the line splitter, the shipped help text,
// and the Help window driven on the headless console: which buttons each
// page offers, how keys and clicks page, that Exit restores the screen, and
// the error box for a missing help file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/console_guard.h"
#include "support/run.h"
#include "support/screen_capture.h"
#include "tools/hlppack.h"
#include "tui/console.h"
#include "tui/mouse.h"
#include "tui/window.h"
#include "view/help.h"

using namespace quentar;
using quentar::testing::ReadAll;
using quentar::testing::ScratchDir;
using quentar::testing::WriteAll;

namespace {

std::vector<uint8_t> Pack(const std::string& text) {
    std::vector<uint8_t> out;
    size_t bad = 0;
    EXPECT_TRUE(PackHelpText(text, out, bad)) << "unpackable character at " << bad;
    return out;
}

std::string PackToString(const std::string& text) {
    const std::vector<uint8_t> bytes = Pack(text);
    return std::string(bytes.begin(), bytes.end());
}

// Unpacked and split as the viewer does, with the lines copied out.
std::vector<std::string> SplitText(const std::string& text) {
    std::vector<char> area(text.size() + 1);
    std::memcpy(area.data(), text.data(), text.size());
    HelpLines lines;
    const int found = SplitHelpLines(area.data(), area.size(), lines);
    std::vector<std::string> result;
    for (int i = 0; i < HelpLineCount; ++i) {
        if (i < found) {
            EXPECT_NE(lines[i], nullptr);
            result.emplace_back(lines[i]);
        } else {
            EXPECT_EQ(lines[i], nullptr) << "line " << i + 1 << " past the end of the text";
        }
    }
    return result;
}

// "Line 001" to "Line NNN", one per line.
std::string NumberedText(int count) {
    std::string text;
    char line[32];
    for (int i = 1; i <= count; ++i) {
        std::snprintf(line, sizeof line, "Line %03d\n", i);
        text += line;
    }
    return text;
}

// --- packing ---------------------------------------------------------------

TEST(HelpPacking, KnownBytes) {
    EXPECT_EQ(Pack("abc"), (std::vector<uint8_t>{0xC3, 0x8B, 0x18}));
    EXPECT_EQ(Pack(""), std::vector<uint8_t>{});
    EXPECT_EQ(Pack("ABCDEFGH").size(), 7u);  // eight characters fill seven bytes exactly

    char area[16];
    const uint8_t abc[] = {0xC3, 0x8B, 0x18};
    std::memset(area, 'x', sizeof area);
    EXPECT_EQ(UnpackHelp(abc, 3, area, sizeof area), 5u);  // (8 * 3) / 7 + 2
    EXPECT_STREQ(area, "abc");
    for (size_t i = 3; i < sizeof area; ++i) EXPECT_EQ(area[i], 0) << "position " << i;
}

TEST(HelpPacking, SevenBytesGiveEightCharactersAndTwoZeroPositions) {
    const std::vector<uint8_t> bytes = Pack("Quentar!");
    ASSERT_EQ(bytes.size(), 7u);
    char area[12];
    std::memset(area, 'x', sizeof area);
    EXPECT_EQ(UnpackHelp(bytes.data(), bytes.size(), area, sizeof area), 10u);
    EXPECT_EQ(std::string(area, 8), "Quentar!");
    EXPECT_EQ(area[8], 0);
    EXPECT_EQ(area[9], 0);
}

TEST(HelpPacking, RoundTripsEverySevenBitCharacterAtEveryLength) {
    std::string all;
    for (int ch = 1; ch < 128; ++ch) all += static_cast<char>(ch);
    for (size_t length = 0; length <= all.size(); ++length) {
        const std::string text = all.substr(all.size() - length);
        const std::vector<uint8_t> bytes = Pack(text);
        EXPECT_EQ(bytes.size(), (length * 7 + 7) / 8);
        std::vector<char> area(HelpAreaChars, 'x');
        UnpackHelp(bytes.data(), bytes.size(), area.data(), area.size());
        EXPECT_EQ(std::string(area.data()), text) << "length " << length;
    }
}

TEST(HelpPacking, PackerRefusesWhatSevenBitsCannotHold) {
    struct Case {
        std::string text;
        size_t badAt;
    } cases[] = {{"caf\xE9", 3}, {"\x80", 0}, {"ok\xFF ok", 2}, {std::string("a\0b", 3), 1}};
    for (const Case& c : cases) {
        std::vector<uint8_t> out{1, 2, 3};
        size_t bad = 99;
        EXPECT_FALSE(PackHelpText(c.text, out, bad));
        EXPECT_EQ(bad, c.badAt);
        EXPECT_TRUE(out.empty());
    }
}

TEST(HelpPacking, BuildToolRefusesEightBitTextAndWritesNothing) {
    const std::string tool = std::string(QUENTAR_HLP).substr(0, std::string(QUENTAR_HLP).rfind('/')) +
                             "/tools/hlppack";
    ScratchDir dir;
    WriteAll(dir / "in.txt", "Caf\xC3\xA9\n");
    const auto bad = quentar::testing::Run(tool, {dir / "in.txt", dir / "out.hlp"}, dir.Path());
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("in.txt:1:4"), std::string::npos) << bad.err;
    EXPECT_FALSE(quentar::testing::Exists(dir / "out.hlp"));

    WriteAll(dir / "in.txt", "abc");
    const auto good = quentar::testing::Run(tool, {dir / "in.txt", dir / "out.hlp"}, dir.Path());
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(ReadAll(dir / "out.hlp"), "\xC3\x8B\x18");
}

// A file longer than the text area holds is cut where the area ends; the
// area's last position always stays the terminator. The area is sized
// exactly, so the sanitizer build catches any write past it.
TEST(HelpPacking, LongFilesAreCutAtTheEndOfTheArea) {
    struct Case {
        size_t bytes;
        size_t unpacked;
        char position9998;
    } cases[] = {
        {8749, 9999, 0x7E},  // fits: the partial last character holds six data bits
        {8750, 9999, 0x7F},  // one byte more is cut
        {10000, 9999, 0x7F},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> ones(c.bytes, 0xFF);
        auto area = std::make_unique<char[]>(HelpAreaChars);
        EXPECT_EQ(UnpackHelp(ones.data(), ones.size(), area.get(), HelpAreaChars), c.unpacked);
        EXPECT_EQ(area[0], 0x7F);
        EXPECT_EQ(area[9997], 0x7F);
        EXPECT_EQ(area[9998], c.position9998) << c.bytes << " bytes";
        EXPECT_EQ(area[9999], 0) << c.bytes << " bytes";

        HelpLines lines;
        EXPECT_EQ(SplitHelpLines(area.get(), HelpAreaChars, lines), 1);
        EXPECT_EQ(std::strlen(lines[0]), 9999u);
    }

    const uint8_t one = 0xFF;
    char tiny[1] = {'x'};
    EXPECT_EQ(UnpackHelp(&one, 1, tiny, 1), 0u);
    EXPECT_EQ(tiny[0], 0);
}

// --- splitting -------------------------------------------------------------

TEST(HelpLines, SplitsOnRunsOfLineFeedsAndEmptiesTildeLines) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"\n\n\n", {}},
        {"one", {"one"}},
        {"one\ntwo\n", {"one", "two"}},
        {"\n\none\n\n\ntwo", {"one", "two"}},  // empty lines vanish, the rest move up
        {"~\n~\nthree", {"~", "", "three"}},   // the first line keeps its "~"
        {"~first\n~ not shown\n~~\nlast~", {"~first", "", "", "last~"}},
        {"title\n ~ indented\n", {"title", " ~ indented"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitText(c.text), c.lines) << "text: " << c.text;
}

TEST(HelpLines, KeepsOnly135Lines) {
    const std::vector<std::string> lines = SplitText(NumberedText(140));
    ASSERT_EQ(lines.size(), 135u);
    EXPECT_EQ(lines.front(), "Line 001");
    EXPECT_EQ(lines.back(), "Line 135");
}

// The area need not hold a terminator of its own: its last position is
// taken as the end, and nothing outside it is read.
TEST(HelpLines, StaysInsideAnUnterminatedArea) {
    auto area = std::make_unique<char[]>(8);
    std::memcpy(area.get(), "ab\n\ncdef", 8);
    HelpLines lines;
    EXPECT_EQ(SplitHelpLines(area.get(), 8, lines), 2);
    EXPECT_STREQ(lines[0], "ab");
    EXPECT_STREQ(lines[1], "cde");
    EXPECT_EQ(SplitHelpLines(area.get(), 0, lines), 0);
}

TEST(HelpLines, PathLiesBesideTheProgram) {
    struct Case {
        const char* program;
        const char* help;
    } cases[] = {
        {"/usr/libexec/quentar/quentar", "/usr/libexec/quentar/QUENTAR.HLP"},
        {"/quentar", "/QUENTAR.HLP"},
        {"./build/quentar", "./build/QUENTAR.HLP"},
        {"quentar", "QUENTAR.HLP"},
        {"", "QUENTAR.HLP"},
    };
    for (const Case& c : cases) EXPECT_EQ(HelpFilePath(c.program), c.help) << c.program;
}

// --- the shipped help text ---------------------------------------------------

// A line of 71 characters after the leading blank fills the whole 72-column
// row, the cursor wraps, and the line feed then leaves an empty row that
// pushes the page down; so the shipped lines keep to 70.
TEST(HelpText, HasNinePagesOfLinesThatFitTheWindow) {
    const std::string source = ReadAll(std::string(QUENTAR_SOURCE_DIR) + "/help/quentar-help.txt");
    ASSERT_FALSE(source.empty());
    std::istringstream in(source);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        EXPECT_FALSE(line.empty()) << "line " << count << " would vanish; write \"~\"";
        EXPECT_LE(line.size(), 70u) << "line " << count;
        if (count == 1) {
            EXPECT_NE(line[0], '~') << "the first line is shown as it is";
        }
        if (!line.empty() && line[0] == '~') {
            EXPECT_EQ(line, "~") << "line " << count;
        }
        for (unsigned char ch : line) {
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "line " << count;
        }
    }
    EXPECT_EQ(count, HelpLineCount);
}

TEST(HelpText, BuiltHelpFileUnpacksToTheSource) {
    const std::string source = ReadAll(std::string(QUENTAR_SOURCE_DIR) + "/help/quentar-help.txt");
    const std::string packed = ReadAll(QUENTAR_HLP);
    ASSERT_FALSE(packed.empty());
    ASSERT_LE(packed.size(), 8749u) << "the help file no longer fits the text area";
    std::vector<char> area(HelpAreaChars);
    UnpackHelp(reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), area.data(), area.size());
    EXPECT_EQ(std::string(area.data()), source);
    HelpLines lines;
    EXPECT_EQ(SplitHelpLines(area.data(), area.size(), lines), HelpLineCount);
}

// --- the Help window on the headless console --------------------------------

constexpr int NextX = 13, PrevX = 32, ExitX = 51;

struct ButtonSpot {
    int x;
    const char* label;
};
constexpr ButtonSpot NextButton{NextX, "Next Screen"}, PrevButton{PrevX, "Prev Screen"},
    ExitButton{ExitX, "Exit Help"};

std::string FrameText(const CapturedFrame& f, int row, int from, int to) {
    std::string s;
    for (int col = from; col <= to; ++col) s += static_cast<char>(f.Char(col, row));
    return s;
}

// Raised: red face on rows 20-22, label centred on row 21.
bool Drawn(const CapturedFrame& f, ButtonSpot b) {
    const int len = static_cast<int>(std::strlen(b.label));
    const int labelX = b.x + 17 / 2 - len / 2;
    return f.Char(b.x, 20) == 0xDB && (f.Attr(b.x, 20) & 0x0F) == 4 &&
           FrameText(f, 21, labelX, labelX + len - 1) == b.label;
}

// Nothing of the button, its shadow included, is left on the screen.
bool Absent(const CapturedFrame& f, ButtonSpot b) {
    for (int row = 20; row <= 23; ++row)
        for (int col = b.x; col <= b.x + 17; ++col)
            if (f.Char(col, row) != ' ') return false;
    return true;
}

// The page a numbered help text shows, from its first line; -1 for none.
int ShownPage(const CapturedFrame& f) {
    const std::string first = FrameText(f, 4, 5, 13);
    if (first.compare(0, 6, " Line ") != 0) return -1;
    return (std::atoi(first.c_str() + 6) - 1) / HelpPageLines;
}

class HelpWindow : public ::testing::Test {
protected:
    void SetUp() override {
        console.Start(25);
        TheMouse.Reset();
        TheMouse.Show();
        program = dir / "quentar";
        next = 0;
    }
    void TearDown() override {
        while (WindowStackDepth() > 0) CloseWindow();
        console.Stop();
    }

    void InstallHelp(const std::string& text) { WriteAll(dir / "QUENTAR.HLP", PackToString(text)); }

    // Each scripted action gets a moment of its own, a virtual second
    // apart, so that the screen captured when a key arrives is the page
    // that the previous action left.
    uint64_t Slot() { return next += 1000; }
    uint64_t Key(int code) {
        const uint64_t at = Slot();
        console->PushKey(code, at);
        return at;
    }
    uint64_t Extended(int scan) {
        const uint64_t at = Slot();
        console->PushExtended(scan, at);
        return at;
    }
    void Click(int col, int row) {
        const uint64_t at = Slot();
        console->PushMouse(col, row, 1, at);
        console->PushMouse(col, row, 0, at + 100);
    }

    // The screen as it stood when the key scripted for `at` arrived.
    const CapturedFrame& ScreenAt(uint64_t at) {
        for (const CapturedFrame& f : console->keyFrames)
            if (f.at == at) return f;
        ADD_FAILURE() << "no key arrived at " << at;
        static CapturedFrame none;
        return none;
    }

    void Run() { ShowHelpFile(HelpFilePath(program.c_str())); }

    quentar::testing::ConsoleGuard<CaptureBackend> console;
    ScratchDir dir;
    std::string program;
    uint64_t next = 0;
};

TEST_F(HelpWindow, FirstPageShowsFifteenLinesWithNextAndExit) {
    InstallHelp(NumberedText(135));
    const uint64_t exit = Key('E');
    Run();
    const CapturedFrame& f = ScreenAt(exit);
    EXPECT_EQ(FrameText(f, 3, 38, 43), " Help ");
    EXPECT_EQ(f.Char(4, 3), 0xC9);
    for (int i = 0; i < HelpPageLines; ++i) {
        char expected[16];
        std::snprintf(expected, sizeof expected, " Line %03d", i + 1);
        EXPECT_EQ(FrameText(f, 4 + i, 5, 13), expected);
        EXPECT_EQ(f.Attr(6, 4 + i), 0x1F) << "white on blue";
    }
    EXPECT_EQ(FrameText(f, 19, 5, 76), std::string(72, ' '));
    EXPECT_TRUE(Drawn(f, NextButton));
    EXPECT_TRUE(Absent(f, PrevButton));
    EXPECT_TRUE(Drawn(f, ExitButton));
}

TEST_F(HelpWindow, ButtonsOfEachPage) {
    InstallHelp(NumberedText(135));
    std::vector<uint64_t> seen;
    for (int page = 0; page < HelpPageCount; ++page) seen.push_back(Key(page < 8 ? 'N' : 'E'));
    Run();
    for (int page = 0; page < HelpPageCount; ++page) {
        const CapturedFrame& f = ScreenAt(seen[page]);
        EXPECT_EQ(ShownPage(f), page);
        EXPECT_EQ(Drawn(f, NextButton), page < 8) << "page " << page;
        EXPECT_EQ(Absent(f, NextButton), page == 8) << "page " << page;
        EXPECT_EQ(Drawn(f, PrevButton), page > 0) << "page " << page;
        EXPECT_EQ(Absent(f, PrevButton), page == 0) << "page " << page;
        EXPECT_TRUE(Drawn(f, ExitButton)) << "page " << page;
    }
}

// Each case: actions from the first page, then the page that shows.
TEST_F(HelpWindow, KeysAndClicksPage) {
    enum { Up = 0x148, Down = 0x150, Left = 0x14B, Right = 0x14D, Home = 0x147, End = 0x14F,
           PgUp = 0x149, PgDn = 0x151, F1 = 0x13B };
    // Codes above 0xFF are extended keys; negative ones click a button:
    // -1 Next, -2 where Prev stands, -3 a blank spot of the window.
    struct Case {
        std::vector<int> actions;
        int page;
    } cases[] = {
        {{}, 0},
        {{'N'}, 1},
        {{'n'}, 1},
        {{'N', 'N', 'P'}, 1},
        {{'N', 'N', 'p'}, 1},
        {{'P'}, 0},  // Prev is not on the first page
        {{Up}, 0},
        {{'N', 'N', Up}, 1},  // Up answers as Prev
        {{'N', 'N', Down, Left, Right, Home, End, PgUp, PgDn}, 2},
        {{'N', F1, 13, 27, 'x', ' '}, 1},
        {{'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N'}, 8},
        {{'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'n'}, 8},  // Next is not on the last page
        {{-1}, 1},
        {{-2}, 0},  // a click where Prev would stand
        {{-1, -1, -2}, 1},
        {{-1, -3, -3}, 1},
        {{'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', -1}, 8},  // where Next would stand
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(n++));
        TearDown();
        SetUp();
        InstallHelp(NumberedText(135));
        for (int a : c.actions) {
            if (a == -1) Click(NextX + 3, 21);
            else if (a == -2) Click(PrevX + 3, 21);
            else if (a == -3) Click(40, 10);
            else if (a > 0xFF) Extended(a & 0xFF);
            else Key(a);
        }
        const uint64_t exit = Key('e');
        Run();
        EXPECT_EQ(ShownPage(ScreenAt(exit)), c.page);
    }
}

TEST_F(HelpWindow, ExitRestoresTheScreenExactly) {
    InstallHelp(NumberedText(135));
    for (int row = 1; row <= 25; ++row)
        for (int col = 1; col <= 80; ++col) {
            const uint16_t at = static_cast<uint16_t>((row - 1) * 160 + (col - 1) * 2);
            PokeByte(0xB800, at, static_cast<uint8_t>('!' + (row * 7 + col) % 90));
            PokeByte(0xB800, at + 1, static_cast<uint8_t>((row * 13 + col * 3) & 0x7F));
        }
    SetWindow(3, 6, 57, 22);
    TextColor(14);
    TextBackground(1);
    GotoXY(5, 7);
    const std::vector<uint8_t> before(ScreenCells(), ScreenCells() + 25 * 160);
    const TextState state = GetTextState();
    const int depth = WindowStackDepth();

    for (int i = 0; i < 4; ++i) Key('N');
    Click(ExitX + 3, 21);
    Run();

    EXPECT_EQ(std::vector<uint8_t>(ScreenCells(), ScreenCells() + 25 * 160), before);
    const TextState after = GetTextState();
    EXPECT_EQ(std::memcmp(&after, &state, sizeof state), 0);
    EXPECT_EQ(WindowStackDepth(), depth);
    EXPECT_TRUE(TheMouse.IsVisible());
    EXPECT_EQ(MouseDriver::ShowCounter(), 0) << "hides and shows balance";
}

TEST_F(HelpWindow, EmptyFileShowsNinePagesOfEmptyLines) {
    WriteAll(dir / "QUENTAR.HLP", "");
    std::vector<uint64_t> seen;
    for (int page = 0; page < HelpPageCount; ++page) seen.push_back(Key(page < 8 ? 'N' : 'E'));
    Run();
    for (int page = 0; page < HelpPageCount; ++page) {
        const CapturedFrame& f = ScreenAt(seen[page]);
        for (int row = 4; row <= 19; ++row)
            EXPECT_EQ(FrameText(f, row, 5, 76), std::string(72, ' ')) << "page " << page << " row " << row;
        EXPECT_EQ(Drawn(f, PrevButton), page > 0);
        EXPECT_EQ(Drawn(f, NextButton), page < 8);
    }
}

TEST_F(HelpWindow, TildeLinesShowEmptyAndShortTextsEndInEmptyLines) {
    InstallHelp("~Welcome\n~\nSecond\n~ hidden text\n\n\nThird\n");
    const uint64_t exit = Key('E');
    Run();
    const CapturedFrame& f = ScreenAt(exit);
    const std::vector<std::string> expected = {" ~Welcome", "", " Second", "", " Third"};
    for (int i = 0; i < HelpPageLines; ++i) {
        std::string want = i < static_cast<int>(expected.size()) ? expected[i] : "";
        want.resize(72, ' ');
        EXPECT_EQ(FrameText(f, 4 + i, 5, 76), want) << "row " << 4 + i;
    }
}

// A line of 71 characters fills the window behind its blank and takes one
// screen line; one of 72 wraps onto the next and pushes the page down.
TEST_F(HelpWindow, LineOfSeventyOneCharactersTakesOneScreenLine) {
    const std::string fits(71, 'a'), wraps(72, 'b');
    InstallHelp(fits + "\nafter\n" + wraps + "\nlast\n");
    const uint64_t exit = Key('E');
    Run();
    const CapturedFrame& f = ScreenAt(exit);
    EXPECT_EQ(FrameText(f, 4, 5, 76), " " + fits);
    EXPECT_EQ(FrameText(f, 5, 5, 10), " after");
    EXPECT_EQ(FrameText(f, 6, 5, 76), " " + std::string(71, 'b'));
    EXPECT_EQ(FrameText(f, 7, 5, 6), "b ");
    EXPECT_EQ(FrameText(f, 8, 5, 9), " last");
}

TEST_F(HelpWindow, MissingFileShowsTheFullPathUntilOk) {
    program = dir / "nowhere/quentar";
    const std::string path = dir / "nowhere/QUENTAR.HLP";
    for (const bool byClick : {false, true}) {
        SCOPED_TRACE(byClick ? "closed by a click" : "closed by the O key");
        TearDown();
        SetUp();
        program = dir / "nowhere/quentar";
        const std::vector<uint8_t> before(ScreenCells(), ScreenCells() + 25 * 160);
        Key(13);
        Key(27);
        Extended(0x48);
        Key('x');
        Click(20, 21);  // inside the box, beside the button
        Click(36, 20);  // just above it
        const uint64_t closing = Slot();
        if (byClick) {
            console->PushKey(' ', closing);
            Click(36, 21);
        } else {
            console->PushKey('o', closing);
        }
        Run();

        const CapturedFrame& f = ScreenAt(closing);
        EXPECT_EQ(FrameText(f, 17, 38, 44), " Error ");
        EXPECT_EQ(f.Char(5, 17), 0xC9);
        EXPECT_EQ(f.Attr(5, 17), 0x9F) << "blinking white on blue";
        const std::string first = " The help file could not be found.  Please ensure that";
        const std::string second = " " + path + " exists.";
        EXPECT_EQ(FrameText(f, 18, 6, 5 + static_cast<int>(first.size())), first);
        EXPECT_EQ(FrameText(f, 19, 6, 5 + static_cast<int>(second.size())), second);
        EXPECT_EQ(FrameText(f, 21, 39, 40), "OK");
        EXPECT_EQ(std::vector<uint8_t>(ScreenCells(), ScreenCells() + 25 * 160), before);
        EXPECT_EQ(WindowStackDepth(), 0);
        EXPECT_EQ(MouseDriver::ShowCounter(), 0);
    }
}

TEST_F(HelpWindow, MissingFileBoxShowsLettersAsTheConsoleDoesAndControlBytesAsQuestionMarks) {
    // "é" in UTF-8 becomes its code-page letter; a control byte, which would
    // show as a code-page glyph, becomes '?'.
    program = dir / "noh\xc3\xa9lp\x01/quentar";
    const uint64_t closing = Key('O');
    Run();
    const CapturedFrame& f = ScreenAt(closing);
    std::string second = " ";
    second += dir / "noh\x82lp?/QUENTAR.HLP";
    second += " exists.";
    for (size_t i = 0; i < second.size(); ++i)
        EXPECT_EQ(f.Char(6 + static_cast<int>(i), 19), static_cast<uint8_t>(second[i])) << "column " << 6 + i;
}

TEST_F(HelpWindow, UpperCaseOkKeyClosesTheErrorBox) {
    program = dir / "nowhere/quentar";
    Key('O');
    Run();
    EXPECT_EQ(WindowStackDepth(), 0);
}

}  // namespace
