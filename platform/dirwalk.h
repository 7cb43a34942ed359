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
//
// A walk stays on one mount: a subdirectory is passed over when it lies on
// another device or is the root of another mount, bind mounts of the same
// device included. openat2's RESOLVE_NO_XDEV settles that in the open
// itself; where the kernel lacks it, the mount id from statx does, and
// where statx gives none, the one in /proc/self/fdinfo. A directory whose
// mount none of them tells is a failure, never passed over in silence.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system.h"

namespace quentar {

inline constexpr uint8_t AttrReadOnly = 0x01;
inline constexpr uint8_t AttrHidden = 0x02;
inline constexpr uint8_t AttrDirectory = 0x10;

// Why an open of a directory ended as it did.
enum class OpenStatus {
    Opened,
    Missing,       // gone, or not a directory (any more): adds nothing
    Denied,        // no permission: adds nothing, and the user is told
    OtherMount,    // a mount point or another file system: passed over
    NoDescriptor,  // the process (or the system) has no descriptor to spare
    Failed,        // anything else (an I/O error, no kernel memory, a mount
                   // that cannot be told): the measurement has failed
};

// The status an error of an open, a read or a look-up stands for.
OpenStatus StatusOfError(int error);
// Error() of a directory whose mount could not be told is
// MountUnknownError (platform/system.h), whose text SystemError gives.

// The mount a walk stays on: that of its top directory.
struct MountRef {
    uint64_t device = 0;
    uint64_t mountId = 0;
    bool knowsMountId = false;    // statx reported the mount id
    bool devicePerMount = false;  // see DevicePerMount
};

// The descriptor that stands for the current directory as a parent.
extern const int CurrentDirFd;

struct DirEntry {
    const char* name = nullptr;  // valid until the next call of Next
    uint8_t attribute = 0;
    uint64_t size = 0;  // bytes, of a non-directory; 0 for a directory
    uint64_t inode = 0;  // as the directory lists it
    bool lookedUp = true;  // false: a non-directory of types-only reading, not yet looked up
};

// Look up the non-directory `name` below the open directory `dirFd` (links
// not followed) as Next does: Opened with its attribute and size; Missing
// when it has gone; Denied; otherwise the status of the error, which
// `error` holds. A directory (it replaced the entry meanwhile) is Opened
// with the directory bit.
OpenStatus LookUpEntry(int dirFd, const char* name, DirEntry& entry, int& error);
// Whether looking up `name` below `dirFd` is refused for lack of permission
// (a directory on the way may be listed but not searched).
bool LookUpRefused(int dirFd, const char* name);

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
    // cannot be opened (Status() says why, Error() and errno the system's
    // reason); the stream is closed then.
    bool Open(int parentFd, const char* name);
    // Open a subdirectory listed with `inode`, unless it lies outside the
    // mount `within` (OtherMount, nothing left open).
    OpenStatus OpenSubdir(int parentFd, const char* name, uint64_t inode, const MountRef& within);
    // The same for a subdirectory reached by its path from the current
    // directory, with a single descriptor: no name on the way may be a
    // symbolic link (where the kernel can tell), and the directory must be
    // the one listed with `inode` (where listings give true inode numbers),
    // else it is Missing.
    OpenStatus OpenByPath(const char* path, uint64_t inode, const MountRef& within);
    // How the last Open or OpenSubdir ended, and the error behind it.
    OpenStatus Status() const { return status_; }
    int Error() const { return error_; }
    // The mount of the open directory, for the walk below it.
    MountRef Mount() const;
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    int Fd() const { return fd_; }
    uint64_t Device() const { return device_; }
    uint64_t Inode() const { return inode_; }

    // The next entry; false at the end of the directory or when reading
    // fails (both end the directory for the caller). An entry that vanishes
    // before it can be stat'ed is passed over, and so is one that may not
    // be looked up (Denied() tells); any other failure of the look-up ends
    // the directory as a failed read does.
    bool Next(DirEntry& entry);
    // The errno of a read or look-up that failed part-way (0 when the end
    // was reached).
    int ReadError() const { return readError_; }
    // Whether an entry could not be looked up for lack of permission.
    bool Denied() const { return denied_; }
    // Types only: Next looks up no entry whose type the directory itself
    // gives, so non-directories come without size and read-only bit.
    void SetTypesOnly(bool typesOnly) { typesOnly_ = typesOnly; }

    // Hand the descriptor over to the caller, who closes it; the stream is
    // closed afterwards.
    int ReleaseFd();

private:
    bool Fill();
    OpenStatus OpenWithin(int parentFd, const char* name, uint64_t inode, const MountRef& within, bool byPath);
    // Take `fd`, a directory of this device, inode and mount, as the open
    // stream, read from its start.
    void Adopt(int fd, uint64_t device, uint64_t inode, uint64_t mountId, bool knowsMountId);

    char* buffer_;
    size_t bufferBytes_;
    int fd_ = -1;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
    uint64_t mountId_ = 0;
    bool knowsMountId_ = false;
    OpenStatus status_ = OpenStatus::Missing;
    int error_ = 0;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool done_ = false;
    int readError_ = 0;
    bool denied_ = false;
    bool typesOnly_ = false;
};

// Where `name` below the open directory `dirFd` (links not followed) lies
// from the mount `within`: Opened when it is a directory on that mount and
// no mount point of its own; OtherMount; Missing when it is gone or no
// directory; otherwise the status of the error, which `error` holds.
OpenStatus PlaceSubdir(int dirFd, const char* name, const MountRef& within, int& error);

// Open `name` below `parentFd` as a directory without following a final
// link and check that it is still the directory (device, inode) it was;
// "..", too, so that a walk climbs back up without starting at the top.
// The descriptor, or -1 with `status` saying why (Missing when it is
// another directory now) and `error` the system's reason.
int ReopenDirectory(int parentFd, const char* name, uint64_t device, uint64_t inode, OpenStatus& status,
                    int& error);

void CloseFd(int fd);

// Whether every directory of the file system holding directory `fd` reports
// the device of its mount, and lists subdirectories under their own inode
// numbers: true of the plain local file systems, not of those with
// subvolumes or stacked layers.
bool DevicePerMount(int fd);

// How many more descriptors the process can open now: its limit less those
// it already holds (standard streams, locks, open directories). At most
// 65536 are counted.
int FreeDescriptors();

// Test hooks: false makes every walk find mount crossings through statx, as
// on a kernel without openat2; and without statx, as on a kernel older
// than it, through the mount ids that /proc gives.
void SetOpenat2Usable(bool usable);
void SetStatxUsable(bool usable);
// Test hook: false makes every entry's type unknown, as on a file system
// whose directories do not record it, so that every entry is looked up.
void SetEntryTypesUsable(bool usable);

}  // namespace quentar
