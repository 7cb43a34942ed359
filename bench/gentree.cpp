// Generates the synthetic trees the benchmark measures: a fixed number of
// files in a fixed number of directories below 40 top-level subdirectories,
// one of which holds about 40% of the files (the node_modules case), 1 to 8
// levels deep, sizes of 0 to 16 KiB as sparse files. The same arguments give
// the same tree on every run. --even spreads the files evenly over the 40
// with sizes of 0 to 4 KiB, so that every subtree stays under the size
// limit and every file is looked at. With --deep it makes the deep case
// instead: a chain of LEVELS directories below DIR/deep, each level holding
// beside the next one a directory "side" with one small file. --flat makes
// one directory DIR/big of FILES files of SIZE bytes (and DIR/small with
// one file); --links makes DIR/files with FILES files of 0 to 16 KiB and
// LINKS directories DIR/linksN holding a hard link to each of them.
// --subdirs makes one directory DIR/big of COUNT empty subdirectories (and
// DIR/small with one file); --tops makes DIRS top-level directories of
// FILES files of 0 to 16 KiB each.
//
// Usage: gentree [--even] DIR FILES DIRECTORIES [SEED]
//        gentree --deep DIR LEVELS
//        gentree --flat DIR FILES SIZE
//        gentree --links DIR FILES LINKS
//        gentree --subdirs DIR COUNT
//        gentree --tops DIR DIRS FILES
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int TopLevel = 40;
constexpr int MaxDepth = 8;

struct Rng {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t Below(uint64_t n) { return Next() % n; }
};

struct Dir {
    int parent;  // -1 for a top-level directory
    int depth;   // 1 for a top-level directory
    std::string name;
    long files = 0;
};

[[noreturn]] void Die(const char* what, const std::string& name) {
    std::fprintf(stderr, "gentree: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
    std::exit(1);
}

// The deep case, built through descriptors (it is deeper than a path can
// name), one directory open at a time.
int MakeDeep(const std::string& root, long levels) {
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir", root);
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) Die("open", root);
    const char* name = "deep";
    for (long i = 0; i <= levels; ++i) {
        if (mkdirat(fd, name, 0755) != 0 && errno != EEXIST) Die("mkdirat", name);
        const int next = openat(fd, name, O_RDONLY | O_DIRECTORY);
        if (next < 0) Die("openat", name);
        close(fd);
        fd = next;
        name = "down";
        if (i == levels) break;
        if (mkdirat(fd, "side", 0755) != 0 && errno != EEXIST) Die("mkdirat", "side");
        const int file = openat(fd, "side/f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file < 0) Die("create", "side/f");
        if (ftruncate(file, 100) != 0) Die("ftruncate", "side/f");
        close(file);
    }
    close(fd);
    return 0;
}

int MakeDir(int parentFd, const char* name) {
    if (mkdirat(parentFd, name, 0755) != 0 && errno != EEXIST) Die("mkdirat", name);
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY);
    if (fd < 0) Die("openat", name);
    return fd;
}

void MakeSparse(int dirFd, const char* name, off_t size) {
    const int file = openat(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0) Die("create", name);
    if (ftruncate(file, size) != 0) Die("ftruncate", name);
    close(file);
}

// One directory DIR/big of `count` files of `size` bytes, or of `count`
// empty subdirectories when `size` is negative, and DIR/small with one file.
int MakeBig(const std::string& root, long count, long size) {
    const int rootFd = MakeDir(AT_FDCWD, root.c_str());
    const int big = MakeDir(rootFd, "big");
    for (long k = 0; k < count; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, size < 0 ? "d%07ld" : "f%07ld", k);
        if (size < 0) close(MakeDir(big, name));
        else MakeSparse(big, name, static_cast<off_t>(size));
    }
    close(big);
    const int small = MakeDir(rootFd, "small");
    MakeSparse(small, "x", 100);
    close(small);
    close(rootFd);
    return 0;
}

// `files` files f0000000, f0000001, ... of 0 to 16 KiB below `dirFd`.
void MakeFiles(int dirFd, long files, Rng& rng) {
    for (long f = 0; f < files; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "f%07ld", f);
        MakeSparse(dirFd, name, static_cast<off_t>(rng.Below(16 * 1024 + 1)));
    }
}

// `tops` top-level directories of `files` files each.
int MakeTops(const std::string& root, long tops, long files) {
    Rng rng{1993};
    const int rootFd = MakeDir(AT_FDCWD, root.c_str());
    for (long t = 0; t < tops; ++t) {
        char dir[32];
        std::snprintf(dir, sizeof dir, "top%04ld", t);
        const int fd = MakeDir(rootFd, dir);
        MakeFiles(fd, files, rng);
        close(fd);
    }
    close(rootFd);
    return 0;
}

