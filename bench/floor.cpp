// The floor the benchmark measures an Update against: a bare parallel walk
// with the program's counting rules and nothing else. Every entry that is
// not a directory counts (size / cluster + 1) clusters; directories whose
// names begin with "." are not entered, links are not followed, and other
// file systems and bind mounts are not entered; a directory that may not
// be read counts as empty. There is no size limit, no table and no
// descriptor budget (the soft descriptor limit is raised to the hard one).
//
// THREADS threads share one work queue of two kinds of item: a directory
// to read (its parent's descriptor and its name) and a chunk of up to 256
// names of a large directory to look up with statx through that
// directory's one open descriptor. A reader looks up a small directory's
// files itself; once a directory has given it 256 files it queues them as
// a chunk for whichever thread is free and reads on.
//
// With --limit a subtree stops being looked at, on every thread, once its
// running total is certainly over the program's size limit (past it by
// more than a cluster, whatever the order), as the program stops one, and
// shows OVERFLOW; without it every entry is looked at.
//
// With --first N only the first N subdirectories of DIR, in the order the
// file system lists them, are measured, as the program measures only the
// first it lists. With --eager a sleeping thread is woken for every
// directory queued, so that one directory beside the one a thread goes
// down into (a deep chain's side directory) goes to another CPU.
//
// Prints one line per subdirectory of DIR (default "."), in name order:
// its total in KiB (bytes / 1024, rounded down, as the table shows it), or
// OVERFLOW, and its name. Exit status 1 when an entry could not be read or looked up for
// any other reason than a missing permission or a vanished entry.
//
// Usage: floor [--limit] [--first N] [--eager] THREADS [DIR]
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t ChunkNames = 256;
constexpr size_t DentsBytes = 64 * 1024;

uint64_t Cluster = 4096;
std::atomic<bool> Failed{false};
std::atomic<bool> HaveOpenat2{true};
int RootFd = -1;
constexpr uint64_t SizeLimit = 2100000000;
bool Limited = false;
bool Eager = false;
std::vector<std::atomic<uint64_t>> Shared;  // with --limit: each subtree's total so far
std::vector<std::atomic<bool>> Over;        // with --limit: certainly over the limit
std::vector<char> TopMount;  // each written by the one thread that opens that subdirectory

// An open directory, closed when the last item that needs it is done.
struct Dir {
    int fd;
    explicit Dir(int f) : fd(f) {}
    ~Dir() { close(fd); }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
};

struct Item {
    std::shared_ptr<Dir> parent;  // the directory to read is below it, or the chunk's own directory
    std::string names;            // a directory's name, or a chunk's names, each ending in '\0'
    uint32_t top = 0;             // which subdirectory of DIR it counts for
    bool chunk = false;
};

class Queue {
public:
    void Push(Item&& item) {
        std::unique_lock lock(mutex_);
        const bool chunk = item.chunk;
        items_.push_back(std::move(item));
        ++outstanding_;
        // A chunk always wakes a sleeper. One directory waiting is left to
        // the thread that queued it, which takes it when it is done:
        // waking a sleeper for each level of a deep chain costs more than
        // the level (unless --eager).
        if (sleeping_ > 0 && (chunk || Eager || items_.size() > 1)) wake_.notify_one();
    }
    // Blocks until an item is there; false once all work is done.
    bool Pop(Item& item) {
        std::unique_lock lock(mutex_);
        while (items_.empty()) {
            if (outstanding_ == 0) return false;
            ++sleeping_;
            wake_.wait(lock);
            --sleeping_;
        }
        item = std::move(items_.back());
        items_.pop_back();
        return true;
    }
    void Done() {
        std::unique_lock lock(mutex_);
        if (--outstanding_ == 0) wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Item> items_;
    size_t outstanding_ = 0;  // queued or being worked on
    int sleeping_ = 0;
};

Queue Work;

void Report(const char* what, const char* name, int err) {
    std::fprintf(stderr, "floor: %s %s: %s\n", what, name, std::strerror(err));
    Failed = true;
}

// Opens a subdirectory without following links or crossing a mount;
// -1 with errno EXDEV for a directory on another mount.
int OpenDir(int parent, const char* name) {
    if (HaveOpenat2) {
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = syscall(SYS_openat2, parent, name, &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        HaveOpenat2 = false;
    }
    // Without openat2 a device change tells another file system (a bind
    // mount of the same one goes unseen here).
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat outer, inner;
    if (fstat(parent, &outer) != 0 || fstat(fd, &inner) != 0 || outer.st_dev != inner.st_dev) {
        close(fd);
        errno = EXDEV;
        return -1;
    }
    return fd;
}

uint64_t Rounded(uint64_t size) { return (size / Cluster + 1) * Cluster; }

class Worker {
public:
    explicit Worker(size_t tops) : totals_(tops, 0), dents_(new char[DentsBytes]) {}

    void Run() {
        Item item;
        while (Work.Pop(item)) {
            if (item.chunk) {
                LookUp(item.parent->fd, item.names, item.top, item.parent);
            } else {
                // The last subdirectory a reader finds is read next by the
                // same thread, without the queue.
                while (Read(item)) {
                }
            }
            item = Item{};
            Work.Done();
        }
    }

    const std::vector<uint64_t>& Totals() const { return totals_; }

private:
    // statx of each name below `fd`; a directory found here (the entry's
    // type was unknown) is queued like any other.
    void LookUp(int fd, const std::string& names, uint32_t top, const std::shared_ptr<Dir>& dir) {
        if (Limited && Over[top]) return;
        uint64_t sum = 0;
        for (size_t at = 0; at < names.size();) {
            const char* name = names.c_str() + at;
            at += std::strlen(name) + 1;
            struct statx sx;
            if (statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_SIZE, &sx) != 0) {
                if (errno != ENOENT) Report("cannot look up", name, errno);
                continue;
            }
            if (S_ISDIR(sx.stx_mode)) {
                if (name[0] != '.') Work.Push(Item{dir, name, top, false});
                continue;
            }
            sum += Rounded(sx.stx_size);
        }
        totals_[top] += sum;
        if (Limited && Shared[top].fetch_add(sum) + sum > SizeLimit + Cluster) Over[top] = true;
    }

    // Reads the directory `item` names; true when it found a subdirectory,
    // which is then in `item`.
    bool Read(Item& item) {
        if (Limited && Over[item.top]) return false;
        const int fd = OpenDir(item.parent->fd, item.names.c_str());
        if (fd < 0) {
            // A subdirectory of DIR that is a mount point is not listed.
            if (errno == EXDEV && item.parent->fd == RootFd) TopMount[item.top] = 1;
            if (errno != EACCES && errno != ENOENT && errno != EXDEV) Report("cannot open", item.names.c_str(), errno);
            return false;
        }
        auto dir = std::make_shared<Dir>(fd);
        std::string names;
        size_t count = 0;
        std::string next;  // the latest subdirectory found, kept for this thread
        for (;;) {
            const long got = syscall(SYS_getdents64, fd, dents_.get(), DentsBytes);
            if (got < 0) {
                if (errno != EACCES && errno != ENOENT) Report("cannot read", item.names.c_str(), errno);
                break;
            }
            if (got == 0 || (Limited && Over[item.top])) break;
            for (long at = 0; at < got;) {
                const auto* d = reinterpret_cast<const dirent64*>(dents_.get() + at);
                at += d->d_reclen;
                const char* name = d->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                if (d->d_type == DT_DIR) {
                    if (name[0] == '.') continue;
                    if (!next.empty()) Work.Push(Item{dir, std::move(next), item.top, false});
                    next = name;
                    continue;
                }
                names.append(name, std::strlen(name) + 1);
                if (++count == ChunkNames) {
                    Work.Push(Item{dir, std::move(names), item.top, true});
                    names.clear();
                    count = 0;
                }
            }
        }
        LookUp(fd, names, item.top, dir);
        if (next.empty()) return false;
        item.parent = std::move(dir);
        item.names = std::move(next);
        return true;
    }

    std::vector<uint64_t> totals_;
    std::unique_ptr<char[]> dents_;
};

}  // namespace

