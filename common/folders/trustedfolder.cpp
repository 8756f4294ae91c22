#include "trustedfolder.h"

#include <aclapi.h>

#include <vector>

#include "../process/folderprocesses.h"

namespace {

// The path the handle's file has after every link and junction on the way was followed, in its
// comparable form; empty when the system cannot give it.
std::wstring FinalPath(HANDLE handle) {
    const DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (needed == 0) return std::wstring();
    std::vector<wchar_t> buffer(needed + 1, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(
        handle, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (length == 0 || length >= buffer.size()) return std::wstring();
    return tavrene::ComparablePath(std::wstring(buffer.data(), length));
}

bool SamePath(const std::wstring& first, const std::wstring& second) {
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
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
        return {};
    }
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    std::vector<BYTE> copy(GetLengthSid(sid));
    if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
    return copy;
}

// Whether the volume keeps owners and the folder's owner is a trusted one; true on volumes
// without owners (FAT), false when the owner cannot be read.
bool OwnerIsTrusted(HANDLE folder) {
    DWORD volumeFlags = 0;
    if (GetVolumeInformationByHandleW(folder, nullptr, 0, nullptr, nullptr, &volumeFlags,
                                      nullptr, 0) &&
        !(volumeFlags & FILE_PERSISTENT_ACLS)) {
        return true;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptorMemory = nullptr;
    if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptorMemory) != ERROR_SUCCESS) {
        return false;
    }
    const tavrene::UniqueLocal<void> descriptor(descriptorMemory);
    std::vector<BYTE> currentUser = CurrentUserSid();
    return IsTrustedFolderOwner(owner, currentUser.empty() ? nullptr : currentUser.data());
}

// A handle from CreateFileW, or empty.
tavrene::UniqueHandle Owned(HANDLE handle) {
    return tavrene::UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

}  // namespace

bool IsTrustedFolderOwner(PSID owner, PSID currentUser) {
    if (owner == nullptr || !IsValidSid(owner)) return false;
    if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
        IsWellKnownSid(owner, WinLocalSystemSid)) {
        return true;
    }
    return currentUser != nullptr && IsValidSid(currentUser) && EqualSid(owner, currentUser);
}

tavrene::UniqueHandle OpenInTrustedFolderForAppend(const std::wstring& folder,
                                                  const std::wstring& fileName) {
    const std::wstring askedFolder = tavrene::ComparablePath(folder);
    if (askedFolder.empty()) return nullptr;

    // Held without delete sharing, so the folder cannot be renamed or replaced while the file
    // is opened inside it; the link itself, if it is one, is what opens.
    const tavrene::UniqueHandle folderHandle = Owned(CreateFileW(
        askedFolder.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folderHandle) return nullptr;
    BY_HANDLE_FILE_INFORMATION folderInfo = {};
    if (!GetFileInformationByHandle(folderHandle.get(), &folderInfo) ||
        !(folderInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (folderInfo.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return nullptr;
    }
    const std::wstring finalFolder = FinalPath(folderHandle.get());
    if (!SamePath(finalFolder, askedFolder) || !OwnerIsTrusted(folderHandle.get())) {
        return nullptr;
    }

    const std::wstring filePath = finalFolder + L"\\" + fileName;
    tavrene::UniqueHandle file = Owned(CreateFileW(
        filePath.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return nullptr;
    // A link or a second name would let another account choose which file the records go to.
    BY_HANDLE_FILE_INFORMATION fileInfo = {};
    if (!GetFileInformationByHandle(file.get(), &fileInfo) ||
        (fileInfo.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        fileInfo.nNumberOfLinks != 1 || !SamePath(FinalPath(file.get()), filePath)) {
        return nullptr;
    }
    return file;
}
