// The taking threads of a removal: leaves handed over as the walk finds them, taken on up to the
// given count of threads, held within the allowance of holds, their marks checked one at a
// time by a thread of their own; the holds made room for when the platform runs out of open
// files.
#include "leaftaker.h"

#include <algorithm>
#include <mutex>
#include <system_error>

namespace tavrene {
namespace removal {

LeafTaker::~LeafTaker() {
    {
        const std::lock_guard<tavrene::SlimLock> guard(m_lock);
        m_abandoned = true;
    }
    m_wake.notify_all();
    m_checkWake.notify_all();
    for (std::thread& helper : m_helpers) helper.join();
    if (m_checker.joinable()) m_checker.join();
    m_holds.GiveBack(m_heldIndices.size() + m_toCheck.size());
}

// Hands a leaf to the taking threads; false once the take has failed.
bool LeafTaker::Add(DoomedEntry leaf) {
    size_t waiting;
    size_t toCheck;
    {
        const std::lock_guard<tavrene::SlimLock> guard(m_lock);
        if (m_failure) return false;
        m_leaves.push_back(std::move(leaf));
        waiting = m_leaves.size() - m_next;
        toCheck = m_toCheck.size();
    }
    m_wake.notify_one();
    if (!m_checker.joinable() && !m_noChecker && toCheck > kLeavesPerThread) {
        try {
            m_checker = std::thread([this] { CheckWork(); });
        } catch (const std::system_error&) {
            m_noChecker = true;  // the walking thread checks them all once the take is over
        }
    }
    if (m_helpers.size() + 1 < m_maxThreads && waiting > kLeavesPerThread * (m_helpers.size() + 1)) {
        try {
            m_helpers.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            m_maxThreads = static_cast<unsigned>(m_helpers.size() + 1);  // no more threads
        }
    }
    return true;
}

// Ends the walk: this thread takes with the others until every leaf is taken; the first
// failure, if any, is handed back.
std::exception_ptr LeafTaker::Finish() {
    {
        const std::lock_guard<tavrene::SlimLock> guard(m_lock);
        m_walkDone = true;
    }
    m_wake.notify_all();
    Work();
    for (std::thread& helper : m_helpers) helper.join();
    m_helpers.clear();
    {
        const std::lock_guard<tavrene::SlimLock> guard(m_lock);
        m_takingDone = true;
    }
    m_checkWake.notify_all();
    if (m_checker.joinable()) m_checker.join();
    if (!m_failure) CheckWork();
    return m_failure;
}

void LeafTaker::LetGo(unsigned threads, NotAsFound& deleted, NotAsFound& readOnlyLost) {
    tavrene::SlimLock lostLock;
    for (const DoomedEntry& leaf : m_leaves) {
        if (leaf.readOnlyLost) readOnlyLost.Add(leaf.path);
    }
    ForEachOnThreads(m_leaves.size(), threads, [&](size_t i) {
        const MarkTakenBack result = LetGoOfLeaf(m_leaves[i]);
        if (result.unmarked && result.readOnlyBack) return;
        const std::lock_guard<tavrene::SlimLock> guard(lostLock);
        (result.unmarked ? readOnlyLost : deleted).Add(m_leaves[i].path);
    });
    m_holds.GiveBack(m_heldIndices.size() + m_toCheck.size());
    m_heldIndices.clear();
    m_toCheck.clear();
}

// Marks every held leaf for deletion, on up to threads threads; throws at the first refusal.
void LeafTaker::MarkHeld(unsigned threads) {
    ForEachOnThreads(m_heldIndices.size(), threads, [&](size_t i) {
        DoomedEntry& leaf = m_leaves[m_heldIndices[i]];
        if (!leaf.marked) MarkHeldLeaf(leaf, m_volumeForm);
    });
}

// The holds given back once the held leaves are deleted.
void LeafTaker::HoldsDone() {
    m_holds.GiveBack(m_heldIndices.size());
    m_heldIndices.clear();
}

void LeafTaker::Stop(std::exception_ptr failure) {
    {
        const std::lock_guard<tavrene::SlimLock> guard(m_lock);
        if (!m_failure) m_failure = std::move(failure);
    }
    m_wake.notify_all();
    m_checkWake.notify_all();
}

// Out of open files: no more holds, and some of those made let go (to be checked only),
// so that the take can go on: those whose marks are checked first, then those still to be
// checked, each checked now. False when there is nothing left to let go.
bool LeafTaker::MakeRoom() {
    m_holds.Close();
    // The leaves themselves stay in place as the walk adds more; the deque's index does not.
    std::vector<DoomedEntry*> letGo;
    {
        const std::lock_guard<tavrene::SlimLock> guard(m_lock);
        while (letGo.size() < kHoldsFreedWhenOutOfFiles && !m_heldIndices.empty()) {
            letGo.push_back(&m_leaves[m_heldIndices.back()]);
            m_heldIndices.pop_back();
        }
        while (letGo.size() < kHoldsFreedWhenOutOfFiles && !m_toCheck.empty()) {
            letGo.push_back(&m_leaves[m_toCheck.back()]);
            m_toCheck.pop_back();
        }
    }
    m_holds.GiveBack(letGo.size());
    size_t freed = 0;
    for (DoomedEntry* letGoLeaf : letGo) {
        DoomedEntry& leaf = *letGoLeaf;
        CheckMarkOnce(leaf);
        const MarkTakenBack result =
            leaf.marked ? ClearDeleteDisposition(leaf.held.get(), leaf.mark) : MarkTakenBack{true, true};
        if (result.unmarked) {
            if (!result.readOnlyBack) leaf.readOnlyLost = true;
            leaf.held.reset();
            leaf.marked = false;
            leaf.checked = true;
            ++freed;
        }
    }
    return freed != 0;
}

// Checks the mark of a held leaf not checked yet, tried again within the allowance while
// another program maps it; throws the last refusal.
void LeafTaker::CheckMarkOnce(DoomedEntry& leaf) {
    if (!leaf.marked && !leaf.markChecked) Retrying(m_retries, [&] { CheckHeldMark(leaf, m_volumeForm); });
}

// Checks the marks of the leaves waiting for it, one at a time, each tried again within the
// allowance while another program maps it, until none is left once the take is over; a leaf
// checked is held for the deletes. The first that stays refused stops everything.
void LeafTaker::CheckWork() noexcept {
    for (;;) {
        size_t index;
        DoomedEntry* checkedLeaf;
        {
            std::unique_lock<tavrene::SlimLock> guard(m_lock);
            m_checkWake.wait(guard, [this] { return m_failure || m_abandoned || !m_toCheck.empty() || m_takingDone; });
            if (m_failure || m_abandoned || m_toCheck.empty()) return;
            index = m_toCheck.front();
            m_toCheck.pop_front();
            checkedLeaf = &m_leaves[index];
        }
        DoomedEntry& leaf = *checkedLeaf;
        try {
            CheckMarkOnce(leaf);
        } catch (...) {
            {
                // Still held: let go with the rest.
                const std::lock_guard<tavrene::SlimLock> guard(m_lock);
                m_heldIndices.push_back(index);
            }
            Stop(std::current_exception());
            return;
        }
        const std::lock_guard<tavrene::SlimLock> guard(m_lock);
        m_heldIndices.push_back(index);
    }
}

bool LeafTaker::MetBeforeByWideId(const DoomedEntry& leaf) {
    const tavrene::UniqueHandle handle =
        OpenDoomedEntry(leaf, m_volumeForm, ntfile::kShareAll, FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    FileKey id;
    if (!ntfile::WideFileId(handle.get(), id) || m_holds.FirstMeeting(m_volume, id)) return false;
    return ntfile::NameCount(handle.get()) != 1;
}

// Takes the leaf, held if the allowance grants it; another name of a file taken is only
// checked, and taken like any other when the file turns out to have one name. A file whose
// 64-bit id is all ones is met by its 128-bit id first.
void LeafTaker::Take(DoomedEntry& leaf, size_t index) {
    if (!leaf.isFolder && ntfile::IdBeyond64Bits(leaf.listedId)) {
        if (Retrying(m_retries, [&] { return MetBeforeByWideId(leaf); })) {
            leaf.otherName = true;
            return;
        }
    } else if (leaf.otherName) {
        if (Retrying(m_retries, [&] { return CheckOtherName(leaf, m_volumeForm); })) return;
        leaf.otherName = false;
    }
    bool hold = m_holds.Take();
    bool held;
    try {
        held = Retrying(m_retries, [&] { return TakeLeaf(leaf, m_volumeForm, hold); });
    } catch (const RemoveTreeError& error) {
        if (hold) m_holds.GiveBack(1);
        if (error.Win32Error() != ERROR_TOO_MANY_OPEN_FILES || !MakeRoom()) throw;
        hold = false;
        held = Retrying(m_retries, [&] { return TakeLeaf(leaf, m_volumeForm, false); });
    }
    if (hold && !held) m_holds.GiveBack(1);
    if (!held) return;
    const bool toCheck = !leaf.marked && !leaf.markChecked;
    {
        const std::lock_guard<tavrene::SlimLock> guard(m_lock);
        if (toCheck) m_toCheck.push_back(index);
        else m_heldIndices.push_back(index);
    }
    if (toCheck) m_checkWake.notify_one();
}

void LeafTaker::Work() noexcept {
    for (;;) {
        DoomedEntry* leaf;
        size_t index;
        {
            std::unique_lock<tavrene::SlimLock> guard(m_lock);
            m_wake.wait(guard, [this] {
                return m_failure || m_abandoned || m_next < m_leaves.size() || m_walkDone;
            });
            if (m_failure || m_abandoned || m_next == m_leaves.size()) return;
            index = m_next++;
            leaf = &m_leaves[index];
        }
        try {
            Take(*leaf, index);
        } catch (...) {
            Stop(std::current_exception());
            return;
        }
    }
}

}  // namespace removal
}  // namespace tavrene
