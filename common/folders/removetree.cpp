#include "removetree.h"

#include <windows.h>

#include "../text/textconversion.h"
#include "../win/uniquehandles.h"

namespace {

constexpr int kDirectoryRemoveAttempts = 8;
constexpr DWORD kFirstRetryPauseMs = 10;

[[noreturn]] void ThrowLastError(const char* what, const std::wstring& path) {
    const DWORD error = GetLastError();
    std::string utf8Path;
    Utf16ToUtf8(path, utf8Path, true);
    throw RemoveTreeError(std::string(what) + ": " + utf8Path + " (error " +
                              std::to_string(error) + ")",
                          error);
}

// Deleted files can linger until their last handle closes, so a folder that was just
// emptied may still refuse removal for a moment.
void RemoveEmptyDirectory(const std::wstring& path) {
    DWORD pause = kFirstRetryPauseMs;
    for (int attempt = 1;; ++attempt) {
        if (RemoveDirectoryW(path.c_str())) return;
        if (GetLastError() != ERROR_DIR_NOT_EMPTY || attempt == kDirectoryRemoveAttempts) {
            ThrowLastError("cannot remove folder", path);
        }
        Sleep(pause);
        pause *= 2;
    }
}

void RemoveContents(const std::wstring& folder) {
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
        const std::wstring path = folder + L"\\" + name;
        const DWORD attributes = entry.dwFileAttributes;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            // A junction or folder link is removed as the link itself.
            if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) RemoveContents(path);
            RemoveEmptyDirectory(path);
        } else if (!DeleteFileW(path.c_str())) {
            ThrowLastError("cannot delete file", path);
        }
    } while (FindNextFileW(search, &entry));
    if (GetLastError() != ERROR_NO_MORE_FILES) ThrowLastError("cannot list folder", folder);
}

}  // namespace

void RemoveTree(const std::string& utf8Path) {
    std::wstring path;
    Utf8ToUtf16(utf8Path, path, false);
    if (path.empty()) throw RemoveTreeError("cannot remove an empty path", ERROR_INVALID_NAME);
    while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();

    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) ThrowLastError("cannot examine", path);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!DeleteFileW(path.c_str())) ThrowLastError("cannot delete file", path);
        return;
    }
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) RemoveContents(path);
    RemoveEmptyDirectory(path);
}
