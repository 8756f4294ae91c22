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

#include "../text/textconversion.h"
#include "../win/uniquehandles.h"

namespace {

constexpr int kDirectoryRemoveAttempts = 8;
// The longest path the system can name, with its terminating NUL.
constexpr size_t kLongestPath = 32768;
constexpr DWORD kFirstRetryPauseMs = 10;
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

[[noreturn]] void ThrowError(const char* what, const std::wstring& path, DWORD error) {
    std::string utf8Path;
    Utf16ToUtf8(path, utf8Path, true);
    throw RemoveTreeError(std::string(what) + ": " + utf8Path + " (error " +
                              std::to_string(error) + ")",
                          error, utf8Path);
}

[[noreturn]] void ThrowLastError(const char* what, const std::wstring& path) {
    ThrowError(what, path, GetLastError());
}

std::wstring ChildPath(const std::wstring& folder, const std::wstring& name) {
    if (!folder.empty() && folder.back() == L'\\') return folder + name;
    return folder + L"\\" + name;
}

bool SamePath(const std::wstring& left, const std::wstring& right) {
    return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

// Opens the entry at path; with stopAtLink the handle names a link itself wherever the
// platform honours that. Empty when the entry cannot be opened (in use, access denied).
tavrene::UniqueHandle OpenEntry(const std::wstring& path, DWORD access, bool stopAtLink) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (stopAtLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const HANDLE handle =
        CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return tavrene::UniqueHandle();
    return tavrene::UniqueHandle(handle);
}

// Opens the entry of that name in the opened folder, relative to the folder's handle, so that
// the system resolves one name and not the whole path; a link is opened as the link wherever
// the platform honours that. Empty, with the last error set, when it cannot be opened.
tavrene::UniqueHandle OpenChild(HANDLE folder, const std::wstring& name, ACCESS_MASK access) {
    UNICODE_STRING childName;
    childName.Buffer = const_cast<wchar_t*>(name.c_str());
    childName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    childName.MaximumLength = childName.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &childName, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io = {};
    HANDLE handle = nullptr;
    const NTSTATUS status =
        NtOpenFile(&handle, access | SYNCHRONIZE, &attributes, &io,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                   FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT);
    if (status < 0) {
        SetLastError(RtlNtStatusToDosError(status));
        return tavrene::UniqueHandle();
    }
    return tavrene::UniqueHandle(handle);
}

// The file system's id of what the handle names; throws when it cannot be read.
ULONGLONG FileId(HANDLE handle, const std::wstring& path) {
    FILE_INTERNAL_INFORMATION information = {};
    IO_STATUS_BLOCK io = {};
    const NTSTATUS status = NtQueryInformationFile(handle, &io, &information, sizeof(information),
                                                   FileInternalInformation);
    if (status < 0) ThrowError("cannot examine", path, RtlNtStatusToDosError(status));
    return static_cast<ULONGLONG>(information.IndexNumber.QuadPart);
}

// True on a platform whose opens follow Unix symbolic links even when asked to stop at links,
// and whose listings show such a link as what it points to (Wine): there, only what a handle
// resolves to, or a folder's own parent, tells a link from the entry itself.
bool OpensFollowUnixLinks() {
    static const bool follows =
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return follows;
}

// The DOS path of what the handle really names, from the object's own name, which Wine gives
// as "\\??\\" and the DOS path; throws when the name is of another form or cannot be read.
std::wstring ObjectNamePath(HANDLE handle, const std::wstring& path) {
    using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    constexpr int kObjectNameInformation = 1;
    static const auto queryObject = reinterpret_cast<QueryObject>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    if (queryObject == nullptr) ThrowError("cannot resolve", path, ERROR_MORE_DATA);
    std::vector<unsigned char> buffer(sizeof(UNICODE_STRING) + kLongestPath * sizeof(wchar_t));
    ULONG returned = 0;
    if (queryObject(handle, kObjectNameInformation, buffer.data(),
                    static_cast<ULONG>(buffer.size()), &returned) != 0) {
        ThrowError("cannot resolve", path, ERROR_MORE_DATA);
    }
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    const std::wstring objectName(name->Buffer, name->Length / sizeof(wchar_t));
    static const std::wstring kDosDevicesPrefix = L"\\??\\";
    if (objectName.compare(0, kDosDevicesPrefix.size(), kDosDevicesPrefix) != 0) {
        ThrowError("cannot resolve", path, ERROR_MORE_DATA);
    }
    return L"\\\\?\\" + objectName.substr(kDosDevicesPrefix.size());
}

// The full path of what the handle really names, with the volume in the given form
// (VOLUME_NAME_DOS or VOLUME_NAME_NT); throws when the system cannot tell. Under Wine the DOS
// form is the cheapest way to ask: the NT form and the file's own name (FileNameInfo, which
// also leaves the volume out) take longer. expectedLength, the length of the path expected,
// lets a path Wine would refuse to name through GetFinalPathNameByHandleW (MAX_PATH or
// longer) be asked for once, from the object's name, instead of twice.
std::wstring FinalPath(HANDLE handle, const std::wstring& path, DWORD volumeForm,
                       size_t expectedLength = 0) {
    if (volumeForm == VOLUME_NAME_DOS && expectedLength >= MAX_PATH && OpensFollowUnixLinks()) {
        return ObjectNamePath(handle, path);
    }
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle, &buffer[0],
                                                       static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | volumeForm);
        if (length > 0 && length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        if (length > 0) {
            buffer.resize(length);
        } else if (GetLastError() == ERROR_MORE_DATA && volumeForm == VOLUME_NAME_DOS) {
            // Wine names no final path longer than MAX_PATH, whatever the buffer.
            return ObjectNamePath(handle, path);
        } else {
            ThrowLastError("cannot resolve", path);
        }
    }
}

// FileDispositionInfoEx, which the headers name only for newer Windows versions.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Set once the system has refused the extended disposition (before Windows 10, or a file
// system without it): every later mark then goes straight to the legacy form.
std::atomic<bool> g_posixDeleteRefused{false};
// Set once the system has refused the flag that deletes a read-only entry as it is (Windows
// 10 before 1809): read-only entries then lose the attribute before their POSIX mark.
std::atomic<bool> g_ignoreReadOnlyRefused{false};

bool RefusesInformationClass(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Clears the read-only attribute of the opened entry (opened with FILE_WRITE_ATTRIBUTES);
// false, with the last error set, when the system refuses.
bool ClearReadOnly(HANDLE entry) {
    FILE_BASIC_INFO basic = {};
    if (!GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof(basic))) return false;
    if (!(basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) return true;
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Zero times are left as they are.
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    return SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof(basic)) != FALSE;
}

// Marks the opened entry for deletion. POSIX semantics remove the name at once, even while
// another program (a virus scanner) still holds the file open; the legacy delete-on-close
// mark leaves the name until the last handle closes, and its folder cannot go before that.
// A read-only entry (its handle opened with FILE_WRITE_ATTRIBUTES) is deleted as it is where
// the system takes the flag for that, and loses the attribute first elsewhere. False, with
// the last error set, when the system refuses.
bool SetDeleteDisposition(HANDLE entry, bool readOnly) {
    constexpr DWORD kPosixDelete = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    if (!g_posixDeleteRefused.load(std::memory_order_relaxed)) {
        const bool ignoreReadOnly = readOnly && !g_ignoreReadOnlyRefused.load(std::memory_order_relaxed);
        FILE_DISPOSITION_INFO_EX posixDisposition = {};
        posixDisposition.Flags =
            kPosixDelete | (ignoreReadOnly ? FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE : 0);
        bool refused = SetFileInformationByHandle(entry, kFileDispositionInfoEx, &posixDisposition,
                                                  sizeof(posixDisposition)) == FALSE;
        if (!refused) return true;
        if (ignoreReadOnly && RefusesInformationClass(GetLastError())) {
            // The flag or the whole class: the mark without the flag tells which.
            if (!ClearReadOnly(entry)) return false;
            posixDisposition.Flags = kPosixDelete;
            refused = SetFileInformationByHandle(entry, kFileDispositionInfoEx, &posixDisposition,
                                                 sizeof(posixDisposition)) == FALSE;
            if (!refused) {
                g_ignoreReadOnlyRefused.store(true, std::memory_order_relaxed);
                return true;
            }
        }
        // Any other refusal tries the legacy form too, as a refused class does from now on.
        if (RefusesInformationClass(GetLastError())) {
            g_posixDeleteRefused.store(true, std::memory_order_relaxed);
        }
    }
    if (readOnly && !ClearReadOnly(entry)) return false;
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition,
                                      sizeof(disposition)) != FALSE;
}

