// The link-safe folder removal in two phases: the walk that takes every entry (held, or
// checked where holds run short) on several threads, the move-up of deep folders under Wine
// and its undoing, letting go, the deletes, and the empty-folder removal.
#include "removetree.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "ntfile.h"
#include "../text/textconversion.h"
#include "../win/uniquehandles.h"

using namespace tavrene::ntfile;

namespace {

// Pauses before another attempt at an entry that another program holds: the first, doubled
// each time up to the longest.
constexpr DWORD kFirstHeldRetryPauseMs = 50;
constexpr DWORD kLongestHeldRetryPauseMs = 400;
// Working threads: one per core, at least four (an open or a delete mostly waits), at most eight.
constexpr unsigned kMinRemovalThreads = 4;
constexpr unsigned kMaxRemovalThreads = 8;
// A thread is worth starting for this many leaves.
constexpr size_t kLeavesPerThread = 64;
// Where every open costs the depth of the whole path (Wine), a folder this many levels below
// the top folder, or below the last folder moved, is moved up into the top folder.
constexpr unsigned kLevelsBeforeMoveUp = 16;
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
    tavrene::UniqueHandle held;          // taken: opened and marked for deletion
    DeleteMark mark;                     // how it was marked
    bool checked = false;                // taken, then let go: deleted by name later
};

// A folder moved up into the top folder, and where it was.
struct MovedFolder {
    std::shared_ptr<FolderNode> node;
    std::shared_ptr<FolderNode> originalParent;
    std::wstring originalName;
    std::wstring originalPath;
};

DWORD DeleteAccess(bool readOnly) {
    return DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE | (readOnly ? FILE_WRITE_ATTRIBUTES : 0);
}

// Opens a file, link or emptied folder with delete access and the given sharing, and checks
// that it is the entry listed: the top entry by its whole path; any other by name in its
// checked parent, then where the platform follows Unix links by its whole path (what it
// resolves to), elsewhere by its id against the listing's (an open that stops at links names
// the entry itself).
tavrene::UniqueHandle OpenDoomedEntry(const DoomedEntry& entry, DWORD volumeForm, DWORD share) {
    const DWORD access = DeleteAccess(entry.readOnly);
    if (entry.top) {
        tavrene::UniqueHandle handle = OpenEntry(entry.path, access, true, share);
        if (!handle) ThrowLastError("cannot open", entry.path);
        if (!SamePath(FinalPath(handle.get(), entry.path, volumeForm, entry.expectedFinalPath.size()),
                      entry.expectedFinalPath)) {
            ThrowLinkError(entry.path);
        }
        return handle;
    }
    tavrene::UniqueHandle handle = OpenChild(entry.parent->handle.get(), entry.name, access, share);
    if (!handle) ThrowLastError("cannot open", entry.path);
    if (OpensFollowUnixLinks() && !entry.folder) {
        if (!SamePath(FinalPath(handle.get(), entry.path, volumeForm, entry.expectedFinalPath.size()),
                      entry.expectedFinalPath)) {
            ThrowLinkError(entry.path);
        }
    } else if (FileId(handle.get(), entry.path) != entry.listedId) {
        ThrowLinkError(entry.path);
    }
    return handle;
}

// True when the entry no longer opens under its name.
bool Gone(const DoomedEntry& entry) {
    if (entry.top) return GetFileAttributesW(entry.path.c_str()) == INVALID_FILE_ATTRIBUTES;
    return !OpenChild(entry.parent->handle.get(), entry.name, FILE_READ_ATTRIBUTES);
}

