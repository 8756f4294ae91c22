// The link-safe folder removal in two phases: the walk that takes every entry, the move-up of
// deep folders under Wine and its undoing, letting go of a failed take, the deletes, and the
// empty-folder removal.
#include "removetree.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "ntfile.h"
#include "leaftaker.h"
#include "../text/textconversion.h"
#include "../win/uniquehandles.h"

using namespace tavrene::ntfile;
using namespace tavrene::removal;

namespace {

// Working threads: one per core, at least four (an open or a delete mostly waits), at most eight.
constexpr unsigned kMinRemovalThreads = 4;
constexpr unsigned kMaxRemovalThreads = 8;
// Where every open costs the depth of the whole path (Wine), a folder this many levels below
// the top folder, or below the last folder moved, is moved up into the top folder.
constexpr unsigned kLevelsBeforeMoveUp = 16;

// A folder moved up into the top folder, and where it was.
struct MovedFolder {
    std::shared_ptr<FolderNode> node;
    std::shared_ptr<FolderNode> originalParent;
    std::wstring originalName;
    std::wstring originalPath;
};

// The walk's state: where the leaves go, the folders in the order they are deleted, the one
// file kept back to be deleted just before the top folder, and the folders moved up.
struct Walk {
    DWORD volumeForm;
    LeafTaker* leaves;
    RetryBudget* retries;
    HoldAllowance* files;  // the files the run has met
    uint32_t volume;       // the serial number of the tree's volume
    bool keepTop;  // the top folder stays for now: it is opened with sharing
    bool keepOtherNamesOfKept;  // other names of a file kept back by another tree stay too
    bool keptOtherNames = false;  // the top folder holds such a name, so it stays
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
        // Its id, checked above, is the listing's and no other entry's there.
        const std::wstring finalPath =
            FinalPath(node.handle.get(), node.path, walk.volumeForm, node.expectedFinalPath.size());
        if (!SamePath(finalPath, node.expectedFinalPath) &&
            !(UsableFileId(node.id) && SamePathButTrailingDotsAndSpaces(finalPath, node.expectedFinalPath))) {
            ThrowLinkError(node.path);
        }
    }
    frame.entries = std::move(listing.entries);
    if (OpensFollowUnixLinks()) frame.sharedIds = SharedIds(frame.entries);
    return true;
}

// True when the file directly in the top folder is another name of a file kept back by another
// tree of the run: its listed id noted, and the file itself, opened for its attributes only, of
// that id and with several names (an id alone is not unique everywhere). A file whose 64-bit id
// is all ones is opened only where a file was kept by its 128-bit id, and compared by that one.
bool IsOtherNameOfKept(const DoomedEntry& leaf, const Walk& walk) {
    const bool wide = IdBeyond64Bits(leaf.listedId);
    if (wide ? !walk.files->KeepsWideIds()
             : !UsableFileId(leaf.listedId) || !walk.files->Kept(walk.volume, FileKey::Narrow(leaf.listedId))) {
        return false;
    }
    const tavrene::UniqueHandle file = OpenChild(leaf.parent->handle.get(), leaf.name, FILE_READ_ATTRIBUTES);
    if (!file) return false;
    FileKey id;
    if (wide ? !WideFileId(file.get(), id) || !walk.files->Kept(walk.volume, id)
             : FileId(file.get(), leaf.path) != leaf.listedId) {
        return false;
    }
    return NameCount(file.get()) > 1;
}

