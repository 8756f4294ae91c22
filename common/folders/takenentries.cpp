// The entries of a removal: their checked opens, their take (an open with no sharing and the
// delete mark), letting go of one, and the delete of one, also after pauses while another
// program holds it.
#include "takenentries.h"

namespace tavrene {
namespace removal {

using namespace tavrene::ntfile;

namespace {

DWORD DeleteAccess(bool readOnly) {
    return DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE | (readOnly ? FILE_WRITE_ATTRIBUTES : 0);
}

}  // namespace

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

// DeleteEntry, tried again after a pause while another program holds the entry and the
// allowance (if any) lasts; throws the last refusal once it is over.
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

}  // namespace removal
}  // namespace tavrene