// Marks the opened entry for deletion, retrying a folder that is not empty yet: deleted files
// can linger until their last handle closes, so a folder that was just emptied may still
// refuse for a moment.
void MarkForDeletion(HANDLE entry, const std::wstring& path, bool isFolder, bool readOnly) {
    DWORD pause = kFirstRetryPauseMs;
    for (int attempt = 1;; ++attempt) {
        if (SetDeleteDisposition(entry, readOnly)) return;
        if (!isFolder || GetLastError() != ERROR_DIR_NOT_EMPTY ||
            attempt == kDirectoryRemoveAttempts) {
            ThrowLastError(isFolder ? "cannot remove folder" : "cannot delete file", path);
        }
        Sleep(pause);
        pause *= 2;
    }
}

[[noreturn]] void ThrowLinkError(const std::wstring& path) {
    ThrowError("cannot remove a link without following it", path, ERROR_NOT_SUPPORTED);
}

// Opens the entry and checks that the handle names the entry itself: a handle that resolved
// elsewhere went through a link the platform does not stop at (Wine follows every Unix
// symbolic link), and deleting through it would delete what the link points to.
tavrene::UniqueHandle OpenVerifiedEntry(const std::wstring& path,
                                        const std::wstring& expectedFinalPath, DWORD access,
                                        DWORD volumeForm) {
    tavrene::UniqueHandle entry = OpenEntry(path, access, true);
    if (!entry) ThrowLastError("cannot open", path);
    if (!SamePath(FinalPath(entry.get(), path, volumeForm, expectedFinalPath.size()),
                  expectedFinalPath)) {
        ThrowLinkError(path);
    }
    return entry;
}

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
Listing ListFolder(HANDLE folder, const std::wstring& path) {
    Listing listing;
    std::vector<unsigned char> buffer(64 * 1024);
    bool restart = true;
    for (;;) {
        if (!GetFileInformationByHandleEx(
                folder, restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                buffer.data(), static_cast<DWORD>(buffer.size()))) {
            const DWORD error = GetLastError();
            if (error == ERROR_NO_MORE_FILES) return listing;
            ThrowError("cannot list folder", path, error);
        }
        restart = false;
        for (size_t offset = 0;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
            std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            const auto id = static_cast<ULONGLONG>(info->FileId.QuadPart);
            if (name == L"..") {
                listing.parentId = id;
            } else if (name != L".") {
                listing.entries.push_back({std::move(name), info->FileAttributes, id});
            }
            if (info->NextEntryOffset == 0) break;
            offset += info->NextEntryOffset;
        }
    }
}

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