int main(int argc, char** argv) {
    size_t first = SIZE_MAX;
    for (;;) {
        if (argc > 1 && std::strcmp(argv[1], "--limit") == 0) {
            Limited = true;
        } else if (argc > 1 && std::strcmp(argv[1], "--eager") == 0) {
            Eager = true;
        } else if (argc > 2 && std::strcmp(argv[1], "--first") == 0 && std::atol(argv[2]) > 0) {
            first = static_cast<size_t>(std::atol(argv[2]));
            --argc;
            ++argv;
        } else {
            break;
        }
        --argc;
        ++argv;
    }
    if (argc < 2 || argc > 3 || std::atoi(argv[1]) < 1) {
        std::fprintf(stderr, "usage: floor [--limit] [--first N] [--eager] THREADS [DIR]\n");
        return 2;
    }
    const int threads = std::atoi(argv[1]);
    const char* root = argc == 3 ? argv[2] : ".";

    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const int rootFd = RootFd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        std::perror(root);
        return 2;
    }
    struct statvfs fs;
    if (fstatvfs(rootFd, &fs) == 0 && fs.f_frsize > 0) Cluster = fs.f_frsize;

    // The subdirectories of DIR, each a subtree of its own.
    std::vector<std::string> tops;
    DIR* listing = fdopendir(dup(rootFd));
    if (listing == nullptr) {
        std::perror(root);
        return 2;
    }
    while (const dirent* d = readdir(listing)) {
        if (tops.size() == first) break;
        if (d->d_name[0] == '.') continue;
        bool isDir = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = fstatat(rootFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) tops.emplace_back(d->d_name);
    }
    closedir(listing);
    std::sort(tops.begin(), tops.end());

    TopMount.assign(tops.size(), 0);
    Shared = std::vector<std::atomic<uint64_t>>(tops.size());
    Over = std::vector<std::atomic<bool>>(tops.size());
    auto rootDir = std::make_shared<Dir>(rootFd);
    for (size_t k = 0; k < tops.size(); ++k) Work.Push(Item{rootDir, tops[k], static_cast<uint32_t>(k), false});
    rootDir.reset();

    std::vector<std::unique_ptr<Worker>> workers;
    for (int k = 0; k < threads; ++k) workers.push_back(std::make_unique<Worker>(tops.size()));
    std::vector<std::thread> running;
    for (int k = 1; k < threads; ++k) running.emplace_back(&Worker::Run, workers[k].get());
    workers[0]->Run();
    for (auto& t : running) t.join();

    for (size_t k = 0; k < tops.size(); ++k) {
        if (TopMount[k]) continue;
        if (Limited && Over[k]) {
            std::printf("OVERFLOW %s\n", tops[k].c_str());
            continue;
        }
        uint64_t sum = 0;
        for (const auto& w : workers) sum += w->Totals()[k];
        std::printf("%llu %s\n", static_cast<unsigned long long>(sum / 1024), tops[k].c_str());
    }
    return Failed ? 1 : 0;
}
