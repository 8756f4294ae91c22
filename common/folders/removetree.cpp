// The link-safe folder removal: the walk, the deleting threads, the move-up of deep folders
// under Wine, the removal's phases, the empty-folder removal and the held file.
#include "removetree.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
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
// Deleting threads: one per core, at least four (a delete mostly waits), at most eight.
constexpr unsigned kMinRemovalThreads = 4;
constexpr unsigned kMaxRemovalThreads = 8;
// A thread is worth starting for this many leaves.
constexpr size_t kLeavesPerThread = 64;
// Where every open costs the depth of the whole path (Wine), a folder this many levels below
// the top folder, or below the last folder moved, is moved up into the top folder.
constexpr unsigned kLevelsBeforeMoveUp = 16;

// A folder of the tree, open from the walk until it is deleted after everything inside it.
struct FolderNode {
    std::wstring path;
    std::wstring expectedFinalPath;
    std::wstring name;                    // its name in the parent
    std::shared_ptr<FolderNode> parent;   // null for the top entry's parent
    tavrene::UniqueHandle handle;         // checked; closed once the folder is deleted
    bool handleCanDelete = false;         // the handle was opened with DELETE access
    bool readOnly = false;
    bool top = false;                     // opened and checked by its whole path
    ULONGLONG id = 0;
};

// One entry to delete: where it is, what its handle must resolve to, whether the platform
// treats it as a folder (an emptied folder, a junction or a folder link), and how it is
// opened: by name in its checked parent folder, or by its whole path (the top entry).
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
};

DWORD DeleteAccess(bool readOnly) {
    return DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE | (readOnly ? FILE_WRITE_ATTRIBUTES : 0);
}

// Opens a file, link or emptied folder with delete access and checks that it is the entry
// listed: the top entry by its whole path; any other by name in its checked parent, then where
// the platform follows Unix links by its whole path (what it resolves to), elsewhere by its id
// against the listing's (an open that stops at links names the entry itself).
tavrene::UniqueHandle OpenDoomedEntry(const DoomedEntry& entry, DWORD volumeForm) {
    const DWORD access = DeleteAccess(entry.readOnly);
    if (entry.top) return OpenVerifiedEntry(entry.path, entry.expectedFinalPath, access, volumeForm);
    tavrene::UniqueHandle handle = OpenChild(entry.parent->handle.get(), entry.name, access);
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
                handle = OpenDoomedEntry(entry, volumeForm);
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

// DeleteEntry, tried again after a pause while another program holds the entry and the
// allowance (if any) lasts; throws the last refusal once it is over.
void DeleteEntryRetrying(const DoomedEntry& entry, DWORD volumeForm, RetryBudget* retries) {
    DWORD pause = kFirstHeldRetryPauseMs;
    for (;;) {
        try {
            DeleteEntry(entry, volumeForm);
            return;
        } catch (const RemoveTreeError& error) {
            if (retries == nullptr || !HeldByAnotherProgram(error.Win32Error())) throw;
            const unsigned long granted = retries->Take(pause);
            if (granted == 0) throw;
            Sleep(static_cast<DWORD>(granted));
            pause = std::min(pause * 2, kLongestHeldRetryPauseMs);
        }
    }
}

// Deletes files and links on several threads while the walk is still finding them: each is
// independent of the others, and a delete mostly waits, so the waits overlap. A thread is
// started for every kLeavesPerThread leaves waiting, up to the given count; the walking
// thread joins in once the walk is over. The first failure, of the walk or of a delete, stops
// everything and is rethrown by Finish.
class LeafDeleter {
public:
    LeafDeleter(DWORD volumeForm, unsigned maxThreads, RetryBudget* retries)
        : m_volumeForm(volumeForm), m_maxThreads(maxThreads), m_retries(retries) {}
    LeafDeleter(const LeafDeleter&) = delete;
    LeafDeleter& operator=(const LeafDeleter&) = delete;
    ~LeafDeleter() {
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            m_abandoned = true;
        }
        m_wake.notify_all();
        for (std::thread& helper : m_helpers) helper.join();
    }

    // Hands a leaf to the deleting threads; false once the removal has failed.
    bool Add(DoomedEntry leaf) {
        size_t waiting;
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            if (m_failure) return false;
            m_waiting.push_back(std::move(leaf));
            waiting = m_waiting.size() - m_next;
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

    // Records a failure of the walk; the deleting threads stop.
    void Fail(std::exception_ptr failure) { Stop(std::move(failure)); }

    // Ends the walk: this thread deletes with the others until every leaf is gone, then the
    // first failure, if any, is rethrown.
    void Finish() {
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            m_walkDone = true;
        }
        m_wake.notify_all();
        Work();
        for (std::thread& helper : m_helpers) helper.join();
        m_helpers.clear();
        m_waiting.clear();  // lets go of the parent folders' handles
        if (m_failure) std::rethrow_exception(m_failure);
    }

private:
    void Stop(std::exception_ptr failure) {
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            if (!m_failure) m_failure = std::move(failure);
        }
        m_wake.notify_all();
    }

    void Work() noexcept {
        for (;;) {
            const DoomedEntry* leaf;
            {
                std::unique_lock<std::mutex> guard(m_lock);
                m_wake.wait(guard, [this] {
                    return m_failure || m_abandoned || m_next < m_waiting.size() || m_walkDone;
                });
                if (m_failure || m_abandoned || m_next == m_waiting.size()) return;
                leaf = &m_waiting[m_next++];
            }
            try {
                DeleteEntryRetrying(*leaf, m_volumeForm, m_retries);
            } catch (...) {
                Stop(std::current_exception());
                return;
            }
        }
    }

    const DWORD m_volumeForm;
    unsigned m_maxThreads;
    RetryBudget* const m_retries;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<DoomedEntry> m_waiting;  // a deque keeps the leaves in place as it grows
    size_t m_next = 0;
    bool m_walkDone = false;
    bool m_abandoned = false;  // the owner is going away
    std::exception_ptr m_failure;
    std::vector<std::thread> m_helpers;
};

