// The terminal renderer: copies the emulated cell screen to the terminal
// through ncurses and turns the terminal's keys and mouse reports into PC
// key codes and driver states. The only file of the program that includes
// ncurses.
//
// Drawing: whole rows of 80 cells go to ncurses, which works out what changed.
// The last cells are kept, so a resize repaints without asking the console.
// Input: poll() on the terminal and on a wake-up pipe (SIGWINCH); the bytes
// are read here and decoded by TerminalInput, not by ncurses, which cannot
// tell a tilt of the wheel from a right press nor drop a key it does not
// know whole.
// Giving the terminal back: the destructor ends ncurses; for signals, which
// cannot call ncurses safely, a prepared byte string (attributes off, mouse
// off, cursor on, cursor to the last row, leave the alternate screen) is
// written raw and the saved terminal modes are put back before the signal
// (any whose default action ends the process) takes its course.
#include "tui/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "base/cp437.h"
#include "tui/terminal_input.h"
#include "tui/terminal_map.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>

namespace quentar {
namespace {

// The smallest terminal the console works in: the 25-row mode.
constexpr int MinimumRows = 25;

// Mouse reporting: presses and releases, button-event tracking (motion with
// a button held), in the SGR report format where the terminal knows it (one
// that does not ignores the request and reports in the X10 format; both are
// read).
constexpr const char* MouseReportingOn = "\033[?1000h\033[?1002h\033[?1006h";
constexpr const char* MouseReportingOff = "\033[?1006l\033[?1003l\033[?1002l\033[?1000l";

// ---- state that the signal handlers read ---------------------------------

struct RestoreBytes {
    char bytes[1024];
    size_t length;
};
RestoreBytes restoreBytes[2];
std::atomic<int> restoreSlot{-1};  // which of the two is current; -1 none
struct termios shellModes;
bool haveShellModes = false;

int wakePipe[2] = {-1, -1};
volatile sig_atomic_t resizePending = 0;
volatile sig_atomic_t continuePending = 0;

// Every signal whose default action ends the process gives the terminal
// back first and then ends it as that signal would have: the ones sent to
// it (a signal ignored from the start, as nohup leaves SIGHUP, stays
// ignored), with the real-time ones, and the faults. SIGPIPE and SIGXFSZ
// are not among them: the program ignores those, to hear of the failed
// write instead.
constexpr int EndingSignals[] = {
    SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
    SIGXCPU, SIGSYS,  SIGTRAP, SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int FatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction previousAction[NSIG];
bool installed[NSIG];

// The write loop of the signal handlers, apart from the platform's WriteAll
// because a handler may call async-signal-safe functions alone.
void WriteRaw(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

// Async-signal-safe: raw bytes and tcsetattr only.
void RestoreFromSignal() {
    const int slot = restoreSlot.exchange(-1);
    if (slot < 0) return;
    WriteRaw(STDOUT_FILENO, restoreBytes[slot].bytes, restoreBytes[slot].length);
    if (haveShellModes) tcsetattr(STDIN_FILENO, TCSANOW, &shellModes);
}

void Wake() {
    if (wakePipe[1] >= 0) {
        const int saved = errno;
        const char byte = 'w';
        [[maybe_unused]] const ssize_t n = write(wakePipe[1], &byte, 1);
        errno = saved;
    }
}

void OnWindowChange(int) {
    resizePending = 1;
    Wake();
}

// Whether mouse reporting is on: written raw, so ncurses does not know
// to turn it off when the program is stopped.
volatile sig_atomic_t mouseReportingOn = 0;
// ncurses' own handler for Ctrl-Z, which gives the terminal back and takes
// it again on resumption; the program's handler runs it once the mouse
// reporting is off, so that clicks in the shell leave no reports behind.
struct sigaction ncursesStop;

void OnStop(int sig) {
    const int saved = errno;
    if (mouseReportingOn) WriteRaw(STDOUT_FILENO, MouseReportingOff, std::strlen(MouseReportingOff));
    errno = saved;
    ncursesStop.sa_handler(sig);
}

void OnContinue(int) {
    continuePending = 1;
    Wake();
}

void OnEndingSignal(int sig, siginfo_t* info, void*) {
    RestoreFromSignal();
    sigaction(sig, &previousAction[sig], nullptr);
    installed[sig] = false;
    // A real fault returns to the faulting instruction, which faults again
    // under the previous action (a sanitizer's report, or the core dump);
    // everything else is sent again and is acted on once this returns
    // (SIGTRAP and SIGSYS too: after a breakpoint or a trapped system call
    // the program would go on, not trap again).
    const bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
    if (fault && info != nullptr && info->si_code > 0) return;
    raise(sig);
}

void InstallHandler(int sig, bool keepIgnored) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0) return;
    if (keepIgnored && current.sa_handler == SIG_IGN) return;  // nohup and friends
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnEndingSignal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, &previousAction[sig]) == 0) installed[sig] = true;
}