// `files` files, each with a hard link in every one of `links` directories.
int MakeLinks(const std::string& root, long files, long links) {
    Rng rng{1993};
    const int rootFd = MakeDir(AT_FDCWD, root.c_str());
    const int dir = MakeDir(rootFd, "files");
    MakeFiles(dir, files, rng);
    for (long l = 0; l < links; ++l) {
        char linkDir[32];
        std::snprintf(linkDir, sizeof linkDir, "links%ld", l);
        const int to = MakeDir(rootFd, linkDir);
        for (long f = 0; f < files; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "f%07ld", f);
            if (linkat(dir, name, to, name, 0) != 0 && errno != EEXIST) Die("link", name);
        }
        close(to);
    }
    close(dir);
    close(rootFd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--deep") == 0) return MakeDeep(argv[2], std::atol(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "--flat") == 0)
        return MakeBig(argv[2], std::atol(argv[3]), std::max(0L, std::atol(argv[4])));
    if (argc == 5 && std::strcmp(argv[1], "--links") == 0)
        return MakeLinks(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "--subdirs") == 0) return MakeBig(argv[2], std::atol(argv[3]), -1);
    if (argc == 5 && std::strcmp(argv[1], "--tops") == 0)
        return MakeTops(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    const bool even = argc > 1 && std::strcmp(argv[1], "--even") == 0;
    if (even) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: gentree [--even] DIR FILES DIRECTORIES [SEED]\n");
        return 2;
    }
    const std::string root = argv[1];
    const long files = std::atol(argv[2]);
    const long directories = std::atol(argv[3]);
    Rng rng{argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1993};
    const uint64_t maxSize = even ? 4 * 1024 : 16 * 1024;

    // Shares: top 0 takes 40% of files and directories, the rest split
    // evenly (with --even, all 40 evenly).
    std::vector<Dir> dirs;
    std::vector<std::vector<int>> byTop(TopLevel);
    for (int t = 0; t < TopLevel; ++t) {
        char name[32];
        std::snprintf(name, sizeof name, t == 0 ? "node_modules" : "top%02d", t);
        dirs.push_back({-1, 1, name});
        byTop[t].push_back(static_cast<int>(dirs.size() - 1));
    }
    auto topFor = [&](Rng& r) {
        if (even) return static_cast<int>(r.Below(TopLevel));
        return r.Below(100) < 40 ? 0 : 1 + static_cast<int>(r.Below(TopLevel - 1));
    };
    for (long d = TopLevel; d < directories; ++d) {
        const int t = topFor(rng);
        std::vector<int>& pool = byTop[t];
        int parent;
        do {
            parent = pool[rng.Below(pool.size())];
        } while (dirs[parent].depth >= MaxDepth);
        char name[32];
        std::snprintf(name, sizeof name, "d%06ld", d);
        dirs.push_back({parent, dirs[parent].depth + 1, name});
        pool.push_back(static_cast<int>(dirs.size() - 1));
    }
    for (long f = 0; f < files; ++f) {
        const std::vector<int>& pool = byTop[topFor(rng)];
        ++dirs[pool[rng.Below(pool.size())]].files;
    }

    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir", root);
    const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    if (rootFd < 0) Die("open", root);
    // Parents come before children, so every directory is made below an
    // open parent; a descriptor is closed once its last child is made.
    std::vector<size_t> lastUse(dirs.size());
    for (size_t i = 0; i < dirs.size(); ++i) {
        lastUse[i] = i;
        if (dirs[i].parent >= 0) lastUse[static_cast<size_t>(dirs[i].parent)] = i;
    }
    std::vector<int> fds(dirs.size(), -1);
    long fileNo = 0;
    for (size_t i = 0; i < dirs.size(); ++i) {
        const Dir& d = dirs[i];
        const int parentFd = d.parent < 0 ? rootFd : fds[static_cast<size_t>(d.parent)];
        if (parentFd < 0) {
            std::fprintf(stderr, "gentree: parent of %s not open\n", d.name.c_str());
            return 1;
        }
        if (mkdirat(parentFd, d.name.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdirat", d.name);
        const int fd = openat(parentFd, d.name.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) Die("openat", d.name);
        for (long k = 0; k < d.files; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "f%07ld", fileNo++);
            const int file = openat(fd, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (file < 0) Die("create", name);
            if (ftruncate(file, static_cast<off_t>(rng.Below(maxSize + 1))) != 0) Die("ftruncate", name);
            close(file);
        }
        fds[i] = fd;
        if (d.parent >= 0 && lastUse[static_cast<size_t>(d.parent)] == i) {
            close(fds[static_cast<size_t>(d.parent)]);
            fds[static_cast<size_t>(d.parent)] = -1;
        }
        if (lastUse[i] == i) {
            close(fd);
            fds[i] = -1;
        }
    }
    close(rootFd);
    return 0;
}
