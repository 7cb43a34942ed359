// Building directory trees for the measurement and Update tests: sparse
// files of exact sizes, chains deeper than PATH_MAX, and a removal that
// works at any depth.
#pragma once

#include <cstdint>
#include <string>

namespace quentar::testing {

// Directories on the way are created as needed; paths are relative to root.
void MakeDirs(const std::string& root, const std::string& rel);
// A sparse file of exactly `size` bytes (no data blocks needed).
void MakeFile(const std::string& root, const std::string& rel, uint64_t size);
void MakeLink(const std::string& root, const std::string& rel, const std::string& target);

// `depth` nested directories named `name` below root/rel, built through
// descriptors; a file of `fileSize` bytes at the bottom when fileSize >= 0;
// when sideFileSize >= 0, beside each level's `name` a directory "side"
// holding one file "f" of that size.
void MakeChain(const std::string& root, const std::string& rel, int depth, const std::string& name,
               int64_t fileSize, int64_t sideFileSize = -1);

// Remove a tree of any depth, one directory open at a time; missing is fine.
void RemoveTree(const std::string& path);

// Changes the current directory for the object's lifetime. Failing to
// change into it, or back at the end, fails the test.
class CwdGuard {
public:
    explicit CwdGuard(const std::string& dir);
    ~CwdGuard();
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

private:
    int saved_ = -1;
};

}  // namespace quentar::testing
