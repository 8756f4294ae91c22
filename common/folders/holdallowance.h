#pragma once
// How many entries the removals of one run may hold open at once.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "fileid.h"
#include "../win/slimlock.h"

// Every handle a removal holds costs the system an open file (under Wine a descriptor of its
// server, which all the session's programs share): a removal holds at most this many entries
// at once and only checks the rest.
constexpr size_t kMostEntriesHeld = 16384;

// The holds the removals of one run share: granted while fewer than the most are held, none
// once the platform has run out of open files; and the files they have met, so that a file
// with several names is taken once.
class HoldAllowance {
public:
    explicit HoldAllowance(size_t most = kMostEntriesHeld) : m_most(most) {}
    // One more hold: false when the allowance is used up or closed.
    bool Take() noexcept;
    // Gives back holds that were let go.
    void GiveBack(size_t count) noexcept;
    // Grants no more holds: the platform refused an open for want of files.
    void Close() noexcept;
    // The most holds under way at once so far.
    size_t Peak() const noexcept;
    // True the first time the run's removals meet the file (by volume and file id); false for
    // its other names, which are removed by name without opening the file a second time with
    // no sharing (that open would be refused: sharing belongs to the file, not the name).
    bool FirstMeeting(uint32_t volume, const FileKey& fileId);
    // Notes a file kept back from every removal of the run (the uninstaller a waiting caller
    // runs from), so that its other names can be kept back too.
    void Keep(uint32_t volume, const FileKey& fileId);
    // True for a file noted by Keep.
    bool Kept(uint32_t volume, const FileKey& fileId) const;
    // True when Keep has noted a file known by its 128-bit id.
    bool KeepsWideIds() const;

private:
    const size_t m_most;
    mutable tavrene::SlimLock m_lock;
    size_t m_held = 0;
    size_t m_peak = 0;
    bool m_closed = false;
    std::set<std::pair<uint32_t, FileKey>> m_filesMet;
    std::set<std::pair<uint32_t, FileKey>> m_filesKept;
    bool m_keepsWideIds = false;
};
