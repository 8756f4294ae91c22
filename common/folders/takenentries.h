#pragma once
// The entries of a removal being taken and deleted: the folder nodes and entries of the walk,
// the checked opens, the take and the delete of an entry, the retries while another program
// holds one, and the running of work on several threads.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
    bool readOnly = false;               // as listed, until a handle showed it read-only
    bool top = false;
    std::shared_ptr<FolderNode> folder;  // for a plain folder: its node
    tavrene::UniqueHandle held;          // taken: opened with no sharing, its mark checked
    DeleteMark mark;                     // how it was marked
    bool checked = false;                // taken, then let go: deleted by name later
    bool otherName = false;              // another name of a file taken under its first name
    bool shared = false;                 // held with sharing: others hold it with delete sharing
    bool marked = false;                 // held with its delete mark set
    bool markChecked = false;            // held, its mark set and taken back once
    bool readOnlyLost = false;           // its mark was taken back, its read-only attribute not
    bool idShared = false;               // another entry of its folder's listing shows its id (Wine only)
    bool heldWritesAttributes = false;   // held was opened with the right to write attributes
};

// Opens a file, link or emptied folder with delete access and the given sharing, and checks
// that it is the entry listed: the top entry by its whole path; any other by name in its
// checked parent, then where the platform follows Unix links by its whole path (what it
// resolves to), elsewhere by its id against the listing's (an open that stops at links names
// the entry itself). Where that path differs from the one expected only in dots and spaces at
// the end of names (Wine cuts them from final paths), the entry must also have the listed id,
// which no other entry of its folder shows (a link to a sibling shows the sibling's). access 0
// asks for what a delete needs.
tavrene::UniqueHandle OpenDoomedEntry(const DoomedEntry& entry, DWORD volumeForm, DWORD share,
                                      DWORD access = 0);

// Checks that another name of a file taken under its first name is that entry itself, with
// an open that asks only for attributes, which the first name's hold does not refuse; the name
// is deleted once the first name is gone. False when the file has one name only: its id was
// met before but names another file, and it is to be taken like any other. Throws when it
// cannot be opened or is not itself.
bool CheckOtherName(const DoomedEntry& entry, DWORD volumeForm);

// True when the entry no longer opens under its name.
bool Gone(const DoomedEntry& entry);

// Sets the entry's delete mark through handle (opened with the right to write attributes when
// writesAttributes, and with share) with the read-only attribute as the file has it, not as the
// listing showed it: a name of a file with several shows the attribute as it was last changed
// through that name. A mark refused with access denied where the handle shows the file
// read-only is set again as a read-only entry's (entry.readOnly then says so), through a handle
// opened again with the right to write attributes where the first lacks it (handle and
// writesAttributes then name the new one; an empty handle, left by such an open refused, is
// opened first). False, with the last error set, when the system refuses; throws when the entry
// cannot be opened again.
bool MarkAsTheFileHasIt(DoomedEntry& entry, tavrene::UniqueHandle& handle, bool& writesAttributes,
                        DWORD volumeForm, DWORD share, DeleteMark* mark);

// Marks the entry for deletion through a checked handle (MarkAsTheFileHasIt); the mark takes
// effect as the handle closes. A folder refused as not empty yet (deleted names can linger
// until their last handle closes) is marked again after a pause. A folder is checked to be gone
// then: a platform that tests for contents only as the handle closes (Wine) keeps a folder that
// still holds a lingering name without a word, so it is marked again after a pause, and its
// removal fails if it stays.
void DeleteEntry(DoomedEntry& entry, DWORD volumeForm);

// DeleteEntry, tried again after a pause while another program holds the entry and the
// allowance (if any) lasts; throws the last refusal once it is over.
void DeleteEntryRetrying(DoomedEntry& entry, DWORD volumeForm, RetryBudget* retries);

// Takes a file, link or junction: opens it with no sharing, so that an open handle of another
// program is found now. One whose other holders all share delete access is opened with
// sharing and its mark checked at once: it counts as held where the mark has legacy semantics
// (its name would stay until they let go), and is taken like any other where it has POSIX
// semantics (its name goes as the run's handle closes, whatever they hold). With hold, the
// handle is kept and the mark of one held without sharing is left for CheckHeldMark; without,
// the mark is checked now and the entry let go. True when it is held.
bool TakeLeaf(DoomedEntry& leaf, DWORD volumeForm, bool hold);

// Checks the delete mark of a leaf held without sharing (set, then taken back, one entry of the
// run at a time), so that a mapped image of another program is found before anything is
// deleted, while a run cut off meanwhile loses at most that one. One whose mark the system
// will not take back stays held marked: closing its handle deletes it, so it is held until the
// deletes, or deleted as the take is let go (and counted so). Throws when the system refuses
// the mark.
void CheckHeldMark(DoomedEntry& leaf, DWORD volumeForm);

// Marks a held leaf for deletion, as the last step before the deletes; throws when the system
// refuses, or gives a leaf held with sharing a mark that would leave its name to the other
// holders (legacy semantics; the mark is then taken back).
void MarkHeldLeaf(DoomedEntry& leaf, DWORD volumeForm);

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

}  // namespace removal
}  // namespace tavrene
