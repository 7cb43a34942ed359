// Reading directories: the one place where the program asks the operating
// system what a directory holds.
//
// A DirStream is an open directory, reached relative to an already open
// parent descriptor, so that a walk never builds a path and a tree deeper
// than PATH_MAX is read in full. Entries come in the order the file system
// returns them, "." and ".." left out, each with the attribute bits that the
// measurement understands:
//   0x10  a directory (symbolic links never count as one: a link is an
//         entry of its own size),
//   0x02  a name that begins with ".",
//   0x01  a non-directory without any write permission bit.
// Directories are not stat'ed while reading (the entry type says what they
// are); every other entry costs one fstatat that does not follow links.
// On a file system where every directory carries its mount's device number,
// a subdirectory is opened without a stat of its own either: the open itself
// refuses to cross a mount point, and only then is the directory stat'ed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quentar {

inline constexpr uint8_t AttrReadOnly = 0x01;
inline constexpr uint8_t AttrHidden = 0x02;
inline constexpr uint8_t AttrDirectory = 0x10;

// The descriptor that stands for the current directory as a parent.
extern const int CurrentDirFd;

struct DirEntry {
    const char* name = nullptr;  // valid until the next call of Next
    uint8_t attribute = 0;
    uint64_t size = 0;  // bytes, of a non-directory; 0 for a directory
    uint64_t inode = 0;  // as the directory lists it
};

class DirStream {
public:
    // buffer/bufferBytes: where the raw entries are read into; the caller
    // owns it, so that one buffer serves a whole walk. At least 4 KiB.
    DirStream(char* buffer, size_t bufferBytes) : buffer_(buffer), bufferBytes_(bufferBytes) {}
    ~DirStream() { Close(); }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;

    // Open directory `name` below the open directory `parentFd` without
    // following a final symbolic link. False when it is not a directory or
    // cannot be opened; the stream is closed then.
    bool Open(int parentFd, const char* name);
    // The same for a subdirectory listed with `inode` in a directory on
    // `device`, whose file system gives every directory of a mount that
    // mount's device (DevicePerMount). Device() and Inode() report the
    // mounted directory when `name` turns out to be a mount point.
    bool OpenSubdir(int parentFd, const char* name, uint64_t device, uint64_t inode);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    int Fd() const { return fd_; }
    uint64_t Device() const { return device_; }
    uint64_t Inode() const { return inode_; }

    // The next entry; false at the end of the directory or when reading
    // fails (both end the directory for the caller). An entry that vanishes
    // before it can be stat'ed is passed over.
    bool Next(DirEntry& entry);

    // Hand the descriptor over to the caller, who closes it; the stream is
    // closed afterwards.
    int ReleaseFd();

private:
    bool Fill();

    char* buffer_;
    size_t bufferBytes_;
    int fd_ = -1;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool done_ = false;
};

// Device and inode of `name` below `parentFd`, links not followed. False
// when it cannot be stat'ed.
bool StatEntry(int parentFd, const char* name, uint64_t& device, uint64_t& inode);

// Open `name` below `parentFd` as a directory without following a final
// link and check that it is still the directory (device, inode) it was;
// the descriptor, or -1.
int ReopenDirectory(int parentFd, const char* name, uint64_t device, uint64_t inode);

void CloseFd(int fd);

// Whether every directory of the file system holding directory `fd` reports
// the device of its mount, and lists subdirectories under their own inode
// numbers: true of the plain local file systems, not of those with
// subvolumes or stacked layers.
bool DevicePerMount(int fd);

// How many directory descriptors a walk may keep open at once, from the
// process's descriptor limit, leaving room for everything else.
int DirectoryFdBudget();

// The number of CPUs this process may run on (at least 1).
int AllowedCpus();

}  // namespace quentar
