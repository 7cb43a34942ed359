/*
 * Gives the tests throwaway directories and child processes, with the probes and small file
 * helpers they need around them. A captured run prepares its strings, starts the child, drains
 * both output pipes to their end and only then collects the exit status; the run with prepared
 * streams captures nothing and goes through a shell. The probes for setpriv and strace are
 * captured runs themselves. The program copies for other users are made once, on first request,
 * and shared by later callers.
 */
#include "support/run.h"

#include "support/tree.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quentar::testing {

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quentar-test-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's, so it needs the string's own buffer.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Tests may leave unreadable directories behind; make them removable.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // A directory is opened up when the walk reaches it, before the next step descends into
        // it. Links are left alone, since the change of mode would follow them out of the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    RemoveTree(path_);  // also trees deeper than a path can name
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
    // An extra entry takes the place of the current one of its name: with
    // two, the program would see the first (ASAN_OPTIONS in CI, say).
    for (const std::string& entry : extra) {
        const size_t equals = entry.find('=');
        if (equals != std::string::npos) {
            // The equals sign stays in the name, so that PATH= does not also match PATHS=. Of two
            // extra entries with one name the later wins.
            const std::string name = entry.substr(0, equals + 1);
            std::erase_if(entries, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        }
        entries.push_back(entry);
    }
    return entries;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::vector<std::string>& env) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the spare ends out of the new program; the copies that dup2 makes at 1
    // and 2 do not have the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // All strings are built before the fork, as allocating in the child could hang on a heap lock
    // held by another thread. The pointer arrays refer to these strings, which must not change
    // until the exec.
    std::vector<std::string> envStrings = EnvironmentWith(env);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and static destructors inherited from the test, which
        // could remove the shared program copies.
        _exit(127);
    }
    // While the parent held a write end, that pipe would never report its end and the loop below
    // would not finish.
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult result;
    // Both pipes are read as data comes: reading one to its end first could leave the child
    // blocked on the other once that is full.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

int RunWithStreams(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   const Stream (&streams)[3]) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
    close(pipeEnds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
        switch (streams[fd]) {
        case Stream::Null: posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0); break;
        case Stream::Closed: posix_spawn_file_actions_addclose(&actions, fd); break;
        case Stream::BrokenPipe: posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], fd); break;
        }
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal the test ignores would stay ignored across the exec, so SIGPIPE is reset for the
    // child.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // The working directory through a shell, which then is the program.
    std::vector<std::string> words = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", cwd, program};
    // In the shell, cwd is $1; shift drops it and leaves the program with its arguments. All words
    // must be in place before pointers to them are taken, as growing the vector may move them.
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipeEnds[1]);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult RunQuentar(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env) {
    return Run(QUENTAR_BIN_PATH, args, cwd, env);
}

namespace {

struct ProgramsForAllUsers {
    // The directory must stay the first member: the two paths are initialized from it in order of
    // declaration.
    ScratchDir dir;
    std::string quentar = dir / "quentar";
    std::string exporter = dir / "quentar-export";
    ProgramsForAllUsers() {
        namespace fs = std::filesystem;
        const fs::path built = QUENTAR_BIN_PATH;
        fs::copy_file(built, quentar);
        fs::copy_file(built.parent_path() / "QUENTAR.HLP", dir / "QUENTAR.HLP");
        fs::copy_file(QUENTAR_EXPORT_BIN_PATH, exporter);
        // The files' modes first: the directory opens to others last.
        const fs::perms readable =
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
        // readable is 0644 and this adds 0111, so programs and directory end at 0755 and the help
        // file at 0644.
        const fs::perms runnable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        fs::permissions(quentar, readable | runnable);
        fs::permissions(exporter, readable | runnable);
        fs::permissions(dir / "QUENTAR.HLP", readable);
        fs::permissions(dir.Path(), readable | runnable);
    }
};

// Function-local, so that only a test program that asks makes the copies;
// the directory goes with the program's static objects at its exit.
const ProgramsForAllUsers& Copies() {
    static const ProgramsForAllUsers copies;
    return copies;
}

}  // namespace

const std::string& QuentarForAllUsers() { return Copies().quentar; }

const std::string& ExportForAllUsers() { return Copies().exporter; }

std::string AsanOptionsWith(const std::string& extra) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The present options are carried along because this entry replaces them in the child: a=1
    // with extra b=0 gives ASAN_OPTIONS=a=1:b=0.
    return std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + extra;
}

void NeedBothUsers() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as root and as another user";
    // A trial run, since setpriv may be installed and still be refused the change of user; a
    // missing one gives 127.
    if (Run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "true"}, "/").status != 0)
        GTEST_SKIP() << "setpriv cannot run as another user here";
}

bool HaveStrace() {
    return access("/usr/bin/strace", X_OK) == 0 && Run("/usr/bin/strace", {"-o", "/dev/null", "true"}, "/").status == 0;
}

std::vector<std::string> FakeTime(const std::string& spec) {
    std::string library = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    // Zeroed because globfree runs even when glob finds nothing, in which case the path above
    // stands.
    glob_t found {};
    if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        library = found.gl_pathv[0];
    globfree(&found);
    return {"/usr/bin/env", "LD_PRELOAD=" + library, "FAKETIME=" + spec};
}

bool WriteLock(int fd) {
    // The zeroed length covers the file to its end, however it grows. The lock belongs to the open
    // file description, so a second open within the same process conflicts too.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// access follows links, so a link to nothing counts as missing.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string ShellOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

PseudoTerminal::PseudoTerminal() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return;
    // The terminal side can be opened only after both grants. ptsname answers in static storage,
    // hence the copy below.
    const char* device = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    if (!device) {
        close(master);
        return;
    }
    // Set only once all steps have succeeded, so a valid Master() comes with a Device().
    master_ = master;
    device_ = device;
}

PseudoTerminal::~PseudoTerminal() {
    if (master_ >= 0) close(master_);
}

}  // namespace quentar::testing