// The absolute form of path that opens entries of any length: "\\?\C:\..." or
// "\\?\UNC\server\share\...", without trailing separators. Throws when the path cannot be
// made absolute.
std::wstring LongPathForm(const std::wstring& path) {
    static const std::wstring kLongPrefix = L"\\\\?\\";
    std::wstring full;
    if (path.compare(0, kLongPrefix.size(), kLongPrefix) == 0) {
        full = path;
    } else {
        std::wstring buffer(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()),
                                                  &buffer[0], nullptr);
            if (length == 0) ThrowLastError("cannot make the path absolute", path);
            if (length < buffer.size()) {
                buffer.resize(length);
                break;
            }
            buffer.resize(length);
        }
        // A device path ("\\.\...") would become a share named "." on a server.
        if (buffer.compare(0, 4, L"\\\\.\\") == 0) {
            throw RemoveTreeError("cannot remove a device path", ERROR_INVALID_NAME);
        }
        if (buffer.compare(0, 2, L"\\\\") == 0) {
            full = kLongPrefix + L"UNC\\" + buffer.substr(2);
        } else {
            full = kLongPrefix + buffer;
        }
    }
    // A drive's root keeps its separator: it names the root, never the drive's current folder.
    while (full.size() > 1 && (full.back() == L'\\' || full.back() == L'/') &&
           full[full.size() - 2] != L':') {
        full.pop_back();
    }
    return full;
}

}  // namespace

unsigned long RetryBudget::Take(unsigned long wantedMs) noexcept {
    const ULONGLONG now = GetTickCount64();
    const std::lock_guard<std::mutex> guard(m_lock);
    if (m_startMs == 0) m_startMs = now;
    const ULONGLONG end = m_startMs + m_totalMs;
    if (now >= end) return 0;
    const unsigned long granted = static_cast<unsigned long>(std::min<ULONGLONG>(wantedMs, end - now));
    const ULONGLONG pauseEnd = now + granted;
    const unsigned long thread = GetCurrentThreadId();
    // The latest pause is over when the thread that took it asks again, whatever the clock's
    // rounding says; another thread's pause still under way is counted once.
    if (thread == m_lastThread || now >= m_endMs) {
        m_pausedMs += granted;
    } else if (pauseEnd > m_endMs) {
        m_pausedMs += pauseEnd - m_endMs;
    }
    if (pauseEnd >= m_endMs) {
        m_endMs = pauseEnd;
        m_lastThread = thread;
    }
    return granted;
}