void InstallSimple(int sig, void (*handler)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, &previousAction[sig]) == 0) installed[sig] = true;
}

void UninstallHandlers() {
    for (int sig = 1; sig < NSIG; ++sig)
        if (installed[sig]) {
            sigaction(sig, &previousAction[sig], nullptr);
            installed[sig] = false;
        }
}

// Ctrl-S, Ctrl-Q, Ctrl-O and Ctrl-V reach the program as keys: with flow
// control on, Ctrl-S would stop the program's output until Ctrl-Q (the
// console looks hung, blocked in a write), and the line discipline's
// literal-next and discard characters would swallow keys. Ctrl-C, Ctrl-Z
// and Ctrl-\ stay signals. ncurses is told that these are the program's
// modes, so that it puts them back after a stop; the shell's modes, kept
// before ncurses started, come back at the end.
void EveryKeyAKey() {
    struct termios modes;
    if (tcgetattr(STDIN_FILENO, &modes) != 0) return;
    modes.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    modes.c_lflag &= ~static_cast<tcflag_t>(IEXTEN);
    for (const int special : {VSTOP, VSTART, VDISCARD, VLNEXT}) modes.c_cc[special] = _POSIX_VDISABLE;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &modes) == 0) def_prog_mode();
}

const char* Capability(const char* name) {
    char* value = tigetstr(const_cast<char*>(name));
    return value == nullptr || value == reinterpret_cast<char*>(-1) ? nullptr : value;
}

uint64_t SteadyMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A byte of a single-byte locale's character set as Unicode, 0 for none.
char32_t LocaleByte(unsigned char byte) {
    const wint_t ch = btowc(byte);
    return ch == WEOF ? 0 : static_cast<char32_t>(ch);
}

class TerminalBackend final : public ConsoleBackend {
public:
    bool Open(std::string& error);
    bool OutOfMemory() const { return outOfMemory_; }
    ~TerminalBackend() override;

    void Present(const uint8_t* cells, int rows, int curCol, int curRow, bool cursorVisible,
                 int pointerCol, int pointerRow) override;
    bool WaitInput(int timeoutMs, InputEvent& ev) override;
    void Sleep(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    uint64_t NowMs() override { return SteadyMs(); }
    int TerminalRows() override { return LINES; }
    int TerminalCols() override { return COLS; }
    bool HasMouse() override { return mouse_; }
    bool TakesStandardOutput() override { return true; }

private:
    struct Glyph {
        wchar_t ch = L' ';
        attr_t extra = 0;  // the alternate character set, for line drawing
        // A block the terminal cannot draw: a blank in reverse video, the
        // block's colour as background, so that faces and shadows stay
        // solid instead of showing a stand-in character.
        bool reverseBlank = false;
    };

    void ChooseGlyphs();
    void PrepareRestoreBytes();
    void DescribedKeys();
    void MouseReporting(bool on);
    void ArmTracking();
    void HandleSignals();
    void Repaint();
    void DrawNotice();
    void StyleCell(uint8_t ch, uint8_t attribute, cchar_t& out);
    short PairFor(int fg, int bg);
    void ReadInput();
    [[noreturn]] void TerminalGone();

    SCREEN* screen_ = nullptr;
    bool outOfMemory_ = false;
    bool utf8_ = false;
    ColourDepth depth_ = ColourDepth::None;
    Glyph glyphs_[256];
    short pairs_[16][8] = {};
    int nextPair_ = 1;
    bool mouse_ = false;
    bool trackingPending_ = false;
    std::unique_ptr<TerminalInput> input_;

    // What the console last presented.
    std::vector<uint8_t> cells_;
    int rows_ = 0;
    int curCol_ = 0, curRow_ = 0;
    bool cursorVisible_ = false;
    int pointerCol_ = 0, pointerRow_ = 0;
    bool wipe_ = true;  // clear the whole terminal before the next drawing
};

bool TerminalBackend::Open(std::string& error) {
    const bool inTerminal = isatty(STDIN_FILENO), outTerminal = isatty(STDOUT_FILENO);
    if (!inTerminal || !outTerminal) {
        error = !inTerminal && !outTerminal ? "standard input and output are not a terminal"
                : inTerminal                ? "standard output is not a terminal"
                                            : "standard input is not a terminal";
        return false;
    }
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') {
        error = "TERM is not set";
        return false;
    }
    // Only the character set comes from the environment: it decides UTF-8
    // or line drawing. Numbers ("Version 1.06") and the system's messages
    // in the error box stay in the C locale, as in batch mode: the screen
    // is English, and a translated message would come as UTF-8 bytes into
    // code-page-437 cells.
    std::setlocale(LC_CTYPE, "");
    utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    haveShellModes = tcgetattr(STDIN_FILENO, &shellModes) == 0;

