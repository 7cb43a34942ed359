// The listing of the watched directory's immediate subdirectories.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/dirwalk.h"
#include "scan/measure.h"
#include "scan/shortname.h"
#include "scan/walker.h"

namespace quentar {

SubdirNode* SubdirList = nullptr;
int32_t SubdirCount = 0;

namespace {

constexpr size_t ListBufferBytes = 32 * 1024;

ListResult Failure(ListResult result, int cause) {
    result.value = MeasureError;
    result.cause = cause;
    return result;
}

}  // namespace

void FreeSubdirNode(SubdirNode* node) {
    if (!node) return;
    scan::ReleaseBlock(node->name);
    scan::ReleaseBlock(node->realName);
    scan::ReleaseBlock(node);
}

void FreeSubdirList() {
    while (SubdirNode* node = SubdirList) {
        SubdirList = node->next;
        FreeSubdirNode(node);
    }
}

void FailureText(const ListResult& result, char* out, size_t bytes) {
    FailureText(result.cause, "the directory", out, bytes);
}

ListResult ListSubdirs(const char* path) {
    SubdirCount = 0;
    ListResult result;
    // On the heap: batch runs must manage with a small stack.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[ListBufferBytes]);
    if (!buffer) return Failure(result, OutOfMemoryCause);
    DirStream stream(buffer.get(), ListBufferBytes);
    // A listing that cannot even start is no empty directory: taken for
    // one, it would make every directory of the table look vanished.
    if (!stream.Open(CurrentDirFd, path)) return Failure(result, stream.Error());
    const MountRef mount = stream.Mount();
    stream.SetTypesOnly(true);
    DirEntry entry;
    bool outOfMemory = false;
    while (stream.Next(entry)) {
        if (!(entry.attribute & AttrDirectory) || entry.name[0] == '.') continue;
        int error = 0;
        const OpenStatus place = PlaceSubdir(stream.Fd(), entry.name, mount, error);
        // A mount point, or gone since it was listed: not listed. One that
        // may not be looked up is measured as any other, and says so there.
        if (place == OpenStatus::OtherMount || place == OpenStatus::Missing) continue;
        if (place == OpenStatus::Opened || place == OpenStatus::Denied) error = 0;
        if (SubdirCount == MaxSubdirs) {
            ++result.notListed;  // counted, so that the user can be told
            continue;
        }

        auto* node = static_cast<SubdirNode*>(scan::AllocateBlock(sizeof(SubdirNode), path));
        if (!node) {
            outOfMemory = true;
            break;
        }
        node->name = static_cast<char*>(scan::AllocateBlock(ShortNameChars + 2, path));
        node->realName = node->name ? scan::CopyName(entry.name, path) : nullptr;
        if (!node->realName) {
            scan::ReleaseBlock(node->name);
            scan::ReleaseBlock(node);
            outOfMemory = true;
            break;
        }
        // Provisional; the short names are settled once the listing is whole.
        std::snprintf(node->name, ShortNameChars + 1, "%s", entry.name);
        node->size = 0;
        node->error = error;
        node->next = SubdirList;
        SubdirList = node;
        ++SubdirCount;
    }
    // A listing cut short by a read error would make the directories not
    // yet read look vanished.
    const int readError = stream.ReadError();
    stream.Close();

    // The nodes of this listing: the first SubdirCount of the list.
    std::unique_ptr<const char*[]> realNames(new (std::nothrow) const char*[MaxSubdirs]);
    std::unique_ptr<char*[]> shortNames(new (std::nothrow) char*[MaxSubdirs]);
    if (!realNames || !shortNames) return Failure(result, OutOfMemoryCause);
    int n = 0;
    for (SubdirNode* node = SubdirList; node && n < SubdirCount; node = node->next, ++n) {
        realNames[n] = node->realName;
        shortNames[n] = node->name;
    }
    AssignShortNames(n, realNames.get(), shortNames.get());
    if (outOfMemory) return Failure(result, OutOfMemoryCause);
    if (readError != 0) return Failure(result, readError);
    return result;
}

}  // namespace quentar