// Marks the entry for deletion through a checked handle; the mark takes effect as the handle
// closes. A folder is checked to be gone then: a platform that tests for contents only as the
// handle closes (Wine) keeps a folder that still holds a lingering name without a word, so it
// is marked again after a pause, and its removal fails if it stays.
void DeleteEntry(const DoomedEntry& entry, DWORD volumeForm) {
    DWORD pause = kFirstRetryPauseMs;
    for (int attempt = 1;; ++attempt) {
        {
            tavrene::UniqueHandle handle;
            if (entry.folder && entry.folder->handle && entry.folder->handleCanDelete) {
                handle = std::move(entry.folder->handle);
            } else {
                if (entry.folder) entry.folder->handle.reset();
                handle = OpenDoomedEntry(entry, volumeForm, kShareAll);
            }
            MarkForDeletion(handle.get(), entry.path, entry.isFolder, entry.readOnly);
        }
        if (!entry.isFolder || Gone(entry)) return;
        if (attempt == kDirectoryRemoveAttempts) {
            ThrowError("cannot remove folder", entry.path, ERROR_DIR_NOT_EMPTY);
        }
        Sleep(pause);
        pause *= 2;
    }
}

// The errors of an entry that another program holds open or is looking at.
bool HeldByAnotherProgram(unsigned long error) {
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

void DeleteEntryRetrying(const DoomedEntry& entry, DWORD volumeForm, RetryBudget* retries) {
    Retrying(retries, [&] { DeleteEntry(entry, volumeForm); });
}

// Takes a file, link or junction: opens it with no sharing and marks it for deletion, so that
// an open handle or a mapped image of another program is found now. One whose other holders
// all share delete access is opened with sharing, and kept only where the mark has POSIX
// semantics (its name then goes whatever they hold). With hold, the handle is kept, marked;
// without, the mark is taken back and the entry let go (kept all the same if the system
// refuses that, so that closing it never deletes it). True when it is held.
bool TakeLeaf(DoomedEntry& leaf, DWORD volumeForm, bool hold) {
    tavrene::UniqueHandle handle;
    bool shared = false;
    try {
        handle = OpenDoomedEntry(leaf, volumeForm, kShareNone);
    } catch (const RemoveTreeError& error) {
        if (error.Win32Error() != ERROR_SHARING_VIOLATION) throw;
        try {
            handle = OpenDoomedEntry(leaf, volumeForm, kShareAll);
        } catch (const RemoveTreeError&) {
            throw error;
        }
        shared = true;
    }
    DeleteMark mark;
    if (!SetDeleteDisposition(handle.get(), leaf.readOnly, &mark)) {
        ThrowLastError(leaf.isFolder ? "cannot remove folder" : "cannot delete file", leaf.path);
    }
    // With the legacy mark the name would stay until the other holders let go: held by another
    // program (unless the mark cannot be taken back: the entry is then held, and goes as they
    // let go).
    if (shared && !mark.posix && ClearDeleteDisposition(handle.get(), mark)) {
        ThrowError("cannot delete file", leaf.path, ERROR_SHARING_VIOLATION);
    }
    if (!hold && ClearDeleteDisposition(handle.get(), mark)) {
        leaf.checked = true;
        return false;
    }
    leaf.held = std::move(handle);
    leaf.mark = mark;
    return true;
}

// Lets go of a held leaf: its mark taken back, then its handle closed. False when the system
// refused to take the mark back (the entry is deleted as its handle closes).
bool LetGoOfLeaf(DoomedEntry& leaf) {
    if (!leaf.held) return true;
    const bool unmarked = ClearDeleteDisposition(leaf.held.get(), leaf.mark);
    leaf.held.reset();
    return unmarked;
}

// Runs work(i) for every i below count on up to threads threads, this one included; the first
// exception stops the others from starting more and is rethrown once all have stopped.
template <class Work>
void ForEachOnThreads(size_t count, unsigned threads, Work work) {
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failureLock;
    std::exception_ptr failure;
    const auto run = [&]() noexcept {
        for (size_t i; !stop.load() && (i = next.fetch_add(1)) < count;) {
            try {
                work(i);
            } catch (...) {
                const std::lock_guard<std::mutex> guard(failureLock);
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
// checked after that. The first failure, of the walk or of a take, stops everything and is
// handed back by Finish.
class LeafTaker {
public:
    LeafTaker(DWORD volumeForm, unsigned maxThreads, RetryBudget* retries, HoldAllowance& holds)
        : m_volumeForm(volumeForm), m_maxThreads(maxThreads), m_retries(retries), m_holds(holds) {}
    LeafTaker(const LeafTaker&) = delete;
    LeafTaker& operator=(const LeafTaker&) = delete;
    ~LeafTaker() {
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            m_abandoned = true;
        }
        m_wake.notify_all();
        for (std::thread& helper : m_helpers) helper.join();
        m_holds.GiveBack(m_heldIndices.size());
    }

    // Hands a leaf to the taking threads; false once the take has failed.
    bool Add(DoomedEntry leaf) {
        size_t waiting;
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            if (m_failure) return false;
            m_leaves.push_back(std::move(leaf));
            waiting = m_leaves.size() - m_next;
        }
        m_wake.notify_one();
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
            const std::lock_guard<std::mutex> guard(m_lock);
            m_walkDone = true;
        }
        m_wake.notify_all();
        Work();
        for (std::thread& helper : m_helpers) helper.join();
        m_helpers.clear();
        return m_failure;
    }

    // Every leaf handed over (only once Finish has returned).
    std::deque<DoomedEntry>& Leaves() { return m_leaves; }

    // Lets go of every leaf still held, and gives their holds back; the entries whose mark the
    // system would not take back, and the first of them, are counted in lost.
    void LetGo(unsigned threads, size_t& lost, std::wstring& firstLost) {
        std::mutex lostLock;
        ForEachOnThreads(m_leaves.size(), threads, [&](size_t i) {
            if (!LetGoOfLeaf(m_leaves[i])) {
                const std::lock_guard<std::mutex> guard(lostLock);
                if (lost++ == 0) firstLost = m_leaves[i].path;
            }
        });
        m_holds.GiveBack(m_heldIndices.size());
        m_heldIndices.clear();
    }

    // The holds given back once the held leaves are deleted.
    void HoldsDone() {
        m_holds.GiveBack(m_heldIndices.size());
        m_heldIndices.clear();
    }

private:
    void Stop(std::exception_ptr failure) {
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            if (!m_failure) m_failure = std::move(failure);
        }
        m_wake.notify_all();
    }

    // Out of open files: no more holds, and some of those made let go (to be checked only),
    // so that the take can go on. False when there is nothing left to let go.
    bool MakeRoom() {
        m_holds.Close();
        const std::lock_guard<std::mutex> guard(m_lock);
        size_t freed = 0;
        while (freed < kHoldsFreedWhenOutOfFiles && !m_heldIndices.empty()) {
            DoomedEntry& leaf = m_leaves[m_heldIndices.back()];
            if (ClearDeleteDisposition(leaf.held.get(), leaf.mark)) {
                leaf.held.reset();
                leaf.checked = true;
                ++freed;
            }
            m_heldIndices.pop_back();
            m_holds.GiveBack(1);
        }
        return freed != 0;
    }

    // Takes the leaf, held if the allowance grants it.
    void Take(DoomedEntry& leaf, size_t index) {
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
        if (held) {
            const std::lock_guard<std::mutex> guard(m_lock);
            m_heldIndices.push_back(index);
        }
    }

    void Work() noexcept {
        for (;;) {
            DoomedEntry* leaf;
            size_t index;
            {
                std::unique_lock<std::mutex> guard(m_lock);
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
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<DoomedEntry> m_leaves;  // a deque keeps the leaves in place as it grows
    size_t m_next = 0;
    std::vector<size_t> m_heldIndices;  // the leaves held, in the order they were taken
    bool m_walkDone = false;
    bool m_abandoned = false;  // the owner is going away
    std::exception_ptr m_failure;
    std::vector<std::thread> m_helpers;
};

// The walk's state: where the leaves go, the folders in the order they are deleted, the one
// file kept back to be deleted just before the top folder, and the folders moved up.
struct Walk {
    DWORD volumeForm;
    LeafTaker* leaves;
    RetryBudget* retries;
    bool keepTop;  // the top folder stays for now: it is opened with sharing
    std::vector<DoomedEntry> folders;
    std::wstring lastFilePath;  // empty: nothing is kept back
    std::vector<DoomedEntry> keptBack;
    std::vector<MovedFolder> moves;
};

// Opens a plain folder of the walk with the access to list and delete it and no sharing (or,
// when every other holder shares delete access, with sharing): the top one by its whole path,
// any other by name in its checked parent. A top folder that stays (it is deleted later, once
// the file kept in it has gone) is opened with sharing: it must only be deletable then, so a
// program that has it open without delete sharing (a command prompt working in it) still
// fails the take. A folder another program holds is tried again within the allowance; throws
// when it cannot be opened.
void OpenWalkedFolder(FolderNode& node, Walk& walk) {
    const DWORD listAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE |
                             (node.readOnly ? FILE_WRITE_ATTRIBUTES : 0);
    const auto open = [&node](DWORD access, DWORD share) {
        return node.top ? OpenEntry(node.path, access, true, share)
                        : OpenChild(node.parent->handle.get(), node.name, access, share);
    };
    const DWORD firstShare = node.top && walk.keepTop ? kShareAll : kShareNone;
    Retrying(walk.retries, [&] {
        node.handle = open(listAccess | DELETE, firstShare);
        if (!node.handle && GetLastError() == ERROR_SHARING_VIOLATION && firstShare != kShareAll) {
            node.handle = open(listAccess | DELETE, kShareAll);
            node.shared = static_cast<bool>(node.handle);
            if (!node.handle) SetLastError(ERROR_SHARING_VIOLATION);
        }
        if (!node.handle) ThrowLastError("cannot open", node.path);
    });
    node.handleCanDelete = true;
}

// Where the platform resolves the whole path of every entry it opens, however it is named
// (Wine: its server looks up every level of the Unix path again, so a chain's removal would
// cost the square of its depth), true: deep folders are then moved up before their contents
// are opened.
bool OpensCostTheDepth() { return OpensFollowUnixLinks(); }

// Renames the opened entry to name in the opened folder, never replacing an entry there: 0, or
// the Win32 error.
DWORD RenameInto(HANDLE entry, HANDLE folder, const std::wstring& name) {
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = folder;
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), rename->FileName);
    IO_STATUS_BLOCK io = {};
    const NTSTATUS status = NtSetInformationFile(entry, &io, rename, static_cast<ULONG>(buffer.size()),
                                                 FileRenameInformation);
    return status < 0 ? RtlNtStatusToDosError(status) : 0;
}

// Moves the checked folder, taken without sharing and not yet entered, up into the top folder
// under a name made from its id ("~removing-" and the id in hex), so that what lies below it is
// opened through a short path; its node then names it there, and the move is noted to be
// undone if the take fails. Nothing changes when the system refuses (the name is taken).
void MoveUpIntoTop(FolderNode& node, const std::shared_ptr<FolderNode>& self,
                   const std::shared_ptr<FolderNode>& top, Walk& walk) {
    if (!node.handleCanDelete || node.shared || !top->handle) return;
    std::wstring name = L"~removing-";
    for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(node.id >> shift) & 0xF];
    if (RenameInto(node.handle.get(), top->handle.get(), name) != 0) return;
    walk.moves.push_back(MovedFolder{self, node.parent, node.name, node.path});
    node.path = top->path + L"\\" + name;
    node.expectedFinalPath = ChildPath(top->expectedFinalPath, name);
    node.name = name;
    node.parent = top;
}

// The path an entry had before the folders above it were moved up.
std::wstring PathBeforeMoves(std::wstring path, const std::vector<MovedFolder>& moves) {
    for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
        const std::wstring& movedPath = move->node->path;
        if (path.size() >= movedPath.size() && SamePath(path.substr(0, movedPath.size()), movedPath) &&
            (path.size() == movedPath.size() || path[movedPath.size()] == L'\\')) {
            path = move->originalPath + path.substr(movedPath.size());
        }
    }
    return path;
}

