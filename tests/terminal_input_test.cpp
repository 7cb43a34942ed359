// What the renderer makes of the bytes a terminal sends: keys as PC codes,
// whatever the terminal description says, unknown sequences and Alt+key
// dropped whole, the mouse reports of both formats with only the three
// buttons counting.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tui/terminal_input.h"

namespace quentar {
namespace {

// The events of `bytes` fed at once and then left for the escape delay, as
// "k<code>" for a key (with "'<text>'" when it carries the typed bytes) and
// "m<col>,<row>:<buttons>" for the mouse.
std::string Decode(TerminalInput& input, const std::string& bytes, bool settle = true) {
    input.Feed(bytes.data(), bytes.size(), 1000);
    if (settle) input.Expire(1000 + TerminalInput::EscapeDelayMs);
    std::string out;
    InputEvent ev;
    while (input.Next(ev)) {
        if (!out.empty()) out += ' ';
        char line[64];
        if (ev.kind == InputEvent::Key)
            std::snprintf(line, sizeof line, "k%d", ev.key);
        else
            std::snprintf(line, sizeof line, "m%d,%d:%d", ev.px, ev.py, ev.buttons);
        out += line;
        if (!ev.text.empty()) out.append("'").append(ev.text).append("'");
    }
    return out;
}

std::string Decode(const std::string& bytes) {
    TerminalInput input(true);
    return Decode(input, bytes);
}

TEST(TerminalInput, CommonSequencesAreTheExtendedKeys) {
    const struct {
        std::string bytes;
        const char* events;
    } cases[] = {
        // CSI and SS3 (application cursor mode) arrows, Home and End.
        {"\033[A\033[B\033[D\033[C", "k0 k72 k0 k80 k0 k75 k0 k77"},
        {"\033OA\033OB\033OD\033OC", "k0 k72 k0 k80 k0 k75 k0 k77"},
        {"\033[H\033[F\033OH\033OF", "k0 k71 k0 k79 k0 k71 k0 k79"},
        // The editing keys in their VT220 and rxvt forms.
        {"\033[1~\033[4~\033[7~\033[8~", "k0 k71 k0 k79 k0 k71 k0 k79"},
        {"\033[5~\033[6~\033[2~\033[3~", "k0 k73 k0 k81 k0 k82 k0 k83"},
        // F1-F4 (SS3, VT220 and the Linux console), F5 and F10.
        {"\033OP\033OS\033[11~\033[14~", "k0 k59 k0 k62 k0 k59 k0 k62"},
        {"\033[[A\033[[E\033[15~\033[21~", "k0 k59 k0 k63 k0 k63 k0 k68"},
        {"\033[Z", "k0 k15"},
        // Shift keeps the key, as the PC's grey keys do.
        {"\033[1;2A\033[6;2~", "k0 k72 k0 k81"},
        // Ctrl and Alt make codes that select nothing; F11, F12 and keys
        // that no PC key matches are dropped whole, and so are private
        // reports (focus) and a sequence broken off by another key.
        {"\033[1;5A\033[5;3~\033[23~\033[24~\033[99~\033[I\033[?1;2cx", "k120'x'"},
        {"\033[5\033[6~", "k0 k81"},
        // The application keypad's Enter and digits.
        {"\033OM\033Op\033Oy", "k13 k48'0' k57'9'"},
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(c.bytes), c.events) << testing::PrintToString(c.bytes);
}

// ESC alone is Esc once the delay has passed; ESC with a key inside it is
// that key with Alt, which selects nothing on the PC: dropped, the key too.
TEST(TerminalInput, EscapeAloneIsEscAndAltWithAKeyIsNothing) {
    const struct {
        const char* bytes;
        const char* events;
    } cases[] = {
        {"\033", "k27"},
        {"\033\033", "k27 k27"},
        {"\033h", ""},
        {"\033H", ""},
        {"\033\r", ""},
        {"\033\303\251x", "k120'x'"},  // Alt with e acute: the whole character goes
        {"\033\303a", "k97'a'"},         // with half a character: the key after it stays
        // Alt with an arrow or function key as some terminals send it:
        // ESC before the key's own sequence. Nothing, the key included.
        {"\033\033[B", ""},
        {"\033\033OA\033\033[6~\033\033[1;5Cq", "k113'q'"},
        {"\033\033OPq", "k113'q'"},
        {"\033\033q", "k27"},           // Esc, then Alt+q
        {"\033\033\033[B", "k27"},      // Esc, then Alt+Down
        {"\033\033[", ""},             // unfinished when the delay ran out: dropped
        {"\033[", ""},                   // Alt+[ : nothing
        {"\033[1;", ""},                 // unfinished when the delay ran out: dropped
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(c.bytes), c.events) << testing::PrintToString(std::string(c.bytes));
}

// A control sequence of any length and every control string are read whole
// and select nothing, whatever they hold; what follows them is read on.
TEST(TerminalInput, ControlSequencesAndStringsOfAnyLengthAreNoKeys) {
    const std::string digits40(40, '1'), digits5000(5000, '9');
    const struct {
        std::string bytes;
        const char* events;
    } cases[] = {
        {"\033[" + digits40 + "hz", "k122'z'"},
        {"\033[" + digits40 + "~\033[B", "k0 k80"},
        {"\033[" + digits5000 + ";" + digits5000 + " qz", "k122'z'"},
        {"\033[?" + digits40 + "$y", ""},
        // Broken off by a byte that belongs to no sequence: that byte is read.
        {"\033[" + digits40 + "\rz", "k13 k122'z'"},
        // DCS, OSC, APC, PM and SOS, ended by ST or by BEL; CAN and SUB cancel.
        {"\033Pqq\033\\z", "k122'z'"},
        {"\033]0;Quit Help Update\007z", "k122'z'"},
        {"\033]52;c;cXVpdA==\033\\\033[A", "k0 k72"},
        {"\033_Gq=2;uhs\033\\", ""},
        {"\033^privacy h\033\\", ""},
        {"\033Xstart of string\033\\q", "k113'q'"},
        {"\033P1$r0;1m\033\\\033P>|xterm(388)\033\\", ""},
        {"\033P" + digits5000 + "q\033\\z", "k122'z'"},
        {"\033]2;\303\251\342\202\254 u\007", ""},
        {"\033Pquit\030q", "k113'q'"},
        {"\033]quit\032q", "k113'q'"},
        // An ESC of anything but ST ends the string and is read as itself.
        {"\033Pqq\033[B", "k0 k80"},
        // Never ended: nothing of it, once no byte came within the delay.
        {"\033Pq", ""},
        {"\033]0;quit", ""},
        {"\033Pqq\033", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(c.bytes), c.events) << testing::PrintToString(c.bytes);
}

// However the reads cut a long sequence or a string, its bytes stay no
// keys; a string whose bytes stop coming ends after the delay.
TEST(TerminalInput, LongSequencesAndStringsAcrossReads) {
    const std::vector<std::vector<std::string>> reads = {
        {"\033[" + std::string(30, '1'), std::string(30, '2'), std::string(30, '3') + "h", "z"},
        {"\033P", "qq", "q\033", "\\", "z"},
        {"\033]0;", std::string(3000, 'q'), "\007z"},
    };
    for (const auto& parts : reads) {
        TerminalInput input(true);
        std::string events;
        for (const std::string& part : parts) events += Decode(input, part, false);
        input.Expire(1000 + TerminalInput::EscapeDelayMs);
        InputEvent ev;
        while (input.Next(ev)) events += "+";
        EXPECT_EQ(events, "k122'z'") << testing::PrintToString(parts);
    }
    TerminalInput input(true);
    EXPECT_EQ(Decode(input, "\033Pq", false), "");
    EXPECT_EQ(input.Deadline(), 1000 + TerminalInput::EscapeDelayMs) << "a string waits within the delay";
    EXPECT_EQ(Decode(input, "q"), "") << "and its end is decided by the delay";
    EXPECT_EQ(Decode(input, "q"), "k113'q'") << "a key after the delay is a key again";
    EXPECT_EQ(input.Deadline(), 0u);
}

TEST(TerminalInput, WaitsForTheRestOfASequenceWithinTheDelay) {
    TerminalInput input(true);
    EXPECT_EQ(Decode(input, "\033", false), "");
    EXPECT_EQ(input.Deadline(), 1000 + TerminalInput::EscapeDelayMs);
    input.Expire(1000 + TerminalInput::EscapeDelayMs - 1);
    EXPECT_EQ(Decode(input, "[6", false), "") << "not decided before the delay";
    EXPECT_EQ(Decode(input, "~", false), "k0 k81") << "a sequence that came in two reads";
    EXPECT_EQ(input.Deadline(), 0u);
    // Half a character waits too, and is dropped when nothing follows.
    EXPECT_EQ(Decode(input, "\303", false), "");
    EXPECT_EQ(Decode(input, "\251", false), "k130'\303\251'");
    EXPECT_EQ(Decode(input, "\342\202"), "");
}

// The sequences the terminal description gives count first.
TEST(TerminalInput, DescribedSequencesComeBeforeTheCommonMeaning) {
    TerminalInput input(true);
    input.AddKeySequence("\033[G", 0x51);
    input.AddKeySequence("\033[1~", 0x52);
    EXPECT_EQ(Decode(input, "\033[G\033[1~\033[4~"), "k0 k81 k0 k82 k0 k79");
}

TEST(TerminalInput, TypedCharactersKeepTheirBytes) {
    const struct {
        const char* bytes;
        const char* events;
    } cases[] = {
        {"a Q", "k97'a' k32' ' k81'Q'"},
        {"\r\t\b\177", "k13 k9 k8 k8"},
        {"r\303\251port", "k114'r' k130'\303\251' k112'p' k111'o' k114'r' k116't'"},
        // Not in code page 437, or there only as a control code (the left
        // arrow is 0x1B): '?', with the character's own bytes.
        {"\342\202\254\342\206\220", "k63'\342\202\254' k63'\342\206\220'"},
        // No character: a stray continuation byte, an overlong form, C1.
        {"\251\300\257\302\205z", "k122'z'"},
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(c.bytes), c.events) << testing::PrintToString(std::string(c.bytes));
}

TEST(TerminalInput, SingleByteLocaleUsesItsOwnTable) {
    TerminalInput input(false, [](unsigned char byte) -> char32_t { return byte == 0xE9 ? U'\u00E9' : 0; });
    EXPECT_EQ(Decode(input, "\351\244"), "k130'\351' k63'\244'");
}

TEST(TerminalInput, CtrlCByteIsAnInterrupt) {
    TerminalInput input(true);
    EXPECT_EQ(Decode(input, "a\003"), "k97'a'");
    EXPECT_TRUE(input.TakeInterrupt());
    EXPECT_FALSE(input.TakeInterrupt());
}

// Bits: 1 left, 2 right, 4 middle. Columns and rows come 0-based.
TEST(TerminalInput, MouseReportsOfBothFormats) {
    const struct {
        const char* bytes;
        const char* events;
    } cases[] = {
        // SGR: the three buttons held until their own release, motion with
        // a button held, motion with none (any-motion tracking).
        {"\033[<0;5;3M\033[<32;7;3M\033[<0;7;3m", "m4,2:1 m6,2:1 m6,2:0"},
        {"\033[<2;10;6M\033[<34;12;6M\033[<2;12;6m", "m9,5:2 m11,5:2 m11,5:0"},
        {"\033[<1;3;4M\033[<0;4;4M\033[<1;4;4m\033[<0;4;4m", "m2,3:4 m3,3:5 m3,3:1 m3,3:0"},
        {"\033[<0;1;1M\033[<35;2;2M", "m0,0:1 m1,1:0"},
        // X10: a release says only that the buttons went up.
        {"\033[M %#\033[M@'#\033[M#'#", "m4,2:1 m6,2:1 m6,2:0"},
        {"\033[M\"*&\033[MB,&\033[M#,&", "m9,5:2 m11,5:2 m11,5:0"},
        // Beyond column 95 the X10 bytes are no UTF-8; they are read raw.
        {"\033[M \377!\033[M#\377!", "m222,0:1 m222,0:0"},
        // The wheel and its tilt (64-67), and buttons 8 to 11 (128 on):
        // nothing, and the held button stays held.
        {"\033[<66;12;6M\033[<67;12;6M\033[<64;1;1M\033[<65;1;1M\033[<128;1;1M", ""},
        {"\033[<0;5;5M\033[<66;5;5M\033[<67;5;5m\033[<32;6;5M\033[<0;6;5m", "m4,4:1 m5,4:1 m5,4:0"},
        {"\033[Mb,&\033[Mc,&\033[M`,&\033[Ma,&", ""},
        {"\033[M\",&\033[Mb,&\033[MB-&\033[M#-&", "m11,5:2 m12,5:2 m12,5:0"},
        // A malformed report is dropped whole and reads as no key.
        {"\033[<0;5M\033[<0;1;1;1Mq", "k113'q'"},
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(c.bytes), c.events) << testing::PrintToString(std::string(c.bytes));
}

}  // namespace
}  // namespace quentar
