#pragma once
// The threads that take the files and links of a removal while its walk goes on, and check
// the delete marks of those held.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "holdallowance.h"
#include "retrybudget.h"
#include "takenentries.h"
#include "../win/slimlock.h"

namespace tavrene {
namespace removal {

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
    // volume: the serial number of the leaves' volume, under which the run meets their files.
    LeafTaker(DWORD volumeForm, uint32_t volume, unsigned maxThreads, RetryBudget* retries, HoldAllowance& holds)
        : m_volumeForm(volumeForm), m_volume(volume), m_maxThreads(maxThreads), m_retries(retries), m_holds(holds) {}
    LeafTaker(const LeafTaker&) = delete;
    LeafTaker& operator=(const LeafTaker&) = delete;
    // Stops the threads and gives back the holds of the leaves still held; the handles close
    // with the leaves.
    ~LeafTaker();

    // Hands a leaf to the taking threads; false once the take has failed.
    bool Add(DoomedEntry leaf);

    // Records a failure of the walk; the taking threads stop.
    void Fail(std::exception_ptr failure) { Stop(std::move(failure)); }

    // Ends the walk: this thread takes with the others until every leaf is taken and every
    // held leaf's mark is checked; the first failure, if any, is handed back.
    std::exception_ptr Finish();

    // Every leaf handed over (only once Finish has returned).
    std::deque<DoomedEntry>& Leaves() { return m_leaves; }

    // Entries that could not be put back as they were found: how many, and the first.
    struct NotAsFound {
        size_t count = 0;
        std::wstring first;
        void Add(const std::wstring& path) {
            if (count++ == 0) first = path;
        }
    };
    // Lets go of every leaf still held, on up to threads threads, and gives their holds back;
    // the entries whose mark the system would not take back (deleted as they closed) go to
    // deleted, those that lost their read-only attribute to readOnlyLost.
    void LetGo(unsigned threads, NotAsFound& deleted, NotAsFound& readOnlyLost);

    // Marks every held leaf for deletion, on up to threads threads; throws at the first refusal.
    void MarkHeld(unsigned threads);

    // The holds given back once the held leaves are deleted.
    void HoldsDone();

private:
    void Stop(std::exception_ptr failure);
    // Out of open files: no more holds, and some of those made let go to be checked only;
    // false when there is nothing left to let go.
    bool MakeRoom();
    // Checks the mark of a held leaf not checked yet, tried again within the allowance while
    // another program maps it; throws the last refusal.
    void CheckMarkOnce(DoomedEntry& leaf);
    // The checking thread's loop: the marks of the leaves waiting, one at a time.
    void CheckWork() noexcept;
    // For a file whose 64-bit id is all ones: true when the run met it before by its 128-bit id,
    // read through a handle that asks only for attributes (which no hold of the run refuses),
    // and it has several names; false the first time, or where the system gives no such id.
    // Throws when it cannot be opened.
    bool MetBeforeByWideId(const DoomedEntry& leaf);
    // Takes one leaf, held if the allowance grants it.
    void Take(DoomedEntry& leaf, size_t index);
    // A taking thread's loop: the leaves not taken yet, one at a time.
    void Work() noexcept;

    const DWORD m_volumeForm;
    const uint32_t m_volume;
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