// The ids that more than one entry of the listing shows.
std::vector<ULONGLONG> SharedIds(const std::vector<ListedEntry>& entries) {
    std::vector<ULONGLONG> ids;
    for (const ListedEntry& entry : entries) ids.push_back(entry.id);
    std::sort(ids.begin(), ids.end());
    std::vector<ULONGLONG> shared;
    for (size_t i = 1; i < ids.size(); ++i) {
        if (ids[i] == ids[i - 1] && (shared.empty() || shared.back() != ids[i])) shared.push_back(ids[i]);
    }
    return shared;
}

// One folder being walked: its node, its entries, the next one to visit.
struct WalkFrame {
    std::shared_ptr<FolderNode> node;
    std::vector<ListedEntry> entries;
    std::vector<ULONGLONG> sharedIds;
    size_t next = 0;
    unsigned levelsBelowAnchor = 0;  // below the top folder or the last folder moved up
};

DoomedEntry FolderEntry(const std::shared_ptr<FolderNode>& node) {
    DoomedEntry entry{node->path, node->expectedFinalPath, true, node->parent, node->name, node->id,
                      node->readOnly, node->top, node, {}, {}, false};
    return entry;
}

// Opens, checks and lists a plain folder of the walk. The top folder is checked by its whole
// path. Any other, opened by name in its checked parent, must have the id the parent's
// listing showed; where the platform follows Unix links, it must also list its parent as its
// own ".." and be the only entry of its parent with its id (a link to a sibling shows the
// sibling's id twice), else it is checked by its whole path. False when the handle names a
// link after all (a junction or folder link): the folder then goes to the takers as a leaf.
bool EnterFolder(WalkFrame& frame, bool idShared, Walk& walk) {
    FolderNode& node = *frame.node;
    OpenWalkedFolder(node, walk);
    const bool wholePath = node.top || (OpensFollowUnixLinks() && idShared);
    if (wholePath) {
        if (!SamePath(FinalPath(node.handle.get(), node.path, walk.volumeForm,
                                node.expectedFinalPath.size()),
                      node.expectedFinalPath)) {
            ThrowLinkError(node.path);
        }
        node.id = FileId(node.handle.get(), node.path);
    } else if (FileId(node.handle.get(), node.path) != node.id) {
        ThrowLinkError(node.path);
    }
    FILE_ATTRIBUTE_TAG_INFO attributes = {};
    if (!GetFileInformationByHandleEx(node.handle.get(), FileAttributeTagInfo, &attributes,
                                      sizeof(attributes))) {
        ThrowLastError("cannot examine", node.path);
    }
    if (attributes.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        node.handle.reset();
        DoomedEntry link = FolderEntry(frame.node);
        link.folder.reset();
        walk.leaves->Add(std::move(link));
        return false;
    }
    Listing listing = ListFolder(node.handle.get(), node.path);
    if (OpensFollowUnixLinks() && !wholePath &&
        (listing.parentId == 0 || listing.parentId != node.parent->id)) {
        if (listing.parentId != 0) ThrowLinkError(node.path);
        if (!SamePath(FinalPath(node.handle.get(), node.path, walk.volumeForm,
                                node.expectedFinalPath.size()),
                      node.expectedFinalPath)) {
            ThrowLinkError(node.path);
        }
    }
    frame.entries = std::move(listing.entries);
    if (OpensFollowUnixLinks()) frame.sharedIds = SharedIds(frame.entries);
    return true;
}

