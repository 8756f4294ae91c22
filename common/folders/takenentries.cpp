// The entries of a removal: their checked opens, their take (an open with no sharing and the
// delete mark), letting go of one, and the delete of one, also after pauses while another
// program holds it.
#include "takenentries.h"

namespace tavrene {
namespace removal {

using namespace tavrene::ntfile;

namespace {

// One entry at a time has its mark set while it is checked, so that a run cut off then loses
// at most that one.
tavrene::SlimLock g_markCheck;

DWORD DeleteAccess(bool readOnly) {
    return DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE | (readOnly ? FILE_WRITE_ATTRIBUTES : 0);
}

// True when the opened entry is read-only; false also where the system cannot tell.
bool HandleShowsReadOnly(HANDLE entry) {
    FILE_BASIC_INFO basic = {};
    return GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof(basic)) &&
           (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
}

}  // namespace

// Opens a file, link or emptied folder with delete access and the given sharing, and checks
// that it is the entry listed: the top entry by its whole path; any other by name in its
// checked parent, then where the platform follows Unix links by its whole path (what it
// resolves to), elsewhere by its id against the listing's (an open that stops at links names
// the entry itself). Where that path differs from the one expected only in dots and spaces at
// the end of names (Wine cuts them from final paths), the entry must also have the listed id,
// which no other entry of its folder shows (a link to a sibling shows the sibling's). access 0
// asks for what a delete needs.
tavrene::UniqueHandle OpenDoomedEntry(const DoomedEntry& entry, DWORD volumeForm, DWORD share, DWORD access) {
    if (access == 0) access = DeleteAccess(entry.readOnly);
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
        const std::wstring finalPath =
            FinalPath(handle.get(), entry.path, volumeForm, entry.expectedFinalPath.size());
        if (!SamePath(finalPath, entry.expectedFinalPath) &&
            !(SamePathButTrailingDotsAndSpaces(finalPath, entry.expectedFinalPath) &&
              UsableFileId(entry.listedId) && !entry.idShared &&
              FileId(handle.get(), entry.path) == entry.listedId)) {
            ThrowLinkError(entry.path);
        }
    } else if (FileId(handle.get(), entry.path) != entry.listedId) {
        ThrowLinkError(entry.path);
    }
    return handle;
}

// Checks that another name of a file taken under its first name is that entry itself, with
// an open that asks only for attributes, which the first name's hold does not refuse; the name
// is deleted once the first name is gone. False when the file has one name only: its id was
// met before but names another file, and it is to be taken like any other. Throws when it
// cannot be opened or is not itself.
bool CheckOtherName(const DoomedEntry& entry, DWORD volumeForm) {
    const tavrene::UniqueHandle handle =
        OpenDoomedEntry(entry, volumeForm, kShareAll, FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    return NameCount(handle.get()) != 1;
}

// True when the entry no longer opens under its name.
bool Gone(const DoomedEntry& entry) {
    if (entry.top) return GetFileAttributesW(entry.path.c_str()) == INVALID_FILE_ATTRIBUTES;
    return !OpenChild(entry.parent->handle.get(), entry.name, FILE_READ_ATTRIBUTES);
}

// Sets the entry's delete mark through handle with the read-only attribute as the file has it,
// not as the listing showed it: a mark refused with access denied where the handle shows the
// file read-only is set again as a read-only entry's, through a handle opened again with the
// right to write attributes where the first lacks it. False, with the last error set, when the
// system refuses; throws when the entry cannot be opened again.
bool MarkAsTheFileHasIt(DoomedEntry& entry, tavrene::UniqueHandle& handle, bool& writesAttributes,
                        DWORD volumeForm, DWORD share, DeleteMark* mark) {
    if (!handle) {
        // An open again that was refused before, tried again.
        handle = OpenDoomedEntry(entry, volumeForm, share);
        writesAttributes = entry.readOnly;
    }
    if (SetDeleteDisposition(handle.get(), entry.readOnly, mark)) return true;
    DWORD error = GetLastError();
    // The one request more, for a refused mark only.
    if (error != ERROR_ACCESS_DENIED || !HandleShowsReadOnly(handle.get())) {
        SetLastError(error);
        return false;
    }
    if (!entry.readOnly) {
        entry.readOnly = true;
        // Where the system deletes a read-only entry as it is, this handle does.
        if (SetDeleteDisposition(handle.get(), true, mark)) return true;
        error = GetLastError();
    }
    if (writesAttributes) {
        SetLastError(error);
        return false;
    }
    // Closed first: a handle without sharing refuses every other open.
    handle.reset();
    handle = OpenDoomedEntry(entry, volumeForm, share, DeleteAccess(true));
    writesAttributes = true;
    return SetDeleteDisposition(handle.get(), true, mark);
}

// Marks the entry for deletion through a checked handle (MarkAsTheFileHasIt); the mark takes
// effect as the handle closes. A folder refused as not empty yet (deleted names can linger
// until their last handle closes) is marked again after a pause. A folder is checked to be gone
// then: a platform that tests for contents only as the handle closes (Wine) keeps a folder that
// still holds a lingering name without a word, so it is marked again after a pause, and its
// removal fails if it stays.
void DeleteEntry(DoomedEntry& entry, DWORD volumeForm) {
    DWORD pause = kFirstRetryPauseMs;
    for (int attempt = 1;; ++attempt) {
        {
            tavrene::UniqueHandle handle;
            bool writesAttributes = entry.readOnly;
            if (entry.folder && entry.folder->handle && entry.folder->handleCanDelete) {
                handle = std::move(entry.folder->handle);
                writesAttributes = entry.folder->readOnly;
            } else {
                if (entry.folder) entry.folder->handle.reset();
                handle = OpenDoomedEntry(entry, volumeForm, kShareAll);
            }
            DWORD markPause = kFirstRetryPauseMs;
            for (int markAttempt = 1;; ++markAttempt) {
                if (MarkAsTheFileHasIt(entry, handle, writesAttributes, volumeForm, kShareAll, nullptr)) break;
                if (!entry.isFolder || GetLastError() != ERROR_DIR_NOT_EMPTY ||
                    markAttempt == kDirectoryRemoveAttempts) {
                    ThrowLastError(entry.isFolder ? "cannot remove folder" : "cannot delete file", entry.path);
                }
                Sleep(markPause);
                markPause *= 2;
            }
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
void DeleteEntryRetrying(DoomedEntry& entry, DWORD volumeForm, RetryBudget* retries) {
    Retrying(retries, [&] { DeleteEntry(entry, volumeForm); });
}

// Takes a file, link or junction: opens it with no sharing, so that an open handle of another
// program is found now. One whose other holders all share delete access is opened with
// sharing and its mark checked at once: it counts as held where the mark has legacy semantics
// (its name would stay until they let go), and is taken like any other where it has POSIX
// semantics (its name goes as the run's handle closes, whatever they hold). With hold, the
// handle is kept and the mark of one held without sharing is left for CheckHeldMark; without,
// the mark is checked now and the entry let go. True when it is held.
bool TakeLeaf(DoomedEntry& leaf, DWORD volumeForm, bool hold) {
    tavrene::UniqueHandle handle;
    bool shared = false;
    bool writesAttributes = leaf.readOnly;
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
    leaf.shared = shared;
    if (hold && !shared) {
        // Nothing else can open it now; the take's checking thread checks its mark.
        leaf.held = std::move(handle);
        leaf.heldWritesAttributes = writesAttributes;
        return true;
    }
    std::unique_lock<tavrene::SlimLock> checking(g_markCheck);
    DeleteMark mark;
    if (!MarkAsTheFileHasIt(leaf, handle, writesAttributes, volumeForm, shared ? kShareAll : kShareNone, &mark)) {
        ThrowLastError(leaf.isFolder ? "cannot remove folder" : "cannot delete file", leaf.path);
    }
    leaf.mark = mark;
    const MarkTakenBack result = ClearDeleteDisposition(handle.get(), mark);
    checking.unlock();
    if (!result.unmarked) {
        // Closing the handle would delete it: held marked until the deletes, or let go with the take.
        leaf.held = std::move(handle);
        leaf.heldWritesAttributes = writesAttributes;
        leaf.marked = true;
        return true;
    }
    leaf.readOnlyLost = !result.readOnlyBack;
    // With the legacy mark the name would stay until the other holders let go.
    if (shared && !mark.posix) ThrowError("cannot delete file", leaf.path, ERROR_SHARING_VIOLATION);
    if (!hold) {
        leaf.checked = true;
        return false;
    }
    leaf.held = std::move(handle);
    leaf.heldWritesAttributes = writesAttributes;
    leaf.markChecked = true;
    return true;
}

// Checks the delete mark of a leaf held without sharing (set, then taken back, one entry of the
// run at a time), so that a mapped image of another program is found before anything is
// deleted, while a run cut off meanwhile loses at most that one. One whose mark the system
// will not take back stays held marked: closing its handle deletes it, so it is held until the
// deletes, or deleted as the take is let go (and counted so). Throws when the system refuses
// the mark.
void CheckHeldMark(DoomedEntry& leaf, DWORD volumeForm) {
    const std::lock_guard<tavrene::SlimLock> checking(g_markCheck);
    DeleteMark mark;
    if (!MarkAsTheFileHasIt(leaf, leaf.held, leaf.heldWritesAttributes, volumeForm, kShareNone, &mark)) {
        ThrowLastError(leaf.isFolder ? "cannot remove folder" : "cannot delete file", leaf.path);
    }
    leaf.mark = mark;
    const MarkTakenBack result = ClearDeleteDisposition(leaf.held.get(), mark);
    if (result.unmarked) {
        leaf.readOnlyLost = !result.readOnlyBack;
        leaf.markChecked = true;
    } else {
        leaf.marked = true;
    }
}

// Marks a held leaf for deletion, as the last step before the deletes; throws when the system
// refuses, or gives a leaf held with sharing a mark that would leave its name to the other
// holders (legacy semantics; the mark is then taken back).
void MarkHeldLeaf(DoomedEntry& leaf, DWORD volumeForm) {
    DeleteMark mark;
    if (!MarkAsTheFileHasIt(leaf, leaf.held, leaf.heldWritesAttributes, volumeForm,
                            leaf.shared ? kShareAll : kShareNone, &mark)) {
        ThrowLastError(leaf.isFolder ? "cannot remove folder" : "cannot delete file", leaf.path);
    }
    leaf.mark = mark;
    leaf.marked = true;
    if (leaf.shared && !mark.posix) {
        if (ClearDeleteDisposition(leaf.held.get(), mark).unmarked) leaf.marked = false;
        ThrowError("cannot delete file", leaf.path, ERROR_SHARING_VIOLATION);
    }
}

// Lets go of a held leaf: its mark, if set, taken back, then its handle closed. unmarked is
// false when the system kept the mark (the entry is deleted as its handle closes).
MarkTakenBack LetGoOfLeaf(DoomedEntry& leaf) {
    MarkTakenBack result{true, true};
    if (!leaf.held) return result;
    if (leaf.marked) result = ClearDeleteDisposition(leaf.held.get(), leaf.mark);
    leaf.held.reset();
    leaf.marked = false;
    return result;
}

}  // namespace removal
}  // namespace tavrene
