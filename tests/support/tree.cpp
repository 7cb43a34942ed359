// Tree building for the tests, over plain POSIX calls.
#include "support/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <vector>

namespace quentar::testing {

namespace {

// Reads errno, so nothing that may change it should come between the failed call and this one.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Remove everything inside the open directory fd, then close it. Only one
// directory is open at a time: the removal goes down into a directory that
// is not empty and climbs back with "..", so any depth can be removed under
// a small descriptor limit.
void EmptyDirectory(int fd) {
    // stuck has one more level than way, because the starting directory has no name to remember.
    std::vector<std::string> way;               // names on the way down
    std::vector<std::set<std::string>> stuck{{}};  // per level: could not be removed
    while (fd >= 0) {
        // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and
        // fd stays open for the calls relative to it.
        const int readFd = dup(fd);
        DIR* dir = readFd >= 0 ? fdopendir(readFd) : nullptr;
        if (!dir) {
            if (readFd >= 0) close(readFd);
            break;
        }
        int child = -1;
        std::string childName;
        while (struct dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            // A name that resisted removal is passed over; otherwise the walk would enter the same
            // directory again and again.
            if (name == "." || name == ".." || stuck.back().count(name)) continue;
            // The name is tried as a file and then as an empty directory, so only a directory with
            // contents, or something that cannot be removed, gets past this line.
            if (unlinkat(fd, name.c_str(), 0) == 0 || unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) continue;
            fchmodat(fd, name.c_str(), 0700, 0);
            child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                childName = name;
                break;
            }
            stuck.back().insert(name);
        }
        closedir(dir);
        if (child >= 0) {
            // The parent is closed on the way down, which keeps the descriptor count the same at
            // any depth.
            close(fd);
            fd = child;
            way.push_back(childName);
            stuck.emplace_back();
            continue;
        }
        if (way.empty()) break;
        // The parent is opened anew, so its listing starts from the beginning; its set in stuck
        // carries over what failed there before.
        const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = parent;
        stuck.pop_back();
        // After the pop, stuck.back() belongs to the parent. For a/b/file with file stuck, b
        // cannot be removed and joins a's set, then a joins the top set, and the walk ends.
        if (fd >= 0 && unlinkat(fd, way.back().c_str(), AT_REMOVEDIR) != 0) stuck.back().insert(way.back());
        way.pop_back();
    }
    if (fd >= 0) close(fd);
}

}  // namespace

void MakeDirs(const std::string& root, const std::string& rel) {
    std::error_code ec;
    std::filesystem::create_directories(root + "/" + rel, ec);
    if (ec) throw std::runtime_error("create_directories " + rel + ": " + ec.message());
}

void MakeFile(const std::string& root, const std::string& rel, uint64_t size) {
    const std::string path = root + "/" + rel;
    const auto slash = rel.rfind('/');
    if (slash != std::string::npos) MakeDirs(root, rel.substr(0, slash));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) Fail("open " + path);
    // Growing an empty file this way leaves a hole that reads as zeros.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) Fail("ftruncate " + path);
    close(fd);
}

void MakeLink(const std::string& root, const std::string& rel, const std::string& target) {
    // Unlike MakeFile this creates no directories on the way; the target is stored as given and
    // need not exist.
    if (symlink(target.c_str(), (root + "/" + rel).c_str()) != 0) Fail("symlink " + rel);
}

void MakeChain(const std::string& root, const std::string& rel, int depth, const std::string& name,
               int64_t fileSize, int64_t sideFileSize) {
    MakeDirs(root, rel);
    // From here each step names one directory relative to fd, so the whole path may grow longer
    // than a single call accepts.
    int fd = open((root + "/" + rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail("open " + rel);
    const auto makeFile = [](int dirFd, const char* file, int64_t size) {
        const int f = openat(dirFd, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (f < 0) Fail(std::string("openat ") + file);
        if (ftruncate(f, size) != 0) Fail(std::string("ftruncate ") + file);
        close(f);
    };
    for (int i = 0; i < depth; ++i) {
        if (sideFileSize >= 0) {
            // An existing directory is accepted, so a chain can be laid over a tree that is
            // already there.
            if (mkdirat(fd, "side", 0755) != 0 && errno != EEXIST) Fail("mkdirat side");
            const int side = openat(fd, "side", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (side < 0) Fail("openat side");
            makeFile(side, "f", sideFileSize);
            close(side);
        }
        if (mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdirat");
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        if (next < 0) Fail("openat");
        fd = next;
    }
    // With depth 0 the file lands in root/rel itself.
    if (fileSize >= 0) makeFile(fd, "bottom.bin", fileSize);
    close(fd);
}

void RemoveTree(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    // A file or a link cannot be opened with these flags; its own name is removed and a link's
    // target is left alone.
    if (fd < 0) {
        unlink(path.c_str());
        return;
    }
    EmptyDirectory(fd);
    rmdir(path.c_str());
}

CwdGuard::CwdGuard(const std::string& dir) {
    // A descriptor leads back even if the former directory is renamed meanwhile.
    saved_ = open(".", O_RDONLY | O_DIRECTORY);
    if (saved_ < 0) Fail("open the current directory");
    if (chdir(dir.c_str()) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here;
        // errno is kept across close for the message.
        const int error = errno;
        close(saved_);
        errno = error;
        Fail("chdir " + dir);
    }
}

CwdGuard::~CwdGuard() {
    // A destructor should not throw, so the failure is reported to the test instead.
    if (fchdir(saved_) != 0)
        ADD_FAILURE() << "cannot return to the former current directory: " << std::strerror(errno);
    close(saved_);
}

}  // namespace quentar::testing