// Walks the tree from its top entry: a file, junction or folder link goes to the takers; a
// plain folder is opened, checked and listed, its entries are walked, and it is added to the
// folders after them. Returns early when the take has failed meanwhile.
void WalkTree(const std::shared_ptr<FolderNode>& topParent, const std::wstring& path,
              const std::wstring& expectedFinalPath, const std::wstring& name,
              DWORD listedAttributes, Walk& walk) {
    const bool topIsFolder = (listedAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                             !(listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    const bool topReadOnly = (listedAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (!topIsFolder) {
        DoomedEntry leaf{path, expectedFinalPath, (listedAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                         topParent, name, 0, topReadOnly, true, nullptr, {}, {}, false};
        walk.leaves->Add(std::move(leaf));
        return;
    }
    std::vector<WalkFrame> stack(1);
    stack.back().node = std::make_shared<FolderNode>();
    stack.back().node->path = path;
    stack.back().node->expectedFinalPath = expectedFinalPath;
    stack.back().node->name = name;
    stack.back().node->parent = topParent;
    stack.back().node->readOnly = topReadOnly;
    stack.back().node->top = true;
    if (!EnterFolder(stack.back(), false, walk)) return;
    while (!stack.empty()) {
        WalkFrame& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            walk.folders.push_back(FolderEntry(frame.node));
            stack.pop_back();
            continue;
        }
        const ListedEntry& entry = frame.entries[frame.next++];
        const FolderNode& folder = *frame.node;
        std::wstring childPath = folder.path + L"\\" + entry.name;
        std::wstring childExpected = ChildPath(folder.expectedFinalPath, entry.name);
        const bool isFolder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool readOnly = (entry.attributes & FILE_ATTRIBUTE_READONLY) != 0;
        if (!isFolder || (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            DoomedEntry leaf{std::move(childPath), std::move(childExpected), isFolder, frame.node,
                             entry.name, entry.id, readOnly, false, nullptr, {}, {}, false};
            if (!isFolder && !walk.lastFilePath.empty() && SamePath(leaf.path, walk.lastFilePath)) {
                walk.keptBack.push_back(std::move(leaf));
            } else if (!walk.leaves->Add(std::move(leaf))) {
                return;
            }
            continue;
        }
        const bool idShared = std::binary_search(frame.sharedIds.begin(), frame.sharedIds.end(), entry.id);
        WalkFrame child;
        child.node = std::make_shared<FolderNode>();
        child.node->path = std::move(childPath);
        child.node->expectedFinalPath = std::move(childExpected);
        child.node->name = entry.name;
        child.node->parent = frame.node;
        child.node->readOnly = readOnly;
        child.node->id = entry.id;
        if (EnterFolder(child, idShared, walk)) {
            child.levelsBelowAnchor = frame.levelsBelowAnchor + 1;
            if (child.levelsBelowAnchor >= kLevelsBeforeMoveUp && OpensCostTheDepth()) {
                // Tried again further down when refused.
                MoveUpIntoTop(*child.node, child.node, stack.front().node, walk);
                child.levelsBelowAnchor = 0;
            }
            stack.push_back(std::move(child));  // frame is not used past this point
        }
    }
}

unsigned RemovalThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::max(kMinRemovalThreads, std::min(cores, kMaxRemovalThreads));
}

}  // namespace

struct TakenTree::State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Whatever is still taken is let go, however the owner ends.
    ~State() {
        try {
            LetGo();
        } catch (...) {
        }
    }

    HoldAllowance ownHolds;
    unsigned threads = 0;
    bool keepLastFile = false;
    bool letGo = false;  // deleting, or let go: nothing is let go any more
    std::shared_ptr<FolderNode> topParent;
    std::unique_ptr<LeafTaker> leaves;
    Walk walk{};

    // Lets go of everything taken: the leaves' marks taken back, the folders moved up moved
    // back, every handle closed. What could not be put back as it was, "" when everything was.
    std::string LetGo() {
        if (letGo) return std::string();
        letGo = true;
        size_t lost = 0;
        std::wstring firstLost;
        DWORD lostError = 0;
        if (leaves) leaves->LetGo(threads, lost, firstLost);
        if (lost != 0) lostError = ERROR_ACCESS_DENIED;
        size_t notMovedBack = 0;
        std::wstring firstNotMovedBack;
        DWORD moveError = 0;
        for (auto move = walk.moves.rbegin(); move != walk.moves.rend(); ++move) {
            const DWORD error = RenameInto(move->node->handle.get(), move->originalParent->handle.get(),
                                           move->originalName);
            if (error != 0 && notMovedBack++ == 0) {
                firstNotMovedBack = move->node->path;
                moveError = error;
            }
        }
        walk.moves.clear();
        walk.folders.clear();
        walk.keptBack.clear();
        leaves.reset();
        std::string problems;
        const auto describe = [&problems](size_t count, const char* what, const std::wstring& path, DWORD error) {
            if (count == 0) return;
            std::string utf8Path;
            Utf16ToUtf8(path, utf8Path, true);
            problems += "; " + std::to_string(count) + " " + what + ", the first " + utf8Path +
                        " (error " + std::to_string(error) + ")";
        };
        describe(lost, "entries deleted as they were let go (the system kept their delete mark)", firstLost,
                 lostError);
        describe(notMovedBack, "folders left where the removal had moved them", firstNotMovedBack, moveError);
        return problems;
    }
};

TakenTree::TakenTree(const std::string& utf8Path, unsigned threads, const std::string& lastFileName,
                     RetryBudget* retries, bool keepLastFile, HoldAllowance* holds)
    : m_state(std::make_unique<State>()) {
    State& state = *m_state;
    std::wstring givenPath;
    // A path cut at a byte that is not UTF-8 would name another folder: refuse it whole.
    if (!Utf8ToUtf16(utf8Path, givenPath, false)) {
        throw RemoveTreeError("cannot remove a path that is not UTF-8", ERROR_NO_UNICODE_TRANSLATION);
    }
    if (givenPath.empty()) throw RemoveTreeError("cannot remove an empty path", ERROR_INVALID_NAME);
    const std::wstring path = LongPathForm(givenPath);
    std::wstring lastFilePath;
    if (!lastFileName.empty()) {
        std::wstring wideLastName;
        if (!Utf8ToUtf16(lastFileName, wideLastName, false)) {
            throw RemoveTreeError("the file to delete last is not UTF-8", ERROR_NO_UNICODE_TRANSLATION);
        }
        lastFilePath = path + L"\\" + wideLastName;
    }

    // The entry's own name as stored, and the folder that holds it resolved through any links.
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) ThrowLastError("cannot examine", path);
    const tavrene::UniqueFindHandle searchOwner(search);
    const size_t separator = path.find_last_of(L"\\/");
    std::wstring parent = separator == std::wstring::npos ? L"." : path.substr(0, separator + 1);
    state.topParent = std::make_shared<FolderNode>();
    state.topParent->path = parent;
    state.topParent->handle = OpenEntry(parent, FILE_READ_ATTRIBUTES, false);
    if (!state.topParent->handle) ThrowLastError("cannot open", parent);
    // Paths are compared in DOS form; a folder on a volume without a drive letter has only
    // the NT form.
    DWORD volumeForm = VOLUME_NAME_DOS;
    std::wstring parentFinalPath;
    try {
        parentFinalPath = FinalPath(state.topParent->handle.get(), parent, volumeForm);
    } catch (const RemoveTreeError&) {
        volumeForm = VOLUME_NAME_NT;
        parentFinalPath = FinalPath(state.topParent->handle.get(), parent, volumeForm);
    }
    state.threads = threads == 0 ? RemovalThreads() : threads;
    state.keepLastFile = keepLastFile;
    state.leaves = std::make_unique<LeafTaker>(volumeForm, state.threads, retries,
                                               holds != nullptr ? *holds : state.ownHolds);
    state.walk.volumeForm = volumeForm;
    state.walk.leaves = state.leaves.get();
    state.walk.retries = retries;
    state.walk.keepTop = keepLastFile;
    state.walk.lastFilePath = lastFilePath;
    try {
        WalkTree(state.topParent, path, ChildPath(parentFinalPath, found.cFileName), found.cFileName,
                 found.dwFileAttributes, state.walk);
    } catch (...) {
        state.leaves->Fail(std::current_exception());
    }
    const std::exception_ptr failure = state.leaves->Finish();
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const RemoveTreeError& error) {
        // Named where the user finds it once the moved folders are back.
        std::string where = error.Path();
        std::wstring widePath;
        if (!where.empty() && Utf8ToUtf16(where, widePath, false)) {
            Utf16ToUtf8(PathBeforeMoves(widePath, state.walk.moves), where, true);
        }
        std::string message = error.what();
        const size_t at = error.Path().empty() ? std::string::npos : message.find(error.Path());
        if (at != std::string::npos) message.replace(at, error.Path().size(), where);
        message += state.LetGo();
        throw RemoveTreeError(message, error.Win32Error(), where);
    } catch (...) {
        state.LetGo();
        throw;
    }
}

