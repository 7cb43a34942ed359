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
#include <stdexcept>
#include <vector>

namespace quentar::testing {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Remove everything inside the open directory fd, then close it. Depth
// is walked with an explicit stack of descriptors.
void EmptyDirectory(int fd) {
    struct Level {
        int fd;
        DIR* dir;
        std::string name;  // in the level below
    };
    std::vector<Level> stack;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    stack.push_back({fd, dir, ""});
    while (!stack.empty()) {
        Level& top = stack.back();
        struct dirent* e = readdir(top.dir);
        if (!e) {
            const std::string name = top.name;
            closedir(top.dir);
            stack.pop_back();
            if (!stack.empty()) unlinkat(stack.back().fd, name.c_str(), AT_REMOVEDIR);
            continue;
        }
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        if (unlinkat(top.fd, e->d_name, 0) == 0) continue;
        if (unlinkat(top.fd, e->d_name, AT_REMOVEDIR) == 0) continue;
        const int child = openat(top.fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (child < 0) continue;
        fchmod(child, 0700);
        DIR* childDir = fdopendir(child);
        if (!childDir) {
            close(child);
            continue;
        }
        stack.push_back({child, childDir, e->d_name});
    }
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
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) Fail("ftruncate " + path);
    close(fd);
}

void MakeLink(const std::string& root, const std::string& rel, const std::string& target) {
    if (symlink(target.c_str(), (root + "/" + rel).c_str()) != 0) Fail("symlink " + rel);
}

void MakeChain(const std::string& root, const std::string& rel, int depth, const std::string& name,
               int64_t fileSize) {
    MakeDirs(root, rel);
    int fd = open((root + "/" + rel).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) Fail("open " + rel);
    for (int i = 0; i < depth; ++i) {
        if (mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdirat");
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        if (next < 0) Fail("openat");
        fd = next;
    }
    if (fileSize >= 0) {
        const int file = openat(fd, "bottom.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file < 0) Fail("openat bottom.bin");
        if (ftruncate(file, fileSize) != 0) Fail("ftruncate bottom.bin");
        close(file);
    }
    close(fd);
}

void RemoveTree(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        unlink(path.c_str());
        return;
    }
    EmptyDirectory(fd);
    rmdir(path.c_str());
}

CwdGuard::CwdGuard(const std::string& dir) {
    saved_ = open(".", O_RDONLY | O_DIRECTORY);
    if (saved_ < 0) Fail("open the current directory");
    if (chdir(dir.c_str()) != 0) {
        const int error = errno;
        close(saved_);
        errno = error;
        Fail("chdir " + dir);
    }
}

CwdGuard::~CwdGuard() {
    if (fchdir(saved_) != 0)
        ADD_FAILURE() << "cannot return to the former current directory: " << std::strerror(errno);
    close(saved_);
}

}  // namespace quentar::testing