    if (pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    // Before ncurses starts, so that it leaves these signals to us (its own
    // handlers for SIGINT and SIGTERM would exit from inside the handler).
    InstallSimple(SIGWINCH, OnWindowChange);
    InstallSimple(SIGCONT, OnContinue);
    for (int sig : EndingSignals) InstallHandler(sig, true);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) InstallHandler(sig, true);
    for (int sig : FatalSignals) InstallHandler(sig, false);

    errno = 0;
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) {
        // The description of a known terminal that did not fit in memory
        // leaves ENOMEM; an unknown one, the failed look-up's own errno.
        outOfMemory_ = errno == ENOMEM;
        error = outOfMemory_ ? "out of memory" : std::string("unknown terminal type \"") + term + "\"";
        return false;  // the destructor undoes the rest
    }
    set_term(screen_);
    struct sigaction stop;
    if (sigaction(SIGTSTP, nullptr, &stop) == 0 && (stop.sa_flags & SA_SIGINFO) == 0 &&
        stop.sa_handler != SIG_DFL && stop.sa_handler != SIG_IGN) {
        ncursesStop = stop;
        InstallSimple(SIGTSTP, OnStop);
    }
    // The screen is drawn by moving the cursor; a terminal that cannot
    // (TERM=dumb, a printing terminal) would only scroll garbage.
    if (Capability("cup") == nullptr) {
        error = std::string("the terminal type \"") + term + "\" cannot move the cursor";
        return false;
    }
    cbreak();  // Ctrl-C stays a signal
    noecho();
    nonl();    // Enter reads as 13
    intrflush(stdscr, FALSE);
    EveryKeyAKey();
    // The keypad in the mode its description gives sequences for. No meta
    // mode: with it a terminal sends Alt+letter as an accented letter.
    keypad(stdscr, TRUE);
    typeahead(-1);  // ncurses never looks at the input: it is read here
    input_ = std::make_unique<TerminalInput>(utf8_, utf8_ ? nullptr : LocaleByte);
    DescribedKeys();

    if (has_colors() && start_color() == OK) {
        if (COLORS >= 16 && COLOR_PAIRS >= 121)
            depth_ = ColourDepth::Sixteen;
        else if (COLORS >= 8)
            depth_ = ColourDepth::Eight;
    }
    MouseReporting(true);
    ChooseGlyphs();
    PrepareRestoreBytes();
    return true;
}