unsigned long RetryBudget::SpentMs() const noexcept {
    const std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<unsigned long>(std::min<unsigned long long>(m_pausedMs, m_totalMs));
}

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
    const size_t separator = path.find_last_of(L'\\');
    const std::wstring parent = path.substr(0, separator + 1);
    {
        const tavrene::UniqueHandle parentHandle = OpenEntry(parent, FILE_READ_ATTRIBUTES, false);
        if (!parentHandle) ThrowLastError("cannot open", parent);
        // The folder itself, not what a link would lead to: its handle must name the entry of
        // that name in the parent as the parent resolves.
        const std::wstring expected = ChildPath(FinalPath(parentHandle.get(), parent, VOLUME_NAME_DOS),
                                                path.substr(separator + 1));
        const tavrene::UniqueHandle folder = OpenVerifiedEntry(
            path, expected, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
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

HeldFile::HeldFile(const std::string& utf8Folder, const std::string& utf8Name) {
    std::wstring givenFolder;
    if (!Utf8ToUtf16(utf8Folder, givenFolder, false) || givenFolder.empty() ||
        !Utf8ToUtf16(utf8Name, m_name, false) || m_name.empty() || m_name == L"." || m_name == L".." ||
        m_name.find_first_of(L"\\/:") != std::wstring::npos) {
        throw RemoveTreeError("cannot hold a file whose folder or name is empty or not UTF-8",
                              ERROR_INVALID_NAME);
    }
    const std::wstring folder = LongPathForm(givenFolder);
    m_path = ChildPath(folder, m_name);
    const size_t separator = folder.find_last_of(L'\\');
    const std::wstring parent = folder.substr(0, separator + 1);
    std::wstring folderFinalPath;
    {
        const tavrene::UniqueHandle parentHandle = OpenEntry(parent, FILE_READ_ATTRIBUTES, false);
        if (!parentHandle) ThrowLastError("cannot open", parent);
        folderFinalPath = ChildPath(FinalPath(parentHandle.get(), parent, VOLUME_NAME_DOS),
                                    folder.substr(separator + 1));
    }
    m_folder = OpenVerifiedEntry(folder, folderFinalPath, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                 VOLUME_NAME_DOS);
    m_file = OpenChild(m_folder.get(), m_name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (!m_file) ThrowLastError("cannot open", m_path);
    FILE_ATTRIBUTE_TAG_INFO attributes = {};
    if (!GetFileInformationByHandleEx(m_file.get(), FileAttributeTagInfo, &attributes, sizeof(attributes))) {
        ThrowLastError("cannot examine", m_path);
    }
    if (attributes.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        ThrowLinkError(m_path);
    }
    const std::wstring expected = ChildPath(folderFinalPath, m_name);
    if (OpensFollowUnixLinks() &&
        !SamePath(FinalPath(m_file.get(), m_path, VOLUME_NAME_DOS, expected.size()), expected)) {
        ThrowLinkError(m_path);
    }
    m_readOnly = (attributes.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
}

unsigned long HeldFile::MoveInto(const std::string& utf8TargetFolder) {
    std::wstring givenTarget;
    if (!Utf8ToUtf16(utf8TargetFolder, givenTarget, false) || givenTarget.empty()) return ERROR_INVALID_NAME;
    std::wstring target;
    try {
        target = LongPathForm(givenTarget);
    } catch (const RemoveTreeError& error) {
        return error.Win32Error();
    }
    // The NT form of the "\\?\" path: "\??\" and the rest.
    const std::wstring name = L"\\??\\" + ChildPath(target, m_name).substr(4);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), rename->FileName);
    IO_STATUS_BLOCK io = {};
    const NTSTATUS status = NtSetInformationFile(m_file.get(), &io, rename, static_cast<ULONG>(buffer.size()),
                                                 FileRenameInformation);
    return status < 0 ? RtlNtStatusToDosError(status) : 0;
}

void HeldFile::MarkForDeletion() {
    if (!SetDeleteDisposition(m_file.get(), m_readOnly)) ThrowLastError("cannot delete file", m_path);
}
