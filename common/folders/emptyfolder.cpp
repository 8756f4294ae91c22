// The removal of an empty folder: the folder opened as itself, never what a link leads to, with
// the right to write its attributes where that is granted, checked to hold nothing, then marked.
#include "emptyfolder.h"

#include <windows.h>

#include "ntfile.h"
#include "../text/textconversion.h"
#include "../win/uniquehandles.h"

using namespace tavrene::ntfile;

bool RemoveEmptyFolder(const std::string& utf8Path) {
    std::wstring givenPath;
    if (!Utf8ToUtf16(utf8Path, givenPath, false) || givenPath.empty()) {
        throw RemoveTreeError("cannot remove a path that is empty or not UTF-8", ERROR_INVALID_NAME);
    }
    const std::wstring path = LongPathForm(givenPath);
    {
        // The folder itself, not what a link would lead to: its handle must name the entry of
        // that name in the parent as the parent resolves. With the right to write its
        // attributes, which a read-only folder's mark needs, where that is granted.
        const std::wstring expected = ExpectedFinalPath(path);
        constexpr DWORD kAccess = DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
        tavrene::UniqueHandle folder;
        try {
            folder = OpenVerifiedEntry(path, expected, kAccess | FILE_WRITE_ATTRIBUTES, VOLUME_NAME_DOS);
        } catch (const RemoveTreeError& error) {
            if (error.Win32Error() != ERROR_ACCESS_DENIED) throw;
            folder = OpenVerifiedEntry(path, expected, kAccess, VOLUME_NAME_DOS);
        }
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
        // as the handle closes (Wine), such a folder silently stays. A read-only folder loses
        // the attribute for the mark where the system does not delete it as it is.
        if (!SetDeleteDisposition(folder.get(), (attributes.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0)) {
            if (GetLastError() == ERROR_DIR_NOT_EMPTY) return false;
            ThrowLastError("cannot remove folder", path);
        }
    }
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}
