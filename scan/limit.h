// How a file counts toward its subtree's size, and where the size limit
// stops the subtree: the one place every walk asks. Private to scan/.
//
// The reference walk tests each file in the order found: the file's own
// size (not its rounded size) against what is left below SizeLimit, on the
// true sum, before the rounded size is added, so a total that passes may
// end above the limit by less than a cluster. A walk in any other order
// (the pool's readers and look-ups add up at once) can tell only what stops
// the subtree in every order: a file over the limit by itself, or a total
// past the limit by more than a cluster (the last file of an order that
// passes leaves the total at most a cluster above the limit). A subtree
// that ends between the limit and that bound is measured again in the
// reference order.
#pragma once

#include <cstdint>

#include "scan/measure.h"

namespace quentar::scan {

// What a file of `bytes` counts: whole clusters, rounded down, plus one.
inline uint64_t RoundedSize(uint64_t bytes, uint64_t cluster) { return (bytes / cluster + 1) * cluster; }

// How the limit is tested while reading.
enum class LimitRule {
    Exact,  // the reference order: running total + file size > limit
    Bound,  // any order: only what is over the limit in every order
};

class LimitTest {
public:
    LimitTest(LimitRule rule, uint64_t cluster)
        : rule_(rule), cluster_(cluster), bound_(static_cast<uint64_t>(SizeLimit) + cluster) {}

    // Count a file of `bytes` into `total`; false when it stops the subtree.
    bool Count(uint64_t& total, uint64_t bytes) const {
        if (rule_ == LimitRule::Exact) {
            // The total never exceeds the limit by a cluster here and file
            // sizes stay below 2^63, so the true sum cannot wrap.
            if (total + bytes > static_cast<uint64_t>(SizeLimit)) return false;
            total += RoundedSize(bytes, cluster_);
            return true;
        }
        if (bytes > static_cast<uint64_t>(SizeLimit)) return false;
        total += RoundedSize(bytes, cluster_);
        return !OverInEveryOrder(total);
    }
    // Whether `total`, some of the subtree's files summed in any order, is
    // over the limit in every order.
    bool OverInEveryOrder(uint64_t total) const { return total > bound_; }
    // Whether the finished total of a walk in any order that did not stop
    // is past the limit: then only the reference order can tell.
    static bool OrderDecides(uint64_t total) { return total > static_cast<uint64_t>(SizeLimit); }

private:
    LimitRule rule_;
    uint64_t cluster_;
    uint64_t bound_;
};

}  // namespace quentar::scan
