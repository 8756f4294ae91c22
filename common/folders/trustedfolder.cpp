#include "trustedfolder.h"

#include <aclapi.h>
#include <winternl.h>

#include <vector>

#include "../process/folderprocesses.h"

namespace {

// The path the handle's file has after every link and junction on the way was followed, in its
// comparable form; empty when the system cannot give it.
std::wstring FinalPath(HANDLE handle) {
    // With no buffer the call returns the size needed, terminator included.
    const DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (needed == 0) return std::wstring();
    std::vector<wchar_t> buffer(needed + 1, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(
        handle, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    // On success the length leaves out the terminator, so a value that reaches the buffer's size
    // means the path grew between the two calls; it is treated as unknown rather than cut short.
    if (length == 0 || length >= buffer.size()) return std::wstring();
    return tavrene::ComparablePath(std::wstring(buffer.data(), length));
}

bool SamePath(const std::wstring& first, const std::wstring& second) {
    // An empty first path matches nothing, so two paths that both could not be read do not count
    // as equal. The comparison ignores case, by ordinal rules that do not depend on the locale.
    return !first.empty() &&
           CompareStringOrdinal(first.c_str(), static_cast<int>(first.size()), second.c_str(),
                                static_cast<int>(second.size()), TRUE) == CSTR_EQUAL;
}

// The account the calling process runs as; empty when the token cannot be read.
std::vector<BYTE> CurrentUserSid() {
    HANDLE tokenHandle = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tokenHandle)) return {};
    const tavrene::UniqueHandle token(tokenHandle);
    DWORD size = 0;
    // This call is expected to fail; it only fills in the size, which stays 0 if even that cannot
    // be told.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
        return {};
    }
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    // The SID points into the token buffer, which ends with this function, so the caller gets its
    // own copy.
    std::vector<BYTE> copy(GetLengthSid(sid));
    if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
    return copy;
}

// Opens or creates name (append-only, synchronous) in the folder the handle holds, relative to
// that handle, never following a link the name is; empty when the system refuses.
tavrene::UniqueHandle CreateInFolder(HANDLE folder, const std::wstring& name) {
    using CreateFileFunction = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                            PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                            ULONG, PVOID, ULONG);
    static const auto createFile = reinterpret_cast<CreateFileFunction>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateFile")));
    const size_t nameBytes = name.size() * sizeof(wchar_t);
    // UNICODE_STRING counts bytes in 16 bits: 0xFFFE bytes are 32767 characters, and a longer name
    // would be truncated by the casts below.
    if (createFile == nullptr || nameBytes > 0xFFFE) return nullptr;
    UNICODE_STRING objectName = {};
    objectName.Buffer = const_cast<PWSTR>(name.c_str());
    objectName.Length = static_cast<USHORT>(nameBytes);
    objectName.MaximumLength = static_cast<USHORT>(nameBytes);
    OBJECT_ATTRIBUTES attributes = {};
    attributes.Length = sizeof(attributes);
    // With a root directory set, the name is looked up in the folder the handle holds, even if the
    // folder's path now leads elsewhere.
    attributes.RootDirectory = folder;
    attributes.ObjectName = &objectName;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK status = {};
    HANDLE file = nullptr;
    // Append access without FILE_WRITE_DATA makes each write land at the end of the file.
    // SYNCHRONIZE is required by the synchronous option, and a negative status means failure.
    if (createFile(&file, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes,
                   &status, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                   FILE_OPEN_IF,
                   FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                   nullptr, 0) < 0) {
        return nullptr;
    }
    return tavrene::UniqueHandle(file);
}

// A handle from CreateFileW, or empty.
tavrene::UniqueHandle Owned(HANDLE handle) {
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null and would pass the
    // callers' tests for an empty handle.
    return tavrene::UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

}  // namespace

// Accepts the Administrators group, the local system and the given user. With a null currentUser
// only the first two can match.
bool IsTrustedFolderOwner(PSID owner, PSID currentUser) {
    if (owner == nullptr || !IsValidSid(owner)) return false;
    if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
        IsWellKnownSid(owner, WinLocalSystemSid)) {
        return true;
    }
    return currentUser != nullptr && IsValidSid(currentUser) && EqualSid(owner, currentUser);
}

// A volume that keeps no access lists, such as FAT, has no owner to compare, so it passes. If the
// volume query itself fails, the owner is still checked. The handle needs READ_CONTROL for that.
bool HasTrustedOwner(HANDLE object) {
    DWORD volumeFlags = 0;
    if (GetVolumeInformationByHandleW(object, nullptr, 0, nullptr, nullptr, &volumeFlags,
                                      nullptr, 0) &&
        !(volumeFlags & FILE_PERSISTENT_ACLS)) {
        return true;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptorMemory = nullptr;
    if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptorMemory) != ERROR_SUCCESS) {
        return false;
    }
    // owner points into this descriptor, so it must outlive the comparison below.
    const tavrene::UniqueLocal<void> descriptor(descriptorMemory);
    std::vector<BYTE> currentUser = CurrentUserSid();
    return IsTrustedFolderOwner(owner, currentUser.empty() ? nullptr : currentUser.data());
}