TerminalBackend::~TerminalBackend() {
    if (screen_ != nullptr) {
        MouseReporting(false);
        curs_set(1);
        endwin();
        restoreSlot.store(-1);
        UninstallHandlers();
        delscreen(screen_);
    } else {
        UninstallHandlers();
    }
    for (int& fd : wakePipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// The sequences that the terminal's description gives for the extended
// keys, recognised beside the common ones.
void TerminalBackend::DescribedKeys() {
    static const struct {
        const char* capability;
        int scanCode;
    } keys[] = {
        {"kcuu1", 0x48}, {"kcud1", 0x50}, {"kcub1", 0x4B}, {"kcuf1", 0x4D}, {"khome", 0x47},
        {"kend", 0x4F},  {"kpp", 0x49},   {"knp", 0x51},   {"kich1", 0x52}, {"kdch1", 0x53},
        {"kcbt", 0x0F},  {"kf1", 0x3B},   {"kf2", 0x3C},   {"kf3", 0x3D},   {"kf4", 0x3E},
        {"kf5", 0x3F},   {"kf6", 0x40},   {"kf7", 0x41},   {"kf8", 0x42},   {"kf9", 0x43},
        {"kf10", 0x44},
    };
    for (const auto& key : keys)
        if (const char* sequence = Capability(key.capability)) input_->AddKeySequence(sequence, key.scanCode);
}

void TerminalBackend::MouseReporting(bool on) {
    if (on) {
        // A terminal that reports the mouse in the xterm way says so in its
        // description (kmous), or is an xterm. The Linux console's reports
        // come only from a mouse daemon through its own library, which is
        // not used: there the console is worked by keyboard.
        const char* kmous = Capability("kmous");
        const char* term = std::getenv("TERM");
        const bool linuxConsole = term != nullptr && std::strncmp(term, "linux", 5) == 0;
        mouse_ = !linuxConsole && ((kmous != nullptr && std::strncmp(kmous, "\033[", 2) == 0) ||
                                   (term != nullptr && std::strstr(term, "xterm") != nullptr));
        trackingPending_ = mouse_;
    } else if (mouse_) {
        mouseReportingOn = 0;
        WriteRaw(STDOUT_FILENO, MouseReportingOff, std::strlen(MouseReportingOff));
    }
}

void TerminalBackend::ChooseGlyphs() {
    for (int code = 0; code < 256; ++code) {
        Glyph& glyph = glyphs_[code];
        const auto c = static_cast<uint8_t>(code);
        const wchar_t unicode = static_cast<wchar_t>(Cp437ToUnicode(c));
        if (code >= 0x20 && code < 0x7F) {
            glyph.ch = static_cast<wchar_t>(code);
            continue;
        }
        if (utf8_ && wcwidth(unicode) == 1) {
            glyph.ch = unicode;
            continue;
        }
        if (!utf8_) {
            if (const char acs = Cp437ToAcs(c)) {
                // acs_map holds the terminal's own character for each line
                // drawing code, or an ASCII stand-in when it has none.
                const chtype drawn = NCURSES_ACS(static_cast<unsigned char>(acs));
                if ((drawn & A_CHARTEXT) != 0) {
                    glyph.ch = static_cast<wchar_t>(drawn & A_CHARTEXT);
                    glyph.extra = static_cast<attr_t>(drawn & A_ATTRIBUTES);
                    continue;
                }
            }
            // A character that this locale's character set does have.
            char bytes[MB_LEN_MAX];
            std::mbstate_t state{};
            if (std::wcrtomb(bytes, unicode, &state) != static_cast<size_t>(-1) && wcwidth(unicode) == 1) {
                glyph.ch = unicode;
                continue;
            }
        }
        glyph.ch = static_cast<wchar_t>(Cp437ToAscii(c));
    }
    // The blocks (full and half) share the line-drawing code of the solid
    // block. ncurses hands that code out whatever the terminal has and
    // writes '#' where it has none; the terminal's own table (acsc, pairs of
    // codes) tells whether it really draws one.
    constexpr char SolidBlock = '0';
    bool drawsBlock = false;
    const char* acsc = Capability("acsc");
    for (size_t i = 0; acsc != nullptr && acsc[i] != '\0' && acsc[i + 1] != '\0'; i += 2)
        if (acsc[i] == SolidBlock) drawsBlock = true;
    for (int code = 0xDB; code <= 0xDF; ++code) {
        Glyph& glyph = glyphs_[code];
        const bool lineDrawing = (glyph.extra & A_ALTCHARSET) != 0;
        const bool asItself = glyph.ch == static_cast<wchar_t>(Cp437ToUnicode(static_cast<uint8_t>(code)));
        glyph.reverseBlank = lineDrawing ? !drawsBlock : !asItself;
    }
}

void TerminalBackend::PrepareRestoreBytes() {
    std::string bytes;
    auto add = [&bytes](const char* s) {
        if (s != nullptr) bytes += s;
    };
    add(Capability("sgr0"));
    add(Capability("op"));
    if (mouse_) add(MouseReportingOff);
    add(Capability("rmkx"));
    add(Capability("cnorm"));
    if (const char* cup = Capability("cup")) add(tiparm(cup, LINES > 0 ? LINES - 1 : 0, 0));
    add(Capability("rmcup"));
    // Built in the slot not in use, then published in one step, so a signal
    // never sees half of it.
    const int slot = restoreSlot.load() == 0 ? 1 : 0;
    RestoreBytes& target = restoreBytes[slot];
    target.length = std::min(bytes.size(), sizeof target.bytes);
    std::memcpy(target.bytes, bytes.data(), target.length);
    restoreSlot.store(slot);
}

// Colour pairs are made as combinations first appear: at most 16 x 8 of
// them, and on an eight-colour terminal (63 pairs) the invisible ones are
// folded away, so the pairs do not run out in practice. If they do, the cell
// takes the terminal's default colours.
short TerminalBackend::PairFor(int fg, int bg) {
    short& pair = pairs_[fg & 15][bg & 7];
    if (pair == 0 && nextPair_ < COLOR_PAIRS && nextPair_ <= SHRT_MAX) {
        if (init_pair(static_cast<short>(nextPair_), static_cast<short>(fg), static_cast<short>(bg)) == OK)
            pair = static_cast<short>(nextPair_++);
    }
    return pair;
}

void TerminalBackend::StyleCell(uint8_t ch, uint8_t attribute, cchar_t& out) {
    CellStyle style = StyleForAttribute(attribute, depth_);
    const bool reverseBlank = glyphs_[ch].reverseBlank && !style.blank;
    if (reverseBlank) style.reverse = !style.reverse;
    const Glyph& glyph = style.blank || reverseBlank ? glyphs_[static_cast<uint8_t>(' ')] : glyphs_[ch];
    attr_t attrs = glyph.extra;
    if (style.bold) attrs |= A_BOLD;
    if (style.blink) attrs |= A_BLINK;
    if (style.reverse) attrs |= A_REVERSE;
    short pair = 0;
    if (depth_ != ColourDepth::None) pair = PairFor(style.fg, style.bg);
    const wchar_t text[2] = {glyph.ch, L'\0'};
    setcchar(&out, text, attrs, pair, nullptr);
}

void TerminalBackend::Present(const uint8_t* cells, int rows, int curCol, int curRow, bool cursorVisible,
                              int pointerCol, int pointerRow) {
    if (rows != rows_) wipe_ = true;
    cells_.assign(cells, cells + static_cast<size_t>(rows) * ScreenCols * 2);
    rows_ = rows;
    curCol_ = curCol, curRow_ = curRow;
    cursorVisible_ = cursorVisible;
    pointerCol_ = pointerCol, pointerRow_ = pointerRow;
    HandleSignals();
    Repaint();
}

void TerminalBackend::Repaint() {
    if (rows_ == 0) return;
    if (COLS < ScreenCols || LINES < MinimumRows) {
        DrawNotice();
        return;
    }
    if (wipe_) {
        erase();
        wipe_ = false;
    }
    // A terminal shorter than the mode (until the console goes to 25 rows)
    // shows the screen's top rows.
    const int shown = std::min(rows_, LINES);
    cchar_t line[ScreenCols];
    for (int row = 0; row < shown; ++row) {
        const uint8_t* cell = &cells_[static_cast<size_t>(row) * ScreenCols * 2];
        for (int col = 0; col < ScreenCols; ++col, cell += 2) {
            uint8_t attribute = cell[1];
            if (col + 1 == pointerCol_ && row + 1 == pointerRow_) attribute = PointerAttribute(attribute);
            StyleCell(cell[0], attribute, line[col]);
        }
        mvadd_wchnstr(row, 0, line, ScreenCols);
    }
    const bool cursorOnScreen = curCol_ >= 1 && curCol_ <= ScreenCols && curRow_ >= 1 && curRow_ <= shown;
    if (cursorVisible_ && cursorOnScreen) {
        move(curRow_ - 1, curCol_ - 1);
        curs_set(1);
    } else {
        curs_set(0);
    }
    refresh();
    ArmTracking();
}

// Mouse reporting is written directly, once ncurses' own output (the
// terminal's initialisation) has gone out, so that it comes after it.
void TerminalBackend::ArmTracking() {
    if (!trackingPending_) return;
    trackingPending_ = false;
    WriteRaw(STDOUT_FILENO, MouseReportingOn, std::strlen(MouseReportingOn));
    mouseReportingOn = 1;
}

void TerminalBackend::DrawNotice() {
    wipe_ = true;  // the screen comes back on a clean terminal
    erase();
    attrset(A_NORMAL);
    char need[64], have[64];
    std::snprintf(need, sizeof need, "Please make the terminal at least %d x %d.", ScreenCols, MinimumRows);
    std::snprintf(have, sizeof have, "It is now %d x %d.", COLS, LINES);
    const char* lines[3] = {need, have, "Ctrl-C ends the program."};
    const int top = LINES / 2 - 1 < 0 ? 0 : LINES / 2 - 1;
    for (int i = 0; i < 3 && top + i < LINES; ++i) {
        const int length = static_cast<int>(std::strlen(lines[i]));
        const int left = length >= COLS ? 0 : (COLS - length) / 2;
        mvaddnstr(top + i, left, lines[i], COLS);
    }
    curs_set(0);
    refresh();
    ArmTracking();
}

// Resizes and resumptions noted by the signal handlers.
void TerminalBackend::HandleSignals() {
    if (wakePipe[0] >= 0) {
        char drain[64];
        while (read(wakePipe[0], drain, sizeof drain) > 0) {
        }
    }
    if (continuePending) {
        // Back from a stop: ncurses has restored its own modes, not ours.
        continuePending = 0;
        trackingPending_ = mouse_;
        wipe_ = true;
        clearok(curscr, TRUE);
        Repaint();
    }
    if (resizePending) {
        resizePending = 0;
        struct winsize size;
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
            resize_term(size.ws_row, size.ws_col);
        PrepareRestoreBytes();
        wipe_ = true;
        clearok(curscr, TRUE);
        Repaint();
    }
}

void TerminalBackend::ReadInput() {
    char bytes[512];
    const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    if (n > 0)
        input_->Feed(bytes, static_cast<size_t>(n), SteadyMs());
    else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
        TerminalGone();  // end of file, or the line hung up
}

void TerminalBackend::TerminalGone() {
    // Like a hangup: end at once, saving nothing.
    raise(SIGHUP);
    RestoreFromSignal();
    _exit(128 + SIGHUP);
}

bool TerminalBackend::WaitInput(int timeoutMs, InputEvent& ev) {
    HandleSignals();
    const uint64_t deadline = SteadyMs() + static_cast<uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
    bool last = false;
    for (;;) {
        const uint64_t now = SteadyMs();
        const uint64_t escape = input_->Deadline();
        if (escape != 0 && now >= escape) input_->Expire(now);
        if (input_->TakeInterrupt()) raise(SIGINT);  // Ctrl-C that the terminal did not turn into a signal
        if (input_->Next(ev)) return true;
        if (last) return false;
        // Wake for the escape delay too: a lone ESC is Esc once it has passed.
        const uint64_t waiting = input_->Deadline();
        const uint64_t until = waiting != 0 && waiting < deadline ? waiting : deadline;
        const int wait = until > now ? static_cast<int>(until - now) : 0;
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        const int ready = poll(fds, 2, wait);
        if (ready < 0 && errno != EINTR) return false;
        HandleSignals();
        const bool readable = ready > 0 && (fds[0].revents & POLLIN) != 0;
        if (readable)
            ReadInput();
        else if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)))
            TerminalGone();
        last = !readable && SteadyMs() >= deadline;
    }
}

}  // namespace

std::unique_ptr<ConsoleBackend> MakeTerminalBackend(std::string& error, bool& outOfMemory) {
    outOfMemory = false;
    auto backend = std::make_unique<TerminalBackend>();
    if (!backend->Open(error)) {
        outOfMemory = backend->OutOfMemory();
        return nullptr;
    }
    return backend;
}

}  // namespace quentar
