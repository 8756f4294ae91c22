// The walk of a removal: each plain folder opened with the access to delete it, checked to be
// itself and listed; the files and links handed to the takers as they are met; the file kept
// back, and another tree's kept file's other names; deep folders moved up under Wine.
#include "treewalk.h"

#include <algorithm>
#include <utility>

#include "ntfile.h"

namespace tavrene {
namespace removal {

using namespace tavrene::ntfile;

namespace {

// Where every open costs the depth of the whole path (Wine), a folder this many levels below
// the top folder, or below the last folder moved, is moved up into the top folder.
constexpr unsigned kLevelsBeforeMoveUp = 16;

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

}  // namespace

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
                MoveUpIntoTop(*child.node, child.node, stack.front().node, walk.moves);
                child.levelsBelowAnchor = 0;
            }
            stack.push_back(std::move(child));  // frame is not used past this point
        }
    }
}

}  // namespace removal
}  // namespace tavrene