TakenTree::~TakenTree() = default;

void TakenTree::Delete() {
    State& state = *m_state;
    if (state.letGo) throw RemoveTreeError("cannot delete a tree let go", ERROR_INVALID_FUNCTION);
    const DWORD volumeForm = state.walk.volumeForm;
    RetryBudget* const retries = state.walk.retries;
    std::deque<DoomedEntry>& leaves = state.leaves->Leaves();
    std::vector<DoomedEntry*> checked;
    std::vector<DoomedEntry*> held;
    for (DoomedEntry& leaf : leaves) {
        if (leaf.held) held.push_back(&leaf);
        else if (leaf.checked) checked.push_back(&leaf);
    }
    // Entries only checked first: while one of them is refused, the held ones can still be let go.
    try {
        ForEachOnThreads(checked.size(), state.threads,
                         [&](size_t i) { DeleteEntryRetrying(*checked[i], volumeForm, retries); });
    } catch (const RemoveTreeError& error) {
        throw RemoveTreeError(error.what() + state.LetGo(), error.Win32Error(), error.Path());
    }
    state.letGo = true;
    // Closing a held entry deletes it.
    ForEachOnThreads(held.size(), state.threads, [&](size_t i) { held[i]->held.reset(); });
    state.leaves->HoldsDone();
    // Every folder inside, then the file kept back, then the top folder (the last one listed).
    std::vector<DoomedEntry>& folders = state.walk.folders;
    for (size_t i = 0; i + 1 < folders.size(); ++i) DeleteEntryRetrying(folders[i], volumeForm, retries);
    if (state.keepLastFile) return;
    for (const DoomedEntry& file : state.walk.keptBack) DeleteEntryRetrying(file, volumeForm, retries);
    if (!folders.empty()) DeleteEntryRetrying(folders.back(), volumeForm, retries);
}

