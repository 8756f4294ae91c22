#include "removetree.h"

#include <windows.h>

#include <vector>

#include "../text/textconversion.h"
#include "../win/uniquehandles.h"

namespace {

constexpr int kDirectoryRemoveAttempts = 8;
constexpr DWORD kFirstRetryPauseMs = 10;

[[noreturn]] void ThrowError(const char* what, const std::wstring& path, DWORD error) {
    std::string utf8Path;
    Utf16ToUtf8(path, utf8Path, true);
    throw RemoveTreeError(std::string(what) + ": " + utf8Path + " (error " +
                              std::to_string(error) + ")",
                          error);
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

// The path of what the handle really names, below its volume; throws when the system cannot
// tell. Asked from the file itself: cheaper than a full final-path lookup, which also walks
// every level to normalise it.
std::wstring FinalPath(HANDLE handle, const std::wstring& path) {
    std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t));
    for (;;) {
        auto* name = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
        if (GetFileInformationByHandleEx(handle, FileNameInfo, name,
                                         static_cast<DWORD>(buffer.size()))) {
            return std::wstring(name->FileName, name->FileNameLength / sizeof(wchar_t));
        }
        if (GetLastError() != ERROR_MORE_DATA || buffer.size() > 0x20000) {
            ThrowLastError("cannot resolve", path);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Marks the opened entry for deletion when its last handle closes. Deleted files can
// linger until their last handle closes, so a folder that was just emptied may still
// refuse for a moment.
void MarkForDeletion(HANDLE entry, const std::wstring& path, bool isFolder) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    DWORD pause = kFirstRetryPauseMs;
    for (int attempt = 1;; ++attempt) {
        if (SetFileInformationByHandle(entry, FileDispositionInfo, &disposition,
                                       sizeof(disposition))) {
            return;
        }
        if (!isFolder || GetLastError() != ERROR_DIR_NOT_EMPTY ||
            attempt == kDirectoryRemoveAttempts) {
            ThrowLastError(isFolder ? "cannot remove folder" : "cannot delete file", path);
        }
        Sleep(pause);
        pause *= 2;
    }
}

void RemoveEntry(const std::wstring& path, const std::wstring& expectedFinalPath, bool listedAsFolder);

void RemoveContents(const std::wstring& folder, const std::wstring& folderFinalPath) {
    WIN32_FIND_DATAW entry;
    const std::wstring pattern = folder + L"\\*";
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                           FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return;
        ThrowLastError("cannot list folder", folder);
    }
    const tavrene::UniqueFindHandle searchOwner(search);
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        RemoveEntry(folder + L"\\" + name, ChildPath(folderFinalPath, name),
                    (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (FindNextFileW(search, &entry));
    if (GetLastError() != ERROR_NO_MORE_FILES) ThrowLastError("cannot list folder", folder);
}

// Opens the entry and checks that the handle names the entry itself: a handle that resolved
// elsewhere went through a link the platform does not stop at (Wine follows every Unix
// symbolic link), and deleting through it would delete what the link points to.
tavrene::UniqueHandle OpenVerifiedEntry(const std::wstring& path,
                                        const std::wstring& expectedFinalPath, DWORD access) {
    tavrene::UniqueHandle entry = OpenEntry(path, access, true);
    if (!entry) ThrowLastError("cannot open", path);
    if (!SamePath(FinalPath(entry.get(), path), expectedFinalPath)) {
        ThrowError("cannot remove a link without following it", path, ERROR_NOT_SUPPORTED);
    }
    return entry;
}

// A file is opened once, with delete access. A folder is first opened without it, since
// listing the folder would conflict with it, and emptied unless it is a link.
void RemoveEntry(const std::wstring& path, const std::wstring& expectedFinalPath,
                 bool listedAsFolder) {
    bool isFolder = false;
    if (listedAsFolder) {
        FILE_ATTRIBUTE_TAG_INFO attributes = {};
        {
            const tavrene::UniqueHandle entry =
                OpenVerifiedEntry(path, expectedFinalPath, FILE_READ_ATTRIBUTES | SYNCHRONIZE);
            if (!GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &attributes,
                                              sizeof(attributes))) {
                ThrowLastError("cannot examine", path);
            }
        }
        isFolder = (attributes.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // A junction or folder link is removed as the link itself, never entered.
        if (isFolder && !(attributes.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            RemoveContents(path, expectedFinalPath);
        }
    }
    const tavrene::UniqueHandle entry = OpenVerifiedEntry(
        path, expectedFinalPath, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    MarkForDeletion(entry.get(), path, isFolder);
}

}  // namespace

void RemoveTree(const std::string& utf8Path) {
    std::wstring path;
    Utf8ToUtf16(utf8Path, path, false);
    while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    if (path.empty()) throw RemoveTreeError("cannot remove an empty path", ERROR_INVALID_NAME);

    // The entry's own name as stored, and the folder that holds it resolved through any links.
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) ThrowLastError("cannot examine", path);
    FindClose(search);
    const size_t separator = path.find_last_of(L"\\/");
    std::wstring parent = separator == std::wstring::npos ? L"." : path.substr(0, separator + 1);
    const tavrene::UniqueHandle parentHandle = OpenEntry(parent, FILE_READ_ATTRIBUTES, false);
    if (!parentHandle) ThrowLastError("cannot open", parent);
    RemoveEntry(path, ChildPath(FinalPath(parentHandle.get(), parent), found.cFileName),
                (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
}
