#pragma once
// The entries of a removal being taken and deleted: the folder nodes and entries of the walk,
// the checked opens, the take and the delete of an entry, the retries while another program
// holds one, and the threads that take files and links while the walk goes on.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "holdallowance.h"
#include "ntfile.h"
#include "removetreeerror.h"
#include "retrybudget.h"
#include "../win/slimlock.h"
#include "../win/uniquehandles.h"

namespace tavrene {
namespace removal {

using ntfile::DeleteMark;
using ntfile::MarkTakenBack;

// Pauses before another attempt at an entry that another program holds: the first, doubled
// each time up to the longest.
constexpr DWORD kFirstHeldRetryPauseMs = 50;
constexpr DWORD kLongestHeldRetryPauseMs = 400;
// A thread is worth starting for this many leaves.
constexpr size_t kLeavesPerThread = 64;
// Holds let go, to be checked only, when the platform runs out of open files during a take.
constexpr size_t kHoldsFreedWhenOutOfFiles = 256;

// A folder of the tree, open from the walk until it is deleted after everything inside it, or
// let go.
struct FolderNode {
    std::wstring path;
    std::wstring expectedFinalPath;
    std::wstring name;                    // its name in the parent
    std::shared_ptr<FolderNode> parent;   // null for the top entry's parent
    tavrene::UniqueHandle handle;         // checked; closed once the folder is deleted
    bool handleCanDelete = false;         // the handle was opened with DELETE access
    bool shared = false;                  // opened with sharing: another program has it open
    bool readOnly = false;
    bool top = false;                     // opened and checked by its whole path
    ULONGLONG id = 0;
};

// One entry to take and delete: where it is, what its handle must resolve to, whether the
// platform treats it as a folder (an emptied folder, a junction or a folder link), and how it
// is opened: by name in its checked parent folder, or by its whole path (the top entry).
struct DoomedEntry {
    std::wstring path;
    std::wstring expectedFinalPath;
    bool isFolder;
    std::shared_ptr<FolderNode> parent;
    std::wstring name;
    ULONGLONG listedId = 0;
    bool readOnly = false;
    bool top = false;
    std::shared_ptr<FolderNode> folder;  // for a plain folder: its node
    tavrene::UniqueHandle held;          // taken: opened with no sharing, its mark checked
    DeleteMark mark;                     // how it was marked
    bool checked = false;                // taken, then let go: deleted by name later
    bool otherName = false;              // another name of a file taken under its first name
    bool marked = false;                 // held with its delete mark set
    bool markChecked = false;            // held, its mark set and taken back once
    bool readOnlyLost = false;           // its mark was taken back, its read-only attribute not
};

// Opens a file, link or emptied folder with delete access and the given sharing, and checks
// that it is the entry listed: the top entry by its whole path; any other by name in its
// checked parent, then where the platform follows Unix links by its whole path (what it
// resolves to), elsewhere by its id against the listing's (an open that stops at links names
// the entry itself).
// access 0 asks for what a delete needs.
tavrene::UniqueHandle OpenDoomedEntry(const DoomedEntry& entry, DWORD volumeForm, DWORD share,
                                      DWORD access = 0);

// Checks that another name of a file taken under its first name is that entry itself, with
// an open that asks only for attributes, which the first name's hold does not refuse; the name
// is deleted once the first name is gone. Throws when it cannot be opened or is not itself.
void CheckOtherName(const DoomedEntry& entry, DWORD volumeForm);

// True when the entry no longer opens under its name.
bool Gone(const DoomedEntry& entry);

// Marks the entry for deletion through a checked handle; the mark takes effect as the handle
// closes. A folder is checked to be gone then: a platform that tests for contents only as the
// handle closes (Wine) keeps a folder that still holds a lingering name without a word, so it
// is marked again after a pause, and its removal fails if it stays.
void DeleteEntry(const DoomedEntry& entry, DWORD volumeForm);

// DeleteEntry, tried again after a pause while another program holds the entry and the
// allowance (if any) lasts; throws the last refusal once it is over.
void DeleteEntryRetrying(const DoomedEntry& entry, DWORD volumeForm, RetryBudget* retries);

// Takes a file, link or junction: opens it with no sharing, so that an open handle of another
// program is found now. One whose other holders all share delete access is opened with
// sharing, its mark checked at once, and kept marked only where the mark has POSIX semantics
// (its name then goes whatever they hold). With hold, the handle is kept and its mark is left
// for CheckHeldMark; without, the mark is checked now and the entry let go. True when it is
// held.
bool TakeLeaf(DoomedEntry& leaf, DWORD volumeForm, bool hold);

// Checks the delete mark of a leaf held without sharing (set, then taken back, one entry of the
// run at a time), so that a mapped image of another program is found before anything is
// deleted, while a run cut off meanwhile loses at most that one. One whose mark the system
// will not take back stays held marked, so that closing it never deletes it. Throws when the
// system refuses the mark.
void CheckHeldMark(DoomedEntry& leaf);

// Marks a held leaf for deletion, as the last step before the deletes; throws when the system
// refuses.
void MarkHeldLeaf(DoomedEntry& leaf);

// Lets go of a held leaf: its mark, if set, taken back, then its handle closed. unmarked is
// false when the system kept the mark (the entry is deleted as its handle closes).
MarkTakenBack LetGoOfLeaf(DoomedEntry& leaf);

// The errors of an entry that another program holds open or is looking at.
inline bool HeldByAnotherProgram(unsigned long error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Runs attempt, and runs it again after a pause while another program holds the entry and the
// allowance (if any) lasts; throws the last refusal once it is over.
template <class Attempt>
auto Retrying(RetryBudget* retries, Attempt attempt) -> decltype(attempt()) {
    DWORD pause = kFirstHeldRetryPauseMs;
    for (;;) {
        try {
            return attempt();
        } catch (const RemoveTreeError& error) {
            if (retries == nullptr || !HeldByAnotherProgram(error.Win32Error())) throw;
            const unsigned long granted = retries->Take(pause);
            if (granted == 0) throw;
            Sleep(static_cast<DWORD>(granted));
            pause = std::min(pause * 2, kLongestHeldRetryPauseMs);
        }
    }
}

// Runs work(i) for every i below count on up to threads threads, this one included; the first
// exception stops the others from starting more and is rethrown once all have stopped.
template <class Work>
void ForEachOnThreads(size_t count, unsigned threads, Work work) {
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    tavrene::SlimLock failureLock;
    std::exception_ptr failure;
    const auto run = [&]() noexcept {
        for (size_t i; !stop.load() && (i = next.fetch_add(1)) < count;) {
            try {
                work(i);
            } catch (...) {
                const std::lock_guard<tavrene::SlimLock> guard(failureLock);
                if (!failure) failure = std::current_exception();
                stop.store(true);
            }
        }
    };
    std::vector<std::thread> helpers;
    const size_t wanted = std::min<size_t>(threads, count / kLeavesPerThread + 1);
    for (size_t i = 1; i < wanted; ++i) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // no more threads: fewer do the work
        }
    }
    run();
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

// Takes files and links on several threads while the walk is still finding them: each is
// independent of the others, and an open mostly waits, so the waits overlap. A thread is
// started for every kLeavesPerThread leaves waiting, up to the given count; the walking
// thread joins in once the walk is over. Each leaf is held while the allowance lasts and only
// checked after that. The marks of the leaves held are checked one at a time, as they are
// taken, by a thread of their own once kLeavesPerThread wait for it, and by the walking thread
// once the take is over. The first failure, of the walk, a take or a check, stops everything
// and is handed back by Finish.
class LeafTaker {
public:
    LeafTaker(DWORD volumeForm, unsigned maxThreads, RetryBudget* retries, HoldAllowance& holds)
        : m_volumeForm(volumeForm), m_maxThreads(maxThreads), m_retries(retries), m_holds(holds) {}
    LeafTaker(const LeafTaker&) = delete;
    LeafTaker& operator=(const LeafTaker&) = delete;
    ~LeafTaker() {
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
    bool Add(DoomedEntry leaf) {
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

    // Records a failure of the walk; the taking threads stop.
    void Fail(std::exception_ptr failure) { Stop(std::move(failure)); }

    // Ends the walk: this thread takes with the others until every leaf is taken; the first
    // failure, if any, is handed back.
    std::exception_ptr Finish() {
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

    // Every leaf handed over (only once Finish has returned).
    std::deque<DoomedEntry>& Leaves() { return m_leaves; }

    // Lets go of every leaf still held, and gives their holds back. The entries whose mark the
    // system would not take back, and those that lost their read-only attribute, are counted
    // with the first of each.
    struct NotAsFound {
        size_t count = 0;
        std::wstring first;
        void Add(const std::wstring& path) {
            if (count++ == 0) first = path;
        }
    };
    void LetGo(unsigned threads, NotAsFound& deleted, NotAsFound& readOnlyLost) {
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
    void MarkHeld(unsigned threads) {
        ForEachOnThreads(m_heldIndices.size(), threads, [&](size_t i) {
            DoomedEntry& leaf = m_leaves[m_heldIndices[i]];
            if (!leaf.marked) MarkHeldLeaf(leaf);
        });
    }

    // The holds given back once the held leaves are deleted.
    void HoldsDone() {
        m_holds.GiveBack(m_heldIndices.size());
        m_heldIndices.clear();
    }

private:
    void Stop(std::exception_ptr failure) {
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
    bool MakeRoom() {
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
    void CheckMarkOnce(DoomedEntry& leaf) {
        if (!leaf.marked && !leaf.markChecked) Retrying(m_retries, [&] { CheckHeldMark(leaf); });
    }

    // Checks the marks of the leaves waiting for it, one at a time, each tried again within the
    // allowance while another program maps it, until none is left once the take is over; a leaf
    // checked is held for the deletes. The first that stays refused stops everything.
    void CheckWork() noexcept {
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

    // Takes the leaf, held if the allowance grants it; another name of a file taken is only
    // checked.
    void Take(DoomedEntry& leaf, size_t index) {
        if (leaf.otherName) {
            Retrying(m_retries, [&] { CheckOtherName(leaf, m_volumeForm); });
            return;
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

    void Work() noexcept {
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

    const DWORD m_volumeForm;
    unsigned m_maxThreads;
    RetryBudget* const m_retries;
    HoldAllowance& m_holds;
    tavrene::SlimLock m_lock;
    tavrene::SlimCondition m_wake;
    std::deque<DoomedEntry> m_leaves;  // a deque keeps the leaves in place as it grows
    size_t m_next = 0;
    std::vector<size_t> m_heldIndices;  // the leaves held and checked
    std::deque<size_t> m_toCheck;       // the leaves held whose marks wait to be checked, in order
    tavrene::SlimCondition m_checkWake;
    std::thread m_checker;
    bool m_noChecker = false;   // no thread could be started for the checks
    bool m_takingDone = false;  // every leaf is taken: the checks left are the last
    bool m_walkDone = false;
    bool m_abandoned = false;  // the owner is going away
    std::exception_ptr m_failure;
    std::vector<std::thread> m_helpers;
};

}  // namespace removal
}  // namespace tavrene