size_t TakenTree::HeldEntries() const noexcept {
    if (!m_state->leaves) return 0;
    return static_cast<size_t>(std::count_if(m_state->leaves->Leaves().begin(), m_state->leaves->Leaves().end(),
                                             [](const DoomedEntry& leaf) { return static_cast<bool>(leaf.held); }));
}

size_t TakenTree::CheckedEntries() const noexcept {
    if (!m_state->leaves) return 0;
    return static_cast<size_t>(std::count_if(m_state->leaves->Leaves().begin(), m_state->leaves->Leaves().end(),
                                             [](const DoomedEntry& leaf) { return leaf.checked; }));
}

void RemoveTree(const std::string& utf8Path, unsigned threads, const std::string& lastFileName,
                RetryBudget* retries, bool keepLastFile) {
    TakenTree tree(utf8Path, threads, lastFileName, retries, keepLastFile);
    tree.Delete();
}

bool RemoveEmptyFolder(const std::string& utf8Path) {
    std::wstring givenPath;
    if (!Utf8ToUtf16(utf8Path, givenPath, false) || givenPath.empty()) {
        throw RemoveTreeError("cannot remove a path that is empty or not UTF-8", ERROR_INVALID_NAME);
    }
    const std::wstring path = LongPathForm(givenPath);
    {
        // The folder itself, not what a link would lead to: its handle must name the entry of
        // that name in the parent as the parent resolves.
        const tavrene::UniqueHandle folder = OpenVerifiedEntry(
            path, ExpectedFinalPath(path), DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
            VOLUME_NAME_DOS);
        FILE_ATTRIBUTE_TAG_INFO attributes = {};
        if (!GetFileInformationByHandleEx(folder.get(), FileAttributeTagInfo, &attributes,
                                          sizeof(attributes))) {
            ThrowLastError("cannot examine", path);
        }
        if (!(attributes.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (attributes.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            return false;
        }
        if (!ListFolder(folder.get(), path).entries.empty()) return false;
        // Refused for a folder that gained an entry meanwhile; where the platform only checks
        // as the handle closes (Wine), such a folder silently stays.
        if (!SetDeleteDisposition(folder.get(), false)) return false;
    }
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}
