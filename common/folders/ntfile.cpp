// The file calls of the link-safe removal: opens relative to a folder's handle, the checks that
// a handle names the entry itself, delete marks, folder listings and long paths.
#include "ntfile.h"

#include <winternl.h>

#include <algorithm>
#include <atomic>

#include "removetreeerror.h"
#include "../text/textconversion.h"

namespace tavrene {
namespace ntfile {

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

[[noreturn]] void ThrowLinkError(const std::wstring& path) {
    ThrowError("cannot remove a link without following it", path, ERROR_NOT_SUPPORTED);
}

std::wstring ChildPath(const std::wstring& folder, const std::wstring& name) {
    if (!folder.empty() && folder.back() == L'\\') return folder + name;
    return folder + L"\\" + name;
}

bool SamePath(const std::wstring& left, const std::wstring& right) {
    return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

tavrene::UniqueHandle OpenEntry(const std::wstring& path, DWORD access, bool stopAtLink, DWORD share) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (stopAtLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return tavrene::UniqueHandle();
    return tavrene::UniqueHandle(handle);
}

tavrene::UniqueHandle OpenChild(HANDLE folder, const std::wstring& name, ACCESS_MASK access, DWORD share) {
    UNICODE_STRING childName;
    childName.Buffer = const_cast<wchar_t*>(name.c_str());
    childName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    childName.MaximumLength = childName.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &childName, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io = {};
    HANDLE handle = nullptr;
    const NTSTATUS status =
        NtOpenFile(&handle, access | SYNCHRONIZE, &attributes, &io, share,
                   FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT);
    if (status < 0) {
        SetLastError(RtlNtStatusToDosError(status));
        return tavrene::UniqueHandle();
    }
    return tavrene::UniqueHandle(handle);
}

ULONGLONG FileId(HANDLE handle, const std::wstring& path) {
    FILE_INTERNAL_INFORMATION information = {};
    IO_STATUS_BLOCK io = {};
    const NTSTATUS status = NtQueryInformationFile(handle, &io, &information, sizeof(information),
                                                   FileInternalInformation);
    if (status < 0) ThrowError("cannot examine", path, RtlNtStatusToDosError(status));
    return static_cast<ULONGLONG>(information.IndexNumber.QuadPart);
}

namespace {

// FileIdInfo and its FILE_ID_INFO, which the headers name only for Windows 8 on.
constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct FileIdInformation {
    ULONGLONG volumeSerialNumber;
    unsigned char fileId[16];  // little-endian
};

}  // namespace

bool WideFileId(HANDLE handle, FileKey& id) {
    FileIdInformation information = {};
    if (!GetFileInformationByHandleEx(handle, kFileIdInfo, &information, sizeof(information))) return false;
    id = FileKey{0, 0, true};
    for (int i = 7; i >= 0; --i) {
        id.low = (id.low << 8) | information.fileId[i];
        id.high = (id.high << 8) | information.fileId[i + 8];
    }
    return true;
}

DWORD NameCount(HANDLE handle) {
    FILE_STANDARD_INFO standard = {};
    if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof(standard))) return 0;
    return standard.NumberOfLinks;
}

bool SamePathButTrailingDotsAndSpaces(const std::wstring& left, const std::wstring& right) {
    size_t l = 0;
    size_t r = 0;
    for (;;) {
        const size_t leftEnd = std::min(left.find(L'\\', l), left.size());
        const size_t rightEnd = std::min(right.find(L'\\', r), right.size());
        size_t leftCut = leftEnd;
        size_t rightCut = rightEnd;
        while (leftCut > l && (left[leftCut - 1] == L'.' || left[leftCut - 1] == L' ')) --leftCut;
        while (rightCut > r && (right[rightCut - 1] == L'.' || right[rightCut - 1] == L' ')) --rightCut;
        if (CompareStringOrdinal(left.c_str() + l, static_cast<int>(leftCut - l), right.c_str() + r,
                                 static_cast<int>(rightCut - r), TRUE) != CSTR_EQUAL) {
            return false;
        }
        if (leftEnd == left.size() || rightEnd == right.size()) {
            return leftEnd == left.size() && rightEnd == right.size();
        }
        l = leftEnd + 1;
        r = rightEnd + 1;
    }
}

bool OpensFollowUnixLinks() {
    static const bool follows =
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return follows;
}

namespace {

// The longest path the system can name, with its terminating NUL.
constexpr size_t kLongestPath = 32768;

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

}  // namespace

std::wstring FinalPath(HANDLE handle, const std::wstring& path, DWORD volumeForm,
                       size_t expectedLength) {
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

namespace {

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

// Sets or clears the read-only attribute of the opened entry (opened with
// FILE_WRITE_ATTRIBUTES); changed, when given, tells whether it was changed. False, with the
// last error set, when the system refuses.
bool SetReadOnly(HANDLE entry, bool readOnly, bool* changed = nullptr) {
    FILE_BASIC_INFO basic = {};
    if (!GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof(basic))) return false;
    if (((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) == readOnly) return true;
    if (readOnly) {
        basic.FileAttributes = (basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) |
                               FILE_ATTRIBUTE_READONLY;
    } else {
        basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    // Zero times are left as they are.
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    if (!SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof(basic))) return false;
    if (changed != nullptr) *changed = true;
    return true;
}

// SetDeleteDisposition, which notes in mark how it set the mark, also when it is refused.
// otherNames tells, once the read-only attribute is to be cleared, whether the file has names
// besides this one: read before the mark, which the system counts as one name fewer.
bool SetMark(HANDLE entry, bool readOnly, DeleteMark& mark, bool& otherNames);

// The attribute belongs to the file, not the name: where the mark needed it cleared, the names
// that stay get it back. The system looks at it only as the mark is set.
bool MarkEntry(HANDLE entry, bool readOnly, DeleteMark& mark) {
    bool otherNames = false;
    if (!SetMark(entry, readOnly, mark, otherNames)) return false;
    if (mark.clearedReadOnly && otherNames && SetReadOnly(entry, true)) mark.clearedReadOnly = false;
    return true;
}

bool SetMark(HANDLE entry, bool readOnly, DeleteMark& mark, bool& otherNames) {
    constexpr DWORD kPosixDelete = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
    const auto clearReadOnly = [&] {
        otherNames = NameCount(entry) > 1;
        return SetReadOnly(entry, false, &mark.clearedReadOnly);
    };
    if (!g_posixDeleteRefused.load(std::memory_order_relaxed)) {
        const bool ignoreReadOnly = readOnly && !g_ignoreReadOnlyRefused.load(std::memory_order_relaxed);
        FILE_DISPOSITION_INFO_EX posixDisposition = {};
        posixDisposition.Flags =
            kPosixDelete | (ignoreReadOnly ? FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE : 0);
        bool refused = SetFileInformationByHandle(entry, kFileDispositionInfoEx, &posixDisposition,
                                                  sizeof(posixDisposition)) == FALSE;
        if (!refused) {
            mark.posix = true;
            return true;
        }
        if (ignoreReadOnly && RefusesInformationClass(GetLastError())) {
            // The flag or the whole class: the mark without the flag tells which.
            if (!clearReadOnly()) return false;
            posixDisposition.Flags = kPosixDelete;
            refused = SetFileInformationByHandle(entry, kFileDispositionInfoEx, &posixDisposition,
                                                 sizeof(posixDisposition)) == FALSE;
            if (!refused) {
                g_ignoreReadOnlyRefused.store(true, std::memory_order_relaxed);
                mark.posix = true;
                return true;
            }
        }
        // Any other refusal tries the legacy form too, as a refused class does from now on.
        if (RefusesInformationClass(GetLastError())) {
            g_posixDeleteRefused.store(true, std::memory_order_relaxed);
        }
    }
    if (readOnly && !mark.clearedReadOnly && !clearReadOnly()) return false;
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

}  // namespace

bool SetDeleteDisposition(HANDLE entry, bool readOnly, DeleteMark* mark) {
    DeleteMark set;
    if (MarkEntry(entry, readOnly, set)) {
        if (mark != nullptr) *mark = set;
        return true;
    }
    // A refused mark leaves the entry as it was.
    const DWORD error = GetLastError();
    if (set.clearedReadOnly) SetReadOnly(entry, true);
    SetLastError(error);
    return false;
}

MarkTakenBack ClearDeleteDisposition(HANDLE entry, const DeleteMark& mark) {
    MarkTakenBack result;
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = FALSE;
    if (!SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof(disposition))) {
        if (!mark.posix) return result;
        FILE_DISPOSITION_INFO_EX posixDisposition = {};
        posixDisposition.Flags = FILE_DISPOSITION_FLAG_DO_NOT_DELETE;
        if (!SetFileInformationByHandle(entry, kFileDispositionInfoEx, &posixDisposition,
                                        sizeof(posixDisposition))) {
            return result;
        }
    }
    result.unmarked = true;
    result.readOnlyBack = !mark.clearedReadOnly || SetReadOnly(entry, true);
    return result;
}

std::wstring ExpectedFinalPath(const std::wstring& path) {
    const size_t separator = path.find_last_of(L'\\');
    const std::wstring parent = path.substr(0, separator + 1);
    const tavrene::UniqueHandle parentHandle = OpenEntry(parent, FILE_READ_ATTRIBUTES, false);
    if (!parentHandle) ThrowLastError("cannot open", parent);
    return ChildPath(FinalPath(parentHandle.get(), parent, VOLUME_NAME_DOS), path.substr(separator + 1));
}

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

}  // namespace ntfile
}  // namespace tavrene
