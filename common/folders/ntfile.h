#pragma once
// The file calls of the link-safe removal: opens relative to a folder's handle, the checks that
// a handle names the entry itself, delete marks, folder listings and long paths.

#include <windows.h>

#include <string>
#include <vector>

#include "fileid.h"
#include "../win/uniquehandles.h"

namespace tavrene {
namespace ntfile {

// Tries at a folder that refuses its delete mark or stays after it, and the first pause
// between them (doubled each time).
constexpr int kDirectoryRemoveAttempts = 8;
constexpr DWORD kFirstRetryPauseMs = 10;

// Throw RemoveTreeError for the entry at path: with the error given, or the last error.
[[noreturn]] void ThrowError(const char* what, const std::wstring& path, DWORD error);
[[noreturn]] void ThrowLastError(const char* what, const std::wstring& path);
// Throws RemoveTreeError for an entry that could be deleted only through a link.
[[noreturn]] void ThrowLinkError(const std::wstring& path);

// The path of the entry of that name in folder.
std::wstring ChildPath(const std::wstring& folder, const std::wstring& name);
// True when the two paths name the same entry, compared without regard to case.
bool SamePath(const std::wstring& left, const std::wstring& right);

// Every kind of sharing, and none: an entry opened with none stays closed to every other open
// that reads, writes, runs or deletes it until the handle is closed.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kShareNone = 0;

// Opens the entry at path; with stopAtLink the handle names a link itself wherever the
// platform honours that. Empty when the entry cannot be opened (in use, access denied).
tavrene::UniqueHandle OpenEntry(const std::wstring& path, DWORD access, bool stopAtLink,
                                DWORD share = kShareAll);

// Opens the entry of that name in the opened folder, relative to the folder's handle, so that
// the system resolves one name and not the whole path; a link is opened as the link wherever
// the platform honours that. Empty, with the last error set, when it cannot be opened.
tavrene::UniqueHandle OpenChild(HANDLE folder, const std::wstring& name, ACCESS_MASK access,
                                DWORD share = kShareAll);

// The file system's id of what the handle names; throws when it cannot be read.
ULONGLONG FileId(HANDLE handle, const std::wstring& path);

// True for an id that names one file: not 0 (a file system without ids) and not all bits set
// (the id of a file whose own id does not fit in 64 bits, as ReFS gives it).
inline bool UsableFileId(ULONGLONG id) { return id != 0 && id != ~0ULL; }

// True for the 64-bit id of a file whose own id needs 128 bits (ReFS, a Dev Drive): all bits set.
inline bool IdBeyond64Bits(ULONGLONG id) { return id == ~0ULL; }

// The 128-bit id of what the handle names (FileIdInfo), for a file whose 64-bit id is all ones;
// false, with the last error set, when the system cannot give it.
bool WideFileId(HANDLE handle, FileKey& id);

// The number of names of the opened file; 0 when the system cannot tell.
DWORD NameCount(HANDLE handle);

// True when two paths differ at most in dots and spaces at the end of their names: Wine gives
// a final path with every name so cut (as Win32 paths are), so an entry named "a." or "b "
// resolves to "a" or "b" there.
bool SamePathButTrailingDotsAndSpaces(const std::wstring& left, const std::wstring& right);

// True on a platform whose opens follow Unix symbolic links even when asked to stop at links,
// and whose listings show such a link as what it points to (Wine): there, only what a handle
// resolves to, or a folder's own parent, tells a link from the entry itself.
bool OpensFollowUnixLinks();

// The full path of what the handle really names, with the volume in the given form
// (VOLUME_NAME_DOS or VOLUME_NAME_NT); throws when the system cannot tell. Under Wine the DOS
// form is the cheapest way to ask: the NT form and the file's own name (FileNameInfo, which
// also leaves the volume out) take longer. expectedLength, the length of the path expected,
// lets a path Wine would refuse to name through GetFinalPathNameByHandleW (MAX_PATH or
// longer) be asked for once, from the object's name, instead of twice.
std::wstring FinalPath(HANDLE handle, const std::wstring& path, DWORD volumeForm,
                       size_t expectedLength = 0);

// Marks the opened entry for deletion. POSIX semantics remove the name at once, even while
// another program (a virus scanner) still holds the file open; the legacy delete-on-close
// mark leaves the name until the last handle closes, and its folder cannot go before that.
// A read-only entry (its handle opened with FILE_WRITE_ATTRIBUTES) is deleted as it is where
// the system takes the flag for that, and loses the attribute first elsewhere; a file with
// other names, which keep the attribute, gets it back once marked. False, with the last error
// set, when the system refuses. mark, when given, says how it was set.
struct DeleteMark {
    bool posix = false;            // with POSIX semantics
    bool clearedReadOnly = false;  // the read-only attribute was cleared for it
};
bool SetDeleteDisposition(HANDLE entry, bool readOnly, DeleteMark* mark = nullptr);

// What taking back a mark did: the mark taken back (the entry stays when the handle closes),
// and the read-only attribute the mark cleared given back (true when there was none to give).
struct MarkTakenBack {
    bool unmarked = false;
    bool readOnlyBack = false;
};

// Takes back a mark SetDeleteDisposition set, then gives back the read-only attribute it
// cleared; the last error is set where either was refused.
MarkTakenBack ClearDeleteDisposition(HANDLE entry, const DeleteMark& mark);

// Renames the opened entry to name, never replacing an entry there: name is relative to the
// opened folder, or with no folder an NT path ("\??\C:\..."). 0, or the Win32 error.
DWORD RenameInto(HANDLE entry, HANDLE folder, const std::wstring& name);

// The final path the entry at path (a "\\?\" path) must have to be the entry itself: its parent
// folder's final path, as the system resolves it, and its own name; throws when the parent
// cannot be opened or resolved.
std::wstring ExpectedFinalPath(const std::wstring& path);

// Opens the entry and checks that the handle names the entry itself: a handle that resolved
// elsewhere went through a link the platform does not stop at (Wine follows every Unix
// symbolic link), and deleting through it would delete what the link points to.
tavrene::UniqueHandle OpenVerifiedEntry(const std::wstring& path,
                                        const std::wstring& expectedFinalPath, DWORD access,
                                        DWORD volumeForm);

struct ListedEntry {
    std::wstring name;
    DWORD attributes;
    ULONGLONG id;
};

// A folder's entries but "." and "..", and the id of the folder ".." names (0 when the
// listing did not show it).
struct Listing {
    std::vector<ListedEntry> entries;
    ULONGLONG parentId = 0;
};

// Every entry of the opened folder, with its attributes and id, read through the folder's own
// handle, so no entry is asked for them again.
Listing ListFolder(HANDLE folder, const std::wstring& path);

// The absolute form of path that opens entries of any length: "\\?\C:\..." or
// "\\?\UNC\server\share\...", without trailing separators. Throws when the path cannot be
// made absolute.
std::wstring LongPathForm(const std::wstring& path);

}  // namespace ntfile
}  // namespace tavrene