// The walk's state: where the leaves go, the folders in the order they are deleted, and the
// one file kept back to be deleted just before the top folder.
struct Walk {
    DWORD volumeForm;
    LeafDeleter& leaves;
    std::vector<DoomedEntry> folders;
    std::wstring lastFilePath;  // empty: nothing is kept back
    std::vector<DoomedEntry> keptBack;
};

// Opens a plain folder of the walk with the access to list it and, where no other program's
// hold refuses that, to delete it: the top one by its whole path, any other by name in its
// checked parent. Throws when it cannot be opened.
void OpenWalkedFolder(FolderNode& node) {
    const DWORD listAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE |
                             (node.readOnly ? FILE_WRITE_ATTRIBUTES : 0);
    const auto open = [&node](DWORD access) {
        return node.top ? OpenEntry(node.path, access, true)
                        : OpenChild(node.parent->handle.get(), node.name, access);
    };
    node.handle = open(listAccess | DELETE);
    node.handleCanDelete = static_cast<bool>(node.handle);
    if (!node.handle && HeldByAnotherProgram(GetLastError())) node.handle = open(listAccess);
    if (!node.handle) ThrowLastError("cannot open", node.path);
}

// Where the platform resolves the whole path of every entry it opens, however it is named
// (Wine: its server looks up every level of the Unix path again, so a chain's removal would
// cost the square of its depth), true: deep folders are then moved up before their contents
// are opened.
bool OpensCostTheDepth() { return OpensFollowUnixLinks(); }

// Moves the checked folder, opened with DELETE access and not yet entered, up into the top
// folder under a name made from its id ("~removing-" and the id in hex), so that what lies
// below it is opened through a short path; its node then names it there. False, with nothing
// changed, when the system refuses (the name is taken, the folder is held).
bool MoveUpIntoTop(FolderNode& node, const std::shared_ptr<FolderNode>& top) {
    if (!node.handleCanDelete || !top->handle) return false;
    std::wstring name = L"~removing-";
    for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(node.id >> shift) & 0xF];
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = top->handle.get();
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), rename->FileName);
    IO_STATUS_BLOCK io = {};
    if (NtSetInformationFile(node.handle.get(), &io, rename, static_cast<ULONG>(buffer.size()),
                             FileRenameInformation) < 0) {
        return false;
    }
    node.path = top->path + L"\\" + name;
    node.expectedFinalPath = ChildPath(top->expectedFinalPath, name);
    node.name = name;
    node.parent = top;
    return true;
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
                      node->readOnly, node->top, node};
    return entry;
}

