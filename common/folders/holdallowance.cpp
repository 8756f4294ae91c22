// The shared count of the entries a removal holds open, and the files it has met.
#include "holdallowance.h"

#include <algorithm>

bool HoldAllowance::Take() noexcept {
    const std::lock_guard<tavrene::SlimLock> guard(m_lock);
    if (m_closed || m_held >= m_most) return false;
    // The count goes up first, so the peak includes the hold being granted.
    m_peak = std::max(m_peak, ++m_held);
    return true;
}

void HoldAllowance::GiveBack(size_t count) noexcept {
    const std::lock_guard<tavrene::SlimLock> guard(m_lock);
    // Capped so that the unsigned count cannot wrap: giving back 5 with 3 held leaves 0.
    m_held -= std::min(count, m_held);
}

void HoldAllowance::Close() noexcept {
    const std::lock_guard<tavrene::SlimLock> guard(m_lock);
    // Nothing resets this. Later GiveBack calls still lower the count, but Take goes on refusing.
    m_closed = true;
}

size_t HoldAllowance::Peak() const noexcept {
    const std::lock_guard<tavrene::SlimLock> guard(m_lock);
    return m_peak;
}

bool HoldAllowance::FirstMeeting(uint32_t volume, const FileKey& fileId) {
    const std::lock_guard<tavrene::SlimLock> guard(m_lock);
    return m_filesMet.emplace(volume, fileId).second;
}

void HoldAllowance::Keep(uint32_t volume, const FileKey& fileId) {
    const std::lock_guard<tavrene::SlimLock> guard(m_lock);
    m_filesKept.emplace(volume, fileId);
    if (fileId.wide) m_keepsWideIds = true;
}

bool HoldAllowance::Kept(uint32_t volume, const FileKey& fileId) const {
    const std::lock_guard<tavrene::SlimLock> guard(m_lock);
    return m_filesKept.count({volume, fileId}) != 0;
}

bool HoldAllowance::KeepsWideIds() const {
    const std::lock_guard<tavrene::SlimLock> guard(m_lock);
    return m_keepsWideIds;
}