// Notes the file kept back (listed with that id) to every removal of the run: by its 64-bit id,
// or where that is all ones by the 128-bit id read through a handle that asks only for
// attributes; not at all where the file has neither.
void KeepBack(const DoomedEntry& file, Walk& walk) {
    if (UsableFileId(file.listedId)) {
        walk.files->Keep(walk.volume, FileKey::Narrow(file.listedId));
        return;
    }
    if (!IdBeyond64Bits(file.listedId)) return;
    const tavrene::UniqueHandle opened = OpenChild(file.parent->handle.get(), file.name, FILE_READ_ATTRIBUTES);
    FileKey id;
    if (opened && WideFileId(opened.get(), id)) walk.files->Keep(walk.volume, id);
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
                KeepBack(leaf, walk);
                walk.keptBack.push_back(std::move(leaf));
                continue;
            }
            if (!isFolder && walk.keepOtherNamesOfKept && frame.node == stack.front().node &&
                IsOtherNameOfKept(leaf, walk)) {
                walk.keptOtherNames = true;
                walk.keptBack.push_back(std::move(leaf));
                continue;
            }
            leaf.idShared = std::binary_search(frame.sharedIds.begin(), frame.sharedIds.end(), entry.id);
            // An id is not unique everywhere: one met before is trusted only once the file is
            // seen to have several names. A file whose 64-bit id is all ones is met by its
            // 128-bit id as it is taken.
            leaf.otherName = !isFolder && UsableFileId(entry.id) &&
                             !walk.files->FirstMeeting(walk.volume, FileKey::Narrow(entry.id));
            if (!walk.leaves->Add(std::move(leaf))) return;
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
    bool letGo = false;   // deleting, or let go: nothing is let go any more
    bool marked = false;  // every held entry is marked for deletion
    bool checkedDeleted = false;  // the entries only checked are deleted
    std::atomic<size_t> checkedEntriesDeleted{0};
    std::shared_ptr<FolderNode> topParent;
    std::unique_ptr<LeafTaker> leaves;
    Walk walk{};

    // Lets go of everything taken: the leaves' marks taken back, the folders moved up moved
    // back, every handle closed. What could not be put back as it was, "" when everything was.
    std::string LetGo() {
        if (letGo) return std::string();
        letGo = true;
        LeafTaker::NotAsFound deleted;
        LeafTaker::NotAsFound readOnlyLost;
        if (leaves) leaves->LetGo(threads, deleted, readOnlyLost);
        LeafTaker::NotAsFound notMovedBack;
        DWORD moveError = 0;
        for (auto move = walk.moves.rbegin(); move != walk.moves.rend(); ++move) {
            const DWORD error = RenameInto(move->node->handle.get(), move->originalParent->handle.get(),
                                           move->originalName);
            if (error != 0 && notMovedBack.count == 0) moveError = error;
            if (error != 0) notMovedBack.Add(move->node->path);
        }
        walk.moves.clear();
        walk.folders.clear();
        walk.keptBack.clear();
        leaves.reset();
        std::string problems;
        const auto describe = [&problems](const LeafTaker::NotAsFound& entries, const char* what, DWORD error) {
            if (entries.count == 0) return;
            std::string utf8Path;
            Utf16ToUtf8(entries.first, utf8Path, true);
            problems += "; " + std::to_string(entries.count) + " " + what + ", the first " + utf8Path +
                        " (error " + std::to_string(error) + ")";
        };
        describe(deleted, "entries deleted as they were let go (the system kept their delete mark)",
                 ERROR_ACCESS_DENIED);
        describe(readOnlyLost, "entries that lost their read-only attribute", ERROR_ACCESS_DENIED);
        describe(notMovedBack, "folders left where the removal had moved them", moveError);
        return problems;
    }
};

TakenTree::TakenTree(const std::string& utf8Path, unsigned threads, const std::string& lastFileName,
                     RetryBudget* retries, bool keepLastFile, HoldAllowance* holds,
                     bool keepOtherNamesOfKept)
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
    BY_HANDLE_FILE_INFORMATION parentInformation = {};
    if (!GetFileInformationByHandle(state.topParent->handle.get(), &parentInformation)) {
        ThrowLastError("cannot examine", parent);
    }
    state.walk.volume = parentInformation.dwVolumeSerialNumber;
    state.leaves = std::make_unique<LeafTaker>(volumeForm, state.walk.volume, state.threads, retries,
                                               holds != nullptr ? *holds : state.ownHolds);
    state.walk.volumeForm = volumeForm;
    state.walk.files = holds != nullptr ? holds : &state.ownHolds;
    state.walk.leaves = state.leaves.get();
    state.walk.retries = retries;
    state.walk.keepTop = keepLastFile;
    state.walk.keepOtherNamesOfKept = keepOtherNamesOfKept && holds != nullptr;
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

std::string TakenTree::LetGo() {
    return m_state->LetGo();
}