// Opens, checks and lists a plain folder of the walk. The top folder is checked by its whole
// path. Any other, opened by name in its checked parent, must have the id the parent's
// listing showed; where the platform follows Unix links, it must also list its parent as its
// own ".." and be the only entry of its parent with its id (a link to a sibling shows the
// sibling's id twice), else it is checked by its whole path. False when the handle names a
// link after all (a junction or folder link): the folder then goes to the deleter as a leaf.
bool EnterFolder(WalkFrame& frame, bool idShared, Walk& walk) {
    FolderNode& node = *frame.node;
    OpenWalkedFolder(node);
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
        walk.leaves.Add(std::move(link));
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

// Walks the tree from its top entry: a file, junction or folder link goes to the deleter; a
// plain folder is opened, checked and listed, its entries are walked, and it is added to the
// folders after them. Returns early when the removal has failed meanwhile.
void WalkTree(const std::shared_ptr<FolderNode>& topParent, const std::wstring& path,
              const std::wstring& expectedFinalPath, const std::wstring& name,
              DWORD listedAttributes, Walk& walk) {
    const bool topIsFolder = (listedAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                             !(listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    const bool topReadOnly = (listedAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (!topIsFolder) {
        DoomedEntry leaf{path, expectedFinalPath, (listedAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                         topParent, name, 0, topReadOnly, true, nullptr};
        walk.leaves.Add(std::move(leaf));
        return;
    }
    std::vector<WalkFrame> stack(1);
    stack.back().node = std::make_shared<FolderNode>();
    *stack.back().node = FolderNode{path, expectedFinalPath, name, topParent, {}, false, topReadOnly, true, 0};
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
                             entry.name, entry.id, readOnly, false, nullptr};
            if (!isFolder && !walk.lastFilePath.empty() && SamePath(leaf.path, walk.lastFilePath)) {
                walk.keptBack.push_back(std::move(leaf));
            } else if (!walk.leaves.Add(std::move(leaf))) {
                return;
            }
            continue;
        }
        const bool idShared = std::binary_search(frame.sharedIds.begin(), frame.sharedIds.end(), entry.id);
        WalkFrame child;
        child.node = std::make_shared<FolderNode>();
        *child.node = FolderNode{std::move(childPath), std::move(childExpected), entry.name,
                                 frame.node, {}, false, readOnly, false, entry.id};
        if (EnterFolder(child, idShared, walk)) {
            child.levelsBelowAnchor = frame.levelsBelowAnchor + 1;
            if (child.levelsBelowAnchor >= kLevelsBeforeMoveUp && OpensCostTheDepth()) {
                // Tried again further down when refused.
                MoveUpIntoTop(*child.node, stack.front().node);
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

void RemoveTree(const std::string& utf8Path, unsigned threads, const std::string& lastFileName,
                RetryBudget* retries, bool keepLastFile) {
    std::wstring givenPath;
    // A path cut at a byte that is not UTF-8 would name another folder: refuse it whole.
    if (!Utf8ToUtf16(utf8Path, givenPath, false)) {
        throw RemoveTreeError("cannot remove a path that is not UTF-8", ERROR_NO_UNICODE_TRANSLATION);
    }
    if (givenPath.empty()) throw RemoveTreeError("cannot remove an empty path", ERROR_INVALID_NAME);
    const std::wstring path = LongPathForm(givenPath);

    // The entry's own name as stored, and the folder that holds it resolved through any links.
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) ThrowLastError("cannot examine", path);
    const tavrene::UniqueFindHandle searchOwner(search);
    const size_t separator = path.find_last_of(L"\\/");
    std::wstring parent = separator == std::wstring::npos ? L"." : path.substr(0, separator + 1);
    const auto topParent = std::make_shared<FolderNode>();
    topParent->path = parent;
    topParent->handle = OpenEntry(parent, FILE_READ_ATTRIBUTES, false);
    if (!topParent->handle) ThrowLastError("cannot open", parent);
    // Paths are compared in DOS form; a folder on a volume without a drive letter has only
    // the NT form.
    DWORD volumeForm = VOLUME_NAME_DOS;
    std::wstring parentFinalPath;
    try {
        parentFinalPath = FinalPath(topParent->handle.get(), parent, volumeForm);
    } catch (const RemoveTreeError&) {
        volumeForm = VOLUME_NAME_NT;
        parentFinalPath = FinalPath(topParent->handle.get(), parent, volumeForm);
    }
    LeafDeleter leaves(volumeForm, threads == 0 ? RemovalThreads() : threads, retries);
    Walk walk{volumeForm, leaves, {}, std::wstring(), {}};
    if (!lastFileName.empty()) {
        std::wstring wideLastName;
        if (!Utf8ToUtf16(lastFileName, wideLastName, false)) {
            throw RemoveTreeError("the file to delete last is not UTF-8", ERROR_NO_UNICODE_TRANSLATION);
        }
        walk.lastFilePath = path + L"\\" + wideLastName;
    }
    try {
        WalkTree(topParent, path, ChildPath(parentFinalPath, found.cFileName), found.cFileName,
                 found.dwFileAttributes, walk);
    } catch (...) {
        leaves.Fail(std::current_exception());
    }
    leaves.Finish();
    // Every folder inside, then the file kept back, then the top folder (the last one listed).
    for (size_t i = 0; i + 1 < walk.folders.size(); ++i) {
        DeleteEntryRetrying(walk.folders[i], volumeForm, retries);
    }
    if (keepLastFile) return;
    for (const DoomedEntry& file : walk.keptBack) DeleteEntryRetrying(file, volumeForm, retries);
    if (!walk.folders.empty()) DeleteEntryRetrying(walk.folders.back(), volumeForm, retries);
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
