// The terminal renderer: its character, colour and key tables on their own,
// and the real backend inside tmux. For the latter this test program runs a
// second copy of itself in a tmux pane as a "probe" (see ProbeMain below)
// that draws a fixed pattern and logs every input event it receives; the
// test reads the pane back with capture-pane and sends keys and mouse
// reports with send-keys.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tui/console.h"
#include "base/cp437.h"
#include "tui/terminal.h"
#include "tui/terminal_map.h"
#include "support/run.h"

namespace quentar {
namespace {

// ---- the probe: run in a tmux pane by the tests further down -------------

void LogLine(const char* path, const std::string& line) {
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

// Row 1: frames and symbols; row 2: the sixteen foregrounds on black; row 3:
// white on the eight backgrounds, then blinking yellow and an invisible cell.
void DrawProbePattern() {
    const uint8_t glyphs[] = {0xC9, 0xCD, 0xBB, 0xBA, 0xC8, 0xBC, 0x82, 0xB0, 0xDB, 0x01};
    for (int i = 0; i < 10; ++i) {
        const uint8_t cell[2] = {glyphs[i], 0x07};
        PutText(i + 1, 1, i + 1, 1, cell);
    }
    for (int fg = 0; fg < 16; ++fg) {
        const uint8_t cell[2] = {'X', static_cast<uint8_t>(fg)};
        PutText(fg + 1, 2, fg + 1, 2, cell);
    }
    for (int bg = 0; bg < 8; ++bg) {
        const uint8_t cell[2] = {'Y', static_cast<uint8_t>(bg << 4 | 0x0F)};
        PutText(bg + 1, 3, bg + 1, 3, cell);
    }
    const uint8_t blink[2] = {'Z', 0x8E}, hidden[2] = {'W', 0x77};
    PutText(9, 3, 9, 3, blink);
    PutText(10, 3, 10, 3, hidden);
}

int RunProbe(const char* log) {
    std::string error;
    bool outOfMemory = false;
    std::unique_ptr<ConsoleBackend> backend = MakeTerminalBackend(error, outOfMemory);
    if (!backend) {
        LogLine(log, "error " + error);
        return 3;
    }
    const bool mouse = backend->HasMouse();
    ConsoleStart(std::move(backend));
    SetCursorType(NoCursor);
    DrawProbePattern();
    ConsolePresent();
    const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    const char* ctype = std::setlocale(LC_CTYPE, nullptr);
    LogLine(log, "start rows=" + std::to_string(ScreenHeight()) + " mouse=" + std::to_string(mouse) +
                     " numeric=" + (numeric ? numeric : "?") + " messages=" + (messages ? messages : "?") +
                     " ctype=" + (ctype ? ctype : "?"));
    bool scanCodeNext = false;  // the second code of an extended key is no command
    for (;;) {
        InputEvent ev;
        if (!ActiveBackend()->WaitInput(1000, ev)) continue;
        if (ev.kind == InputEvent::Mouse) {
            LogLine(log, "mouse " + std::to_string(ev.px) + " " + std::to_string(ev.py) + " " +
                             std::to_string(ev.buttons));
            continue;
        }
        LogLine(log, "key " + std::to_string(ev.key));
        const bool command = !scanCodeNext;
        scanCodeNext = command && ev.key == 0;
        if (command && ev.key == 'Q') break;
        if (command && ev.key == 'P') SetPointer(true, 2, 2);
        ConsolePresent();
    }
    ConsoleStop();
    LogLine(log, "stopped");
    // Stay, so that the test reads the given-back terminal of a live pane
    // (tmux resets a dead pane's modes); ends with the tmux server.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}

// Runs before the tests when the program is started as a probe.
struct ProbeMain {
    ProbeMain() {
        if (const char* log = std::getenv("QUENTAR_TERMINAL_PROBE")) std::exit(RunProbe(log));
    }
} probeMain;

// ---- tables ---------------------------------------------------------------

TEST(Cp437, KnownGlyphs) {
    const struct {
        uint8_t code;
        char32_t unicode;
    } cases[] = {
        {0x00, U' '},      {0x01, U'\u263A'}, {0x1B, U'\u2190'}, {0x41, U'A'},      {0x7F, U'\u2302'},
        {0x80, U'\u00C7'}, {0x82, U'\u00E9'}, {0x9E, U'\u20A7'}, {0xB0, U'\u2591'}, {0xB3, U'\u2502'},
        {0xC4, U'\u2500'}, {0xC9, U'\u2554'}, {0xCD, U'\u2550'}, {0xDA, U'\u250C'}, {0xDB, U'\u2588'},
        {0xDF, U'\u2580'}, {0xE1, U'\u00DF'}, {0xE6, U'\u00B5'}, {0xF8, U'\u00B0'}, {0xFE, U'\u25A0'},
        {0xFF, U'\u00A0'},
    };
    for (const auto& c : cases) EXPECT_EQ(Cp437ToUnicode(c.code), c.unicode) << std::hex << int(c.code);
}

TEST(Cp437, EveryCodeHasItsOwnGlyphAndComesBack) {
    std::set<char32_t> seen;
    for (int code = 1; code < 256; ++code) {
        const char32_t glyph = Cp437ToUnicode(static_cast<uint8_t>(code));
        EXPECT_TRUE(seen.insert(glyph).second) << "duplicate glyph for 0x" << std::hex << code;
        EXPECT_EQ(UnicodeToCp437(glyph), code) << std::hex << code;
        if (code >= 0x20 && code < 0x7F) EXPECT_EQ(glyph, static_cast<char32_t>(code));
        else EXPECT_GE(glyph, 0x80u) << "0x" << std::hex << code << " would reach the terminal as a control";
    }
    EXPECT_EQ(UnicodeToCp437(U'\u20AC'), -1);  // the euro sign is not in the code page
}

TEST(Cp437, FramesFallBackToLineDrawing) {
    // Single, double and mixed frames all come out as the single-line set.
    const struct {
        const char* what;
        std::vector<uint8_t> codes;
        char acs;
    } cases[] = {
        {"upper left", {0xDA, 0xC9, 0xD5, 0xD6}, 'l'},  {"upper right", {0xBF, 0xBB, 0xB7, 0xB8}, 'k'},
        {"lower left", {0xC0, 0xC8, 0xD3, 0xD4}, 'm'},  {"lower right", {0xD9, 0xBC, 0xBD, 0xBE}, 'j'},
        {"horizontal", {0xC4, 0xCD}, 'q'},              {"vertical", {0xB3, 0xBA}, 'x'},
        {"left tee", {0xC3, 0xCC, 0xC6, 0xC7}, 't'},    {"right tee", {0xB4, 0xB9, 0xB5, 0xB6}, 'u'},
        {"top tee", {0xC2, 0xCB, 0xD1, 0xD2}, 'w'},     {"bottom tee", {0xC1, 0xCA, 0xCF, 0xD0}, 'v'},
        {"cross", {0xC5, 0xCE, 0xD7, 0xD8}, 'n'},       {"shades", {0xB0, 0xB1, 0xB2}, 'a'},
        {"blocks", {0xDB, 0xDC, 0xDF}, '0'},            {"arrows", {0x18, 0x19, 0x1A, 0x1B}, 0},
    };
    for (const auto& c : cases)
        for (uint8_t code : c.codes) {
            if (c.acs) EXPECT_EQ(Cp437ToAcs(code), c.acs) << c.what << " 0x" << std::hex << int(code);
            else EXPECT_NE(Cp437ToAcs(code), 0) << c.what;
        }
    EXPECT_EQ(Cp437ToAcs('A'), 0);
    EXPECT_EQ(Cp437ToAcs(0x82), 0);  // a letter is never drawn as a line
}

TEST(Cp437, AsciiStandInsArePrintable) {
    for (int code = 0; code < 256; ++code) {
        const char ascii = Cp437ToAscii(static_cast<uint8_t>(code));
        EXPECT_GE(ascii, 0x20) << std::hex << code;
        EXPECT_LE(ascii, 0x7E) << std::hex << code;
    }
    const std::string expected = "eCuA-|+=#o ";
    const uint8_t codes[] = {0x82, 0x80, 0x81, 0x8E, 0xC4, 0xBA, 0xC9, 0xCD, 0xDB, 0x01, 0x00};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(Cp437ToAscii(codes[i]), expected[i]) << std::hex << int(codes[i]);
}

// ---- colours ----------------------------------------------------------------

TEST(TerminalColours, PcOrderBecomesTerminalOrder) {
    // black, blue, green, cyan, red, magenta, brown, light grey, then bright
    const int expected[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
    for (int pc = 0; pc < 16; ++pc) EXPECT_EQ(TerminalColour(pc), expected[pc]) << pc;
}

TEST(TerminalColours, AttributesPerDepth) {
    const struct {
        uint8_t attribute;
        ColourDepth depth;
        int fg, bg;
        bool bold, blink, reverse, blank;
    } cases[] = {
        {0x1F, ColourDepth::Sixteen, 15, 4, false, false, false, false},  // white on blue
        {0x1F, ColourDepth::Eight, 7, 4, true, false, false, false},
        {0x4E, ColourDepth::Sixteen, 11, 1, false, false, false, false},  // yellow on red
        {0x4E, ColourDepth::Eight, 3, 1, true, false, false, false},
        {0x8F, ColourDepth::Sixteen, 15, 0, false, true, false, false},  // blinking white
        {0x08, ColourDepth::Eight, 0, 0, true, false, false, false},     // dark grey shows
        {0x00, ColourDepth::Sixteen, 7, 0, false, false, false, true},   // black on black
        {0x77, ColourDepth::Eight, 0, 7, false, false, false, true},
        {0x33, ColourDepth::Sixteen, 7, 6, false, false, false, true},
        {0x70, ColourDepth::None, 7, 0, false, false, true, false},  // light bar
        {0x0F, ColourDepth::None, 7, 0, true, false, false, false},
    };
    for (const auto& c : cases) {
        const CellStyle s = StyleForAttribute(c.attribute, c.depth);
        SCOPED_TRACE(::testing::Message() << "attribute 0x" << std::hex << int(c.attribute) << " depth "
                                        << static_cast<int>(c.depth));
        EXPECT_EQ(s.fg, c.fg);
        EXPECT_EQ(s.bg, c.bg);
        EXPECT_EQ(s.bold, c.bold);
        EXPECT_EQ(s.blink, c.blink);
        EXPECT_EQ(s.reverse, c.reverse);
        EXPECT_EQ(s.blank, c.blank);
    }
}

TEST(TerminalColours, EightColourTerminalNeedsNoMorePairsThanItHas) {
    // 63 pairs besides pair 0 on an eight-colour terminal.
    std::set<std::pair<int, int>> pairs;
    for (int attribute = 0; attribute < 128; ++attribute) {
        const CellStyle s = StyleForAttribute(static_cast<uint8_t>(attribute), ColourDepth::Eight);
        pairs.insert({s.fg, s.bg});
    }
    EXPECT_LE(pairs.size(), 64u);
}

TEST(TerminalColours, PointerChangesBothColoursOfEveryCell) {
    for (int attribute = 0; attribute < 256; ++attribute) {
        const uint8_t a = static_cast<uint8_t>(attribute), p = PointerAttribute(a);
        EXPECT_NE(p & 0x07, a & 0x07) << attribute;
        EXPECT_NE(p & 0x70, a & 0x70) << attribute;
        EXPECT_EQ(p & 0x88, a & 0x88) << attribute;  // brightness and blink stay
    }
}

TEST(TerminalKeys, TypedCharacters) {
    const struct {
        char32_t ch;
        int key;
    } cases[] = {
        {U'a', 'a'}, {U'Q', 'Q'}, {U'\r', 13}, {U'\t', 9}, {U'\b', 8}, {0x7F, 8}, {0x1B, 27},
        {U'\u00E9', 0x82}, {U'\u00A3', 0x9C}, {0, -1}, {0x85, -1},
        // No glyph in the code page, or only among its control codes (the
        // left arrow is 0x1B, Esc's code): a key that stands for itself.
        {U'\u20AC', '?'}, {U'\u2190', '?'}, {U'\u263A', '?'}, {U'\u266A', '?'}, {U'\u2302', '?'},
    };
    for (const auto& c : cases) EXPECT_EQ(PcKeyForCharacter(c.ch), c.key) << static_cast<uint32_t>(c.ch);
}

// ---- the real terminal, in tmux -------------------------------------------

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

bool WaitUntil(const std::function<bool()>& done, int seconds = 15) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One cell of capture-pane -e output.
struct Seen {
    char32_t ch = U' ';
    int fg = -1, bg = -1;  // -1: the terminal's default
    bool bold = false, blink = false, reverse = false, acs = false;
};

// Splits capture-pane -e output into rows of cells, following the SGR
// sequences and the shift-out/shift-in of the line-drawing set.
std::vector<std::vector<Seen>> ParseCapture(const std::string& text) {
    std::vector<std::vector<Seen>> rows(1);
    Seen pen;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            rows.emplace_back();
            ++i;
        } else if (c == 0x0E || c == 0x0F) {
            pen.acs = c == 0x0E;
            ++i;
        } else if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = i + 2;
            while (end < text.size() && !std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
            if (end < text.size() && text[end] == 'm') {
                std::vector<int> params;
                std::stringstream ss(text.substr(i + 2, end - i - 2));
                std::string part;
                while (std::getline(ss, part, ';')) params.push_back(part.empty() ? 0 : std::atoi(part.c_str()));
                if (params.empty()) params.push_back(0);
                for (size_t p = 0; p < params.size(); ++p) {
                    const int v = params[p];
                    if (v == 0) pen = Seen{.acs = pen.acs};
                    else if (v == 1) pen.bold = true;
                    else if (v == 5) pen.blink = true;
                    else if (v == 7) pen.reverse = true;
                    else if (v == 22) pen.bold = false;
                    else if (v == 25) pen.blink = false;
                    else if (v == 27) pen.reverse = false;
                    else if (v >= 30 && v <= 37) pen.fg = v - 30;
                    else if (v == 39) pen.fg = -1;
                    else if (v >= 40 && v <= 47) pen.bg = v - 40;
                    else if (v == 49) pen.bg = -1;
                    else if (v >= 90 && v <= 97) pen.fg = v - 90 + 8;
                    else if (v >= 100 && v <= 107) pen.bg = v - 100 + 8;
                    else if ((v == 38 || v == 48) && p + 2 < params.size() && params[p + 1] == 5) {
                        (v == 38 ? pen.fg : pen.bg) = params[p + 2];
                        p += 2;
                    }
                }
            }
            i = end + 1;
        } else {
            // One UTF-8 character.
            char32_t ch = c;
            int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            if (extra) ch = c & (0x3F >> extra);
            ++i;
            for (; extra > 0 && i < text.size(); --extra, ++i) ch = ch << 6 | (text[i] & 0x3F);
            Seen cell = pen;
            cell.ch = ch;
            rows.back().push_back(cell);
        }
    }
    return rows;
}

std::u32string RowChars(const std::vector<Seen>& row, size_t count) {
    std::u32string out;
    for (size_t i = 0; i < count && i < row.size(); ++i) out += row[i].ch;
    return out;
}

class TerminalInTmux : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        static int counter = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("quentar-term-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
        socket_ = (dir_ / "tmux.sock").string();
        log_ = (dir_ / "events.log").string();
        std::ofstream(dir_ / "tmux.conf") << "set -g remain-on-exit on\nset -g status off\n";
    }
    void TearDown() override {
        if (!socket_.empty()) Tmux("kill-server");
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    std::string Tmux(const std::string& args) {
        return quentar::testing::ShellOutput("tmux -u -S " + Quote(socket_) + " " + args + " 2>/dev/null");
    }

    // Starts the probe in an 80 x rows pane and waits until it has drawn.
    void StartProbe(const std::string& term, const std::string& locale, int rows = 25) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string command = "env TERM=" + term + " LANG=" + locale + " LC_ALL=" + locale +
                                    " QUENTAR_TERMINAL_PROBE=" + Quote(log_) + " " + Quote(self);
        quentar::testing::ShellOutput("LC_ALL=C.UTF-8 tmux -u -S " + Quote(socket_) + " -f " + Quote((dir_ / "tmux.conf").string()) +
               " new-session -d -x 80 -y " + std::to_string(rows) + " " + Quote(command));
        ASSERT_TRUE(WaitUntil([&] { return Log().find("start") != std::string::npos || Dead(); }))
            << "the probe did not start";
        ASSERT_EQ(Log().find("error"), std::string::npos) << Log();
        // The start line is written after the first drawing went out.
        ASSERT_TRUE(WaitUntil([&] { return Cells().size() >= 3 && Cells()[1].size() >= 16; }));
    }

    std::string Log() {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> Events() {
        std::vector<std::string> lines;
        std::stringstream ss(Log());
        std::string line;
        while (std::getline(ss, line))
            if (line.rfind("key", 0) == 0 || line.rfind("mouse", 0) == 0) lines.push_back(line);
        return lines;
    }
    // Waits until at least n events have been logged.
    std::vector<std::string> WaitEvents(size_t n) {
        WaitUntil([&] { return Events().size() >= n; });
        return Events();
    }
    bool Dead() { return Tmux("display -p '#{pane_dead}'").rfind("1", 0) == 0; }
    std::vector<std::vector<Seen>> Cells() { return ParseCapture(Tmux("capture-pane -p -e -N")); }
    std::string Flags() {
        return Tmux("display -p '#{alternate_on} #{mouse_any_flag} #{mouse_button_flag} #{mouse_sgr_flag} "
                    "#{cursor_flag}'");
    }
    // Quits the probe with Q and checks that the terminal was given back.
    void QuitAndCheckRestored() {
        Tmux("send-keys Q");
        ASSERT_TRUE(WaitUntil([&] { return Log().find("stopped") != std::string::npos; }))
            << "the probe did not stop";
        WaitUntil([&] { return Flags() == "0 0 0 0 1\n"; });
        EXPECT_EQ(Flags(), "0 0 0 0 1\n") << "alternate screen, mouse reporting, cursor";
    }

    std::filesystem::path dir_;
    std::string socket_, log_;
};

TEST_F(TerminalInTmux, DrawsCodePage437InSixteenColours) {
    StartProbe("xterm-256color", "C.UTF-8");
    const auto rows = Cells();
    EXPECT_EQ(RowChars(rows[0], 10), U"╔═╗║╚╝é░█☺");
    for (int pc = 0; pc < 16; ++pc) {
        SCOPED_TRACE(::testing::Message() << "foreground " << pc);
        const Seen& cell = rows[1][static_cast<size_t>(pc)];
        if (pc == 0) {
            EXPECT_EQ(cell.ch, U' ');  // black on black is drawn blank
            EXPECT_EQ(cell.bg, 0);
            continue;
        }
        EXPECT_EQ(cell.ch, U'X');
        EXPECT_EQ(cell.fg, TerminalColour(pc));
        EXPECT_EQ(cell.bg, 0);
        EXPECT_FALSE(cell.bold);
    }
    for (int pc = 0; pc < 8; ++pc) {
        const Seen& cell = rows[2][static_cast<size_t>(pc)];
        EXPECT_EQ(cell.fg, 15) << pc;
        EXPECT_EQ(cell.bg, TerminalColour(pc)) << pc;
    }
    EXPECT_EQ(rows[2][8].ch, U'Z');
    EXPECT_TRUE(rows[2][8].blink);
    EXPECT_EQ(rows[2][8].fg, 11);
    EXPECT_EQ(rows[2][9].ch, U' ');
    EXPECT_EQ(rows[2][9].bg, 7);

    // The pointer over the blue X on black: brown on light grey.
    Tmux("send-keys P");
    ASSERT_TRUE(WaitUntil([&] { return Cells()[1][1].bg == 7; }));
    EXPECT_EQ(Cells()[1][1].fg, 3);
    EXPECT_EQ(Cells()[1][1].ch, U'X');
    QuitAndCheckRestored();
}

// The terminal's locale gives the character set only: numbers and system
// messages keep the C locale (a decimal comma would turn "Version 1.06"
// into "1,06", and a translated message would arrive as UTF-8 bytes).
TEST_F(TerminalInTmux, TakesOnlyTheCharacterSetFromTheLocale) {
    StartProbe("xterm-256color", "C.UTF-8");
    EXPECT_NE(Log().find(" numeric=C messages=C ctype=C.UTF-8"), std::string::npos) << Log();
    QuitAndCheckRestored();
}

TEST_F(TerminalInTmux, EightColourTerminalShowsBrightAsBold) {
    StartProbe("xterm", "C.UTF-8");
    const auto rows = Cells();
    for (int pc = 1; pc < 16; ++pc) {
        SCOPED_TRACE(::testing::Message() << "foreground " << pc);
        const Seen& cell = rows[1][static_cast<size_t>(pc)];
        EXPECT_EQ(cell.ch, U'X');
        EXPECT_EQ(cell.fg, TerminalColour(pc & 7));
        EXPECT_EQ(cell.bg, 0);
        EXPECT_EQ(cell.bold, pc >= 8);
    }
    EXPECT_TRUE(rows[2][8].blink);
    EXPECT_TRUE(rows[2][8].bold);
    EXPECT_EQ(rows[2][8].fg, 3);
    QuitAndCheckRestored();
}

TEST_F(TerminalInTmux, FallsBackToLineDrawingWithoutUtf8) {
    StartProbe("screen", "C");
    const auto rows = Cells();
    // Frames, shade and block in the terminal's line-drawing set; the letter
    // and the smiley as ASCII.
    EXPECT_EQ(RowChars(rows[0], 10), U"lqkxmjea0o");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rows[0][static_cast<size_t>(i)].acs, i != 6 && i != 9) << i;
    EXPECT_EQ(rows[1][9].fg, 4);  // light blue on eight colours: bold blue
    EXPECT_TRUE(rows[1][9].bold);
    QuitAndCheckRestored();
}

// xterm has no block in its line-drawing set (ncurses would write '#'):
// the block is a blank in reverse video, its light grey as background.
TEST_F(TerminalInTmux, BlockWithoutAGlyphIsABlankInItsColour) {
    StartProbe("xterm", "C");
    const auto rows = Cells();
    EXPECT_EQ(RowChars(rows[0], 10), U"lqkxmjea o");
    const Seen& block = rows[0][8];
    EXPECT_TRUE(block.reverse);
    EXPECT_EQ(block.fg, 7);
    EXPECT_FALSE(rows[0][7].reverse) << "the shade keeps its glyph";
    QuitAndCheckRestored();
}

TEST_F(TerminalInTmux, SmallTerminalShowsNoticeUntilLargeEnough) {
    StartProbe("tmux-256color", "C.UTF-8");
    Tmux("resize-window -x 60 -y 20");
    const auto text = [&] { return Tmux("capture-pane -p"); };
    ASSERT_TRUE(WaitUntil([&] { return text().find("at least 80 x 25") != std::string::npos; })) << text();
    EXPECT_NE(text().find("It is now 60 x 20."), std::string::npos) << text();
    Tmux("resize-window -x 100 -y 30");
    ASSERT_TRUE(WaitUntil([&] { return RowChars(Cells()[0], 10) == U"╔═╗║╚╝é░█☺"; })) << text();
    EXPECT_EQ(text().find("at least"), std::string::npos);
    QuitAndCheckRestored();
}

class TerminalKeysInTmux : public TerminalInTmux, public ::testing::WithParamInterface<const char*> {};

TEST_P(TerminalKeysInTmux, KeysArriveAsPcCodes) {
    StartProbe(GetParam(), "C.UTF-8");
    Tmux("send-keys Up Down Left Right Home End PPage NPage IC DC F1 F2 F10 BTab Enter BSpace Tab a");
    Tmux("send-keys -l " + Quote("é"));
    const std::vector<std::string> expected = {
        "key 0", "key 72", "key 0", "key 80", "key 0", "key 75", "key 0", "key 77", "key 0", "key 71",
        "key 0", "key 79", "key 0", "key 73", "key 0", "key 81", "key 0", "key 82", "key 0", "key 83",
        "key 0", "key 59", "key 0", "key 60", "key 0", "key 68", "key 0", "key 15", "key 13", "key 8",
        "key 9", "key 97", "key 130",
    };
    EXPECT_EQ(WaitEvents(expected.size()), expected);
    // Escape on its own, not taken for the start of a longer key.
    Tmux("send-keys Escape");
    const auto events = WaitEvents(expected.size() + 1);
    EXPECT_EQ(events.back(), "key 27");
    // Alt+letter, a key the PC has no code for and an unknown sequence
    // leave nothing, not even an Esc: the next key is the next event.
    Tmux("send-keys M-h C-Up F12");
    Tmux("send-keys -l " + Quote("\033[99~"));
    Tmux("send-keys b");
    WaitUntil([&] { return Events().size() >= expected.size() + 2; });
    const auto after = Events();
    ASSERT_EQ(after.size(), expected.size() + 2);
    EXPECT_EQ(after.back(), "key 98");
    QuitAndCheckRestored();
}

INSTANTIATE_TEST_SUITE_P(Terminals, TerminalKeysInTmux,
                         ::testing::Values("screen", "tmux-256color", "xterm-256color", "linux", "vt100"),
                         [](const auto& suite) {
                             std::string name = suite.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST_F(TerminalInTmux, MouseButtonsAreHeldUntilReleased) {
    // Left press, drag, release; right press, drag, release; middle press
    // and release; in both report formats: X10 bytes for TERM=screen, SGR
    // for xterm. The three buttons are held alike until their release. The
    // states are compared with repeats collapsed: how many reads find
    // nothing changed depends on when the reports arrive.
    const struct {
        const char* term;
        std::vector<std::string> reports;
    } cases[] = {
        {"screen",
         {"\033[M %#", "\033[M@'#", "\033[M#'#", "\033[M\"*&", "\033[MB,&", "\033[M#,&", "\033[M!#$", "\033[M##$"}},
        {"xterm-256color",
         {"\033[<0;5;3M", "\033[<32;7;3M", "\033[<0;7;3m", "\033[<2;10;6M", "\033[<34;12;6M", "\033[<2;12;6m",
          "\033[<1;3;4M", "\033[<1;3;4m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        TearDown();
        SetUp();
        StartProbe(c.term, "C.UTF-8");
        EXPECT_NE(Log().find("mouse=1"), std::string::npos);
        for (const std::string& report : c.reports) Tmux("send-keys -l " + Quote(report));
        const std::vector<std::string> expected = {"mouse 4 2 1", "mouse 6 2 1", "mouse 6 2 0", "mouse 9 5 2",
                                                   "mouse 11 5 2", "mouse 11 5 0", "mouse 2 3 4", "mouse 2 3 0"};
        const auto states = [&] {
            std::vector<std::string> events = Events();
            events.erase(std::unique(events.begin(), events.end()), events.end());
            return events;
        };
        WaitUntil([&] { return states().size() >= expected.size(); });
        EXPECT_EQ(states(), expected);
        QuitAndCheckRestored();
    }
}

// The wheel and its tilt (SGR buttons 64 to 67, X10 the same plus 32) are
// no buttons: they leave no event, a held button stays held through them,
// and the next right press is a right press. The report that ends each
// case is a key, so the test knows that all before it has been read.
TEST_F(TerminalInTmux, WheelAndTiltAreNoButtons) {
    const struct {
        const char* term;
        std::vector<std::string> reports;
    } cases[] = {
        {"screen",
         {"\033[Mb,&", "\033[Mc-&", "\033[M`-&", "\033[Ma-&", "\033[M\"4'", "\033[MB6'", "\033[M#6'",
          "\033[M %%", "\033[Mb%%", "\033[M@&%", "\033[M#&%", "x"}},
        {"xterm-256color",
         {"\033[<66;12;6M", "\033[<67;13;6M", "\033[<64;13;6M", "\033[<65;13;6M", "\033[<2;20;7M",
          "\033[<34;22;7M", "\033[<2;22;7m", "\033[<0;5;5M", "\033[<66;5;5M", "\033[<32;6;5M", "\033[<0;6;5m",
          "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        TearDown();
        SetUp();
        StartProbe(c.term, "C.UTF-8");
        for (const std::string& report : c.reports) Tmux("send-keys -l " + Quote(report));
        const std::vector<std::string> expected = {"mouse 19 6 2", "mouse 21 6 2", "mouse 21 6 0", "mouse 4 4 1",
                                                   "mouse 5 4 1",  "mouse 5 4 0",  "key 120"};
        WaitUntil([&] { return !Events().empty() && Events().back() == "key 120"; });
        EXPECT_EQ(Events(), expected);
        QuitAndCheckRestored();
    }
}

TEST_F(TerminalInTmux, TerminalWithoutMouseWorksByKeyboard) {
    StartProbe("vt100", "C.UTF-8");
    EXPECT_NE(Log().find("mouse=0"), std::string::npos) << Log();
    Tmux("send-keys Up a");
    EXPECT_EQ(WaitEvents(3), (std::vector<std::string>{"key 0", "key 72", "key 97"}));
    QuitAndCheckRestored();
}

}  // namespace
}  // namespace quentar