CheckedFolder OpenCheckedFolder(const std::wstring& folder) {
    CheckedFolder checked;
    const std::wstring askedFolder = tavrene::ComparablePath(folder);
    if (askedFolder.empty()) return checked;

    // Held without delete sharing, so the folder cannot be renamed or replaced while the file
    // is opened inside it; the link itself, if it is one, is what opens.
    tavrene::UniqueHandle folderHandle = Owned(CreateFileW(
        askedFolder.c_str(), FILE_READ_ATTRIBUTES | FILE_TRAVERSE | READ_CONTROL,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folderHandle) return checked;
    BY_HANDLE_FILE_INFORMATION folderInfo = {};
    if (!GetFileInformationByHandle(folderHandle.get(), &folderInfo) ||
        !(folderInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (folderInfo.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return checked;
    }
    std::wstring finalFolder = FinalPath(folderHandle.get());
    // The open stops only at a link in the last part of the path; links further up are still
    // followed. Comparing the final path finds those: if C:\a is a junction to D:\x, asking for
    // C:\a\b yields D:\x\b and is refused.
    if (!SamePath(finalFolder, askedFolder) || !HasTrustedOwner(folderHandle.get())) {
        return checked;
    }
    checked.handle = std::move(folderHandle);
    checked.finalPath = std::move(finalFolder);
    return checked;
}

tavrene::UniqueHandle OpenInCheckedFolderForAppend(const CheckedFolder& folder,
                                                  const std::wstring& fileName) {
    // Only a bare name is accepted: a separator would reach into another folder, and a colon would
    // name an alternate stream of a file.
    if (!folder.handle || fileName.empty() || fileName == L"." || fileName == L".." ||
        fileName.find_first_of(L"\\/:") != std::wstring::npos) {
        return nullptr;
    }
    tavrene::UniqueHandle file = CreateInFolder(folder.handle.get(), fileName);
    if (!file) return nullptr;
    // A link or a second name would let another account choose which file the records go to.
    const std::wstring filePath = folder.finalPath + L"\\" + fileName;
    BY_HANDLE_FILE_INFORMATION fileInfo = {};
    // The open may have found an existing entry instead of creating one, so its kind, link count
    // and place are checked before it is handed out. A file created just now stays on disk if it
    // is refused here.
    if (!GetFileInformationByHandle(file.get(), &fileInfo) ||
        (fileInfo.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        fileInfo.nNumberOfLinks != 1 || !SamePath(FinalPath(file.get()), filePath)) {
        return nullptr;
    }
    return file;
}

// The temporary CheckedFolder lives until the call returns, so the folder stays held while the
// file is opened and checked, and is released afterwards.
tavrene::UniqueHandle OpenInTrustedFolderForAppend(const std::wstring& folder,
                                                  const std::wstring& fileName) {
    return OpenInCheckedFolderForAppend(OpenCheckedFolder(folder), fileName);
}

namespace {

// The final path of what the handle names (\\?\ form); empty when the system cannot tell.
std::wstring DosFinalPath(HANDLE handle) {
    std::wstring buffer(MAX_PATH, L'\0');
    // A buffer that is too small makes the call return the size needed with the terminator. A path
    // of 300 characters returns 301 at first; the second pass returns 300, which fits, and the
    // string is trimmed to that.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = GetFinalPathNameByHandleW(handle, &buffer[0], static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::wstring();
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);
    }
    return std::wstring();
}

}  // namespace

bool IsPlainFileAt(HANDLE file, const std::wstring& path) {
    // The attributes and the number of names alone: GetFileInformationByHandle also asks for the
    // volume's serial number, which under Wine costs a request to the mount manager (0.4 ms).
    FILE_BASIC_INFO basic = {};
    FILE_STANDARD_INFO standard = {};
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic)) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof(standard)) ||
        (basic.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) || standard.Directory ||
        standard.NumberOfLinks != 1) {
        return false;
    }
    const size_t separator = path.find_last_of(L'\\');
    if (separator == std::wstring::npos) return false;
    const tavrene::UniqueHandle folder = Owned(CreateFileW(
        path.substr(0, separator + 1).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder) return false;
    std::wstring expected = DosFinalPath(folder.get());
    const std::wstring actual = DosFinalPath(file);
    if (expected.empty() || actual.empty()) return false;
    if (expected.back() != L'\\') expected += L'\\';
    expected += path.substr(separator + 1);
    return SamePath(expected, actual);
}
