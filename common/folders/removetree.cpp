#include "removetree.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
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
// also leaves the volume out) take longer.
std::wstring FinalPath(HANDLE handle, const std::wstring& path, DWORD volumeForm) {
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

bool RefusesInformationClass(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Marks the opened entry for deletion. POSIX semantics remove the name at once, even while
// another program (a virus scanner) still holds the file open; the legacy delete-on-close
// mark leaves the name until the last handle closes, and its folder cannot go before that.
bool SetDeleteDisposition(HANDLE entry) {
    if (!g_posixDeleteRefused.load(std::memory_order_relaxed)) {
        FILE_DISPOSITION_INFO_EX posixDisposition = {};
        posixDisposition.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
        if (SetFileInformationByHandle(entry, kFileDispositionInfoEx, &posixDisposition,
                                       sizeof(posixDisposition))) {
            return true;
        }
        if (RefusesInformationClass(GetLastError())) {
            g_posixDeleteRefused.store(true, std::memory_order_relaxed);
        }
    }
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition,
                                      sizeof(disposition)) != FALSE;
}

// Marks the opened entry for deletion, retrying a folder that is not empty yet: deleted files
// can linger until their last handle closes, so a folder that was just emptied may still
// refuse for a moment.
void MarkForDeletion(HANDLE entry, const std::wstring& path, bool isFolder) {
    DWORD pause = kFirstRetryPauseMs;
    for (int attempt = 1;; ++attempt) {
        if (SetDeleteDisposition(entry)) return;
        if (!isFolder || GetLastError() != ERROR_DIR_NOT_EMPTY ||
            attempt == kDirectoryRemoveAttempts) {
            ThrowLastError(isFolder ? "cannot remove folder" : "cannot delete file", path);
        }
        Sleep(pause);
        pause *= 2;
    }
}

// Opens the entry and checks that the handle names the entry itself: a handle that resolved
// elsewhere went through a link the platform does not stop at (Wine follows every Unix
// symbolic link), and deleting through it would delete what the link points to.
tavrene::UniqueHandle OpenVerifiedEntry(const std::wstring& path,
                                        const std::wstring& expectedFinalPath, DWORD access,
                                        DWORD volumeForm) {
    tavrene::UniqueHandle entry = OpenEntry(path, access, true);
    if (!entry) ThrowLastError("cannot open", path);
    if (!SamePath(FinalPath(entry.get(), path, volumeForm), expectedFinalPath)) {
        ThrowError("cannot remove a link without following it", path, ERROR_NOT_SUPPORTED);
    }
    return entry;
}

struct ListedEntry {
    std::wstring name;
    DWORD attributes;
};

// Set once the system has refused the full directory listing classes (before Windows 8): every
// later listing then asks for the class Windows Vista and 7 have.
std::atomic<bool> g_fullListingRefused{false};

// Appends the entries of one listing buffer of records of type Info, but "." and "..".
template <class Info>
void AppendListed(const std::vector<unsigned char>& buffer, std::vector<ListedEntry>& entries) {
    for (size_t offset = 0;;) {
        const auto* info = reinterpret_cast<const Info*>(buffer.data() + offset);
        std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") entries.push_back({std::move(name), info->FileAttributes});
        if (info->NextEntryOffset == 0) return;
        offset += info->NextEntryOffset;
    }
}

// Every entry of the opened folder but "." and "..", read through the folder's own handle;
// the attributes come from the listing, so no entry is asked for them again.
std::vector<ListedEntry> ListFolder(HANDLE folder, const std::wstring& path) {
    std::vector<ListedEntry> entries;
    std::vector<unsigned char> buffer(64 * 1024);
    bool restart = true;
    for (;;) {
        const bool full = !g_fullListingRefused.load(std::memory_order_relaxed);
        const FILE_INFO_BY_HANDLE_CLASS query =
            full ? (restart ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo)
                 : (restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo);
        if (!GetFileInformationByHandleEx(folder, query, buffer.data(),
                                          static_cast<DWORD>(buffer.size()))) {
            const DWORD error = GetLastError();
            if (error == ERROR_NO_MORE_FILES) return entries;
            if (full && restart && RefusesInformationClass(error)) {
                g_fullListingRefused.store(true, std::memory_order_relaxed);
                continue;
            }
            ThrowError("cannot list folder", path, error);
        }
        restart = false;
        if (full) {
            AppendListed<FILE_FULL_DIR_INFO>(buffer, entries);
        } else {
            AppendListed<FILE_ID_BOTH_DIR_INFO>(buffer, entries);
        }
    }
}

// One entry to delete: where it is, what its handle must resolve to, and whether the
// platform treats it as a folder (an emptied folder, a junction or a folder link).
struct DoomedEntry {
    std::wstring path;
    std::wstring expectedFinalPath;
    bool isFolder;
};

// Opens the entry with delete access, checks it and marks it; the mark takes effect as the
// handle closes. A folder is checked to be gone then: a platform that tests for contents
// only as the handle closes (Wine) keeps a folder that still holds a lingering name without
// a word, so it is marked again after a pause, and its removal fails if it stays.
void DeleteEntry(const DoomedEntry& entry, DWORD volumeForm) {
    DWORD pause = kFirstRetryPauseMs;
    for (int attempt = 1;; ++attempt) {
        {
            const tavrene::UniqueHandle handle =
                OpenVerifiedEntry(entry.path, entry.expectedFinalPath,
                                  DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, volumeForm);
            MarkForDeletion(handle.get(), entry.path, entry.isFolder);
        }
        if (!entry.isFolder || GetFileAttributesW(entry.path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            return;
        }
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

// DeleteEntry, tried again after a pause while another program holds the entry and the budget
// (if any) lasts; throws the last refusal once it is spent.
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

// Walks the entry at path: a file, junction or folder link goes to the deleter; a plain
// folder is opened, checked and listed, its entries are walked, and it is added to folders
// after them. Returns false when the removal has failed meanwhile.
// The walk's state: where the leaves go, the folders in the order they are deleted, and the
// one file kept back to be deleted just before the top folder.
struct Walk {
    DWORD volumeForm;
    LeafDeleter& leaves;
    std::vector<DoomedEntry> folders;
    std::wstring lastFilePath;  // empty: nothing is kept back
    std::vector<DoomedEntry> keptBack;
};

bool WalkEntry(const std::wstring& path, const std::wstring& expectedFinalPath,
               DWORD listedAttributes, Walk& walk) {
    const DWORD volumeForm = walk.volumeForm;
    const bool isFolder = (listedAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!isFolder || (listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (!isFolder && !walk.lastFilePath.empty() && SamePath(path, walk.lastFilePath)) {
            walk.keptBack.push_back({path, expectedFinalPath, false});
            return true;
        }
        return walk.leaves.Add({path, expectedFinalPath, isFolder});
    }
    const tavrene::UniqueHandle folder = OpenVerifiedEntry(
        path, expectedFinalPath, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        volumeForm);
    FILE_ATTRIBUTE_TAG_INFO attributes = {};
    if (!GetFileInformationByHandleEx(folder.get(), FileAttributeTagInfo, &attributes,
                                      sizeof(attributes))) {
        ThrowLastError("cannot examine", path);
    }
    if (attributes.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return walk.leaves.Add({path, expectedFinalPath, true});
    }
    for (const ListedEntry& entry : ListFolder(folder.get(), path)) {
        if (!WalkEntry(path + L"\\" + entry.name, ChildPath(expectedFinalPath, entry.name),
                       entry.attributes, walk)) {
            return false;
        }
    }
    walk.folders.push_back({path, expectedFinalPath, true});
    return true;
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
    long left = m_leftMs.load();
    for (;;) {
        if (left <= 0) return 0;
        const long granted = std::min(left, static_cast<long>(wantedMs));
        if (m_leftMs.compare_exchange_weak(left, left - granted)) {
            return static_cast<unsigned long>(granted);
        }
    }
}

unsigned long RetryBudget::SpentMs() const noexcept {
    return static_cast<unsigned long>(m_totalMs - m_leftMs.load());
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
    const tavrene::UniqueHandle parentHandle = OpenEntry(parent, FILE_READ_ATTRIBUTES, false);
    if (!parentHandle) ThrowLastError("cannot open", parent);
    // Paths are compared in DOS form; a folder on a volume without a drive letter has only
    // the NT form.
    DWORD volumeForm = VOLUME_NAME_DOS;
    std::wstring parentFinalPath;
    try {
        parentFinalPath = FinalPath(parentHandle.get(), parent, volumeForm);
    } catch (const RemoveTreeError&) {
        volumeForm = VOLUME_NAME_NT;
        parentFinalPath = FinalPath(parentHandle.get(), parent, volumeForm);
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
        WalkEntry(path, ChildPath(parentFinalPath, found.cFileName), found.dwFileAttributes, walk);
    } catch (...) {
        leaves.Fail(std::current_exception());
    }
    leaves.Finish();
    // Every folder inside, then the file kept back, then the top folder (the last one listed).
    for (size_t i = 0; i + 1 < walk.folders.size(); ++i) {
        DeleteEntryRetrying(walk.folders[i], volumeForm, retries);
    }
    if (keepLastFile && !lastFileName.empty()) return;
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
        if (!ListFolder(folder.get(), path).empty()) return false;
        // Refused for a folder that gained an entry meanwhile; where the platform only checks
        // as the handle closes (Wine), such a folder silently stays.
        if (!SetDeleteDisposition(folder.get())) return false;
    }
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}
