// Helpers for tests that run the real program: a scratch directory and a
// child process with captured output.
#pragma once

#include <string>
#include <vector>

namespace quentar::testing {

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// The current environment with the entries "NAME=value" of `extra` added,
// each in place of the current one of its name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra);

// Run `program` with `args` in directory `cwd`, no standard input, extra
// environment entries "NAME=value" added to the current environment (in
// place of the current ones of those names).
RunResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::vector<std::string>& env = {});

// How a standard stream of a program starts out: /dev/null, closed, or a
// pipe whose reader has gone.
enum class Stream { Null, Closed, BrokenPipe };

// Run `program` with `args` in directory `cwd`, its standard input, output
// and error set up as given and SIGPIPE at its default action whatever the
// test's own is; the exit status, or 128 + signal (-1 when it could not
// start).
int RunWithStreams(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   const Stream (&streams)[3]);

// Run the built quentar program.
RunResult RunQuentar(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env = {});

// The built program, copied with its help file beside it, once per test
// program, into a fresh directory that every user may enter and read, and
// removed at its exit: the path to give a run as another user, which must
// not depend on the modes of the directories above the build (a clone in
// root's own home, mode 0700, is out of other users' reach).
const std::string& QuentarForAllUsers();
// The built quentar-export, copied into the same directory.
const std::string& ExportForAllUsers();

// The command words that run what follows them on a faked clock: `env`
// with faketime's library preloaded and FAKETIME set to `spec` (for example
// "+0 x3000", or "@2025-09-29 10:00:00"). The first process that has the
// library makes a semaphore and shared memory named by its process id and
// removes them when it exits, but not when it execs another program; so
// these words go right before the program itself, never before a wrapper
// that execs (the faketime command is such a wrapper: what it leaves behind
// later refuses a run that gets the same process id, and a process of
// another user cannot open it).
std::vector<std::string> FakeTime(const std::string& spec);

// The environment entry "ASAN_OPTIONS=..." that adds `extra` ("a=1:b=0")
// to the sanitizer options already in force, for a program the sanitizer
// must treat apart: under strace's ptrace the leak checker cannot work
// ("detect_leaks=0"), under setpriv the link order cannot be checked
// ("verify_asan_link_order=0"). Harmless in a build without the sanitizer.
std::string AsanOptionsWith(const std::string& extra);

// Marks the test skipped unless it can run the program both as root and,
// through setpriv, as nobody (65534); the caller returns when IsSkipped().
void NeedBothUsers();

// Whether strace is installed and may trace a program here (a container
// may forbid ptrace).
bool HaveStrace();

// A pseudo-terminal, closed when the object goes: Master() is -1 when none
// could be had; Device() names the terminal side ("/dev/pts/N").
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    int Master() const { return master_; }
    const std::string& Device() const { return device_; }

private:
    int master_ = -1;
    std::string device_;
};

// A write lock of the whole file open as `fd`, the lock a run of the
// program holds on its lock file; false when another holds one.
bool WriteLock(int fd);

std::string ReadAll(const std::string& path);  // "" when missing
void WriteAll(const std::string& path, const std::string& data);
bool Exists(const std::string& path);
// What the shell command `command` writes to standard output.
std::string ShellOutput(const std::string& command);

}  // namespace quentar::testing