void TakenTree::Mark() {
    State& state = *m_state;
    if (state.letGo) throw RemoveTreeError("cannot mark a tree let go", ERROR_INVALID_FUNCTION);
    if (state.marked) return;
    try {
        state.leaves->MarkHeld(state.threads);
    } catch (const RemoveTreeError& error) {
        throw RemoveTreeError(error.what() + state.LetGo(), error.Win32Error(), error.Path());
    }
    state.marked = true;
}

void TakenTree::DeleteChecked() {
    Mark();
    State& state = *m_state;
    if (state.checkedDeleted) return;
    const DWORD volumeForm = state.walk.volumeForm;
    RetryBudget* const retries = state.walk.retries;
    std::vector<DoomedEntry*> checked;
    for (DoomedEntry& leaf : state.leaves->Leaves()) {
        if (!leaf.held && leaf.checked) checked.push_back(&leaf);
    }
    // While one of them is refused, the held entries can still be let go.
    try {
        ForEachOnThreads(checked.size(), state.threads, [&](size_t i) {
            DeleteEntryRetrying(*checked[i], volumeForm, retries);
            ++state.checkedEntriesDeleted;
        });
    } catch (const RemoveTreeError& error) {
        throw RemoveTreeError(error.what() + state.LetGo(), error.Win32Error(), error.Path());
    }
    state.checkedDeleted = true;
}

void TakenTree::Delete() {
    DeleteChecked();
    State& state = *m_state;
    const DWORD volumeForm = state.walk.volumeForm;
    RetryBudget* const retries = state.walk.retries;
    std::deque<DoomedEntry>& leaves = state.leaves->Leaves();
    std::vector<DoomedEntry*> held;
    std::vector<DoomedEntry*> otherNames;
    for (DoomedEntry& leaf : leaves) {
        if (leaf.held) held.push_back(&leaf);
        else if (!leaf.checked && leaf.otherName) otherNames.push_back(&leaf);
    }
    state.letGo = true;
    // Closing a held entry deletes it; a file's other names can be opened to be deleted then.
    ForEachOnThreads(held.size(), state.threads, [&](size_t i) { held[i]->held.reset(); });
    state.leaves->HoldsDone();
    ForEachOnThreads(otherNames.size(), state.threads,
                     [&](size_t i) { DeleteEntryRetrying(*otherNames[i], volumeForm, retries); });
    // Every folder inside, then the file kept back, then the top folder (the last one listed).
    std::vector<DoomedEntry>& folders = state.walk.folders;
    for (size_t i = 0; i + 1 < folders.size(); ++i) DeleteEntryRetrying(folders[i], volumeForm, retries);
    if (state.keepLastFile || state.walk.keptOtherNames) return;
    for (DoomedEntry& file : state.walk.keptBack) DeleteEntryRetrying(file, volumeForm, retries);
    if (!folders.empty()) DeleteEntryRetrying(folders.back(), volumeForm, retries);
}

std::vector<std::string> TakenTree::KeptOtherNames() const {
    std::vector<std::string> names;
    if (!m_state->walk.keptOtherNames) return names;
    for (const DoomedEntry& file : m_state->walk.keptBack) {
        names.emplace_back();
        Utf16ToUtf8(file.name, names.back(), true);
    }
    return names;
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

size_t TakenTree::CheckedEntriesDeleted() const noexcept {
    return m_state->checkedEntriesDeleted.load();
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
        // that name in the parent as the parent resolves. With the right to write its
        // attributes, which a read-only folder's mark needs, where that is granted.
        const std::wstring expected = ExpectedFinalPath(path);
        constexpr DWORD kAccess = DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
        tavrene::UniqueHandle folder;
        try {
            folder = OpenVerifiedEntry(path, expected, kAccess | FILE_WRITE_ATTRIBUTES, VOLUME_NAME_DOS);
        } catch (const RemoveTreeError& error) {
            if (error.Win32Error() != ERROR_ACCESS_DENIED) throw;
            folder = OpenVerifiedEntry(path, expected, kAccess, VOLUME_NAME_DOS);
        }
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
        // as the handle closes (Wine), such a folder silently stays. A read-only folder loses
        // the attribute for the mark where the system does not delete it as it is.
        if (!SetDeleteDisposition(folder.get(), (attributes.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0)) {
            if (GetLastError() == ERROR_DIR_NOT_EMPTY) return false;
            ThrowLastError("cannot remove folder", path);
        }
    }
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}
