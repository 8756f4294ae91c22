#pragma once
// A file's id as the removals keep and compare it.

#include <cstdint>

// The id of a file on its volume: the 64-bit id where it names one file, else the 128-bit id
// the system gives for it (ReFS and a Dev Drive answer all ones for a 64-bit id that does not
// fit). Ids of the two widths never compare equal.
struct FileKey {
    uint64_t low = 0;
    uint64_t high = 0;
    bool wide = false;  // the 128-bit id

    static FileKey Narrow(uint64_t id) { return FileKey{id, 0, false}; }
    bool operator==(const FileKey& other) const {
        return low == other.low && high == other.high && wide == other.wide;
    }
    bool operator!=(const FileKey& other) const { return !(*this == other); }
    bool operator<(const FileKey& other) const {
        if (wide != other.wide) return !wide;
        if (high != other.high) return high < other.high;
        return low < other.low;
    }
};
