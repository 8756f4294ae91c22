// A folder's own entry seen for what it is, and the removal of a link to a folder.
#include "folderlink.h"

#include <windows.h>

#include "ntfile.h"
#include "removetreeerror.h"
#include "../text/textconversion.h"
#include "../win/uniquehandles.h"

using namespace tavrene::ntfile;

namespace {

// A path that fails the conversion or is empty ends in ERROR_INVALID_NAME here, before anything is
// opened, so the callers below hold a usable wide path once this returns.
std::wstring WideLongPath(const std::string& utf8Path) {
    std::wstring wide;
    if (!Utf8ToUtf16(utf8Path, wide, false) || wide.empty()) {
        throw RemoveTreeError("cannot look at a path that is empty or not UTF-8", ERROR_INVALID_NAME);
    }
    return LongPathForm(wide);
}

// The entry's attributes through the opened handle; throws when they cannot be read.
DWORD Attributes(HANDLE handle, const std::wstring& path) {
    FILE_ATTRIBUTE_TAG_INFO attributes = {};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &attributes, sizeof(attributes))) {
        ThrowLastError("cannot examine", path);
    }
    return attributes.FileAttributes;
}

}  // namespace

// LookAtFolder reports these errors as a link that leads nowhere and throws on the rest.
// ERROR_ACCESS_DENIED, for one, falls to the default: a target that refuses to open may well be
// there and must not pass for a missing one.
bool TargetIsMissing(unsigned long openError) {
    switch (openError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
    case ERROR_DEVICE_NOT_CONNECTED:
        return true;
    default:
        return false;
    }
}

FolderLink LookAtFolder(const std::string& utf8Path) {
    const std::wstring path = WideLongPath(utf8Path);
    // Where the entry should turn out to be if no link is followed; the final path of the opened
    // handle is held against it below.
    const std::wstring expected = ExpectedFinalPath(path);
    FolderLink result;
    {
        // The entry itself where the platform stops at links: a reparse point is a link.
        const tavrene::UniqueHandle entry = OpenEntry(path, FILE_READ_ATTRIBUTES, true);
        if (!entry) ThrowLastError("cannot open", path);
        // Two signs of a link, since neither covers both platforms. A junction or Windows symbolic
        // link shows the reparse attribute on its own entry. Where the open follows a Unix link,
        // the handle is already on the target and shows no such attribute, but its final path then
        // differs from the expected one.
        result.isLink = (Attributes(entry.get(), path) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                        !SamePath(FinalPath(entry.get(), path, VOLUME_NAME_DOS, expected.size()), expected);
    }
    // For a plain folder every other field keeps its default, so target is empty and targetIsLocal
    // is false; callers have to read isLink first.
    if (!result.isLink) return result;
    // What it leads to: opened through the link.
    const tavrene::UniqueHandle target = OpenEntry(path, FILE_READ_ATTRIBUTES, false);
    if (!target) {
        // Read before any other call can overwrite it.
        const DWORD error = GetLastError();
        if (!TargetIsMissing(error)) ThrowError("cannot open what the link leads to", path, error);
        result.leadsNowhere = true;
        result.targetError = error;
        return result;
    }
    // Asked of the target's handle, as a link may just as well lead to a file.
    if (!(Attributes(target.get(), path) & FILE_ATTRIBUTE_DIRECTORY)) {
        ThrowError("the link does not lead to a folder", path, ERROR_DIRECTORY);
    }
    const std::wstring targetPath = FinalPath(target.get(), path, VOLUME_NAME_DOS);
    Utf16ToUtf8(targetPath, result.target, true);
    // "\\?\X:\..." is a drive of this machine; "\\?\UNC\..." a share.
    static const std::wstring kLongPrefix = L"\\\\?\\";
    // The three characters after the prefix must be a letter, a colon and a backslash. In
    // "\\?\D:\Data" the prefix takes indexes 0 to 3, the colon is at 5 and the backslash at 6. In
    // "\\?\UNC\server" index 5 holds "N", so both flags stay false for a share.
    if (targetPath.size() >= kLongPrefix.size() + 3 && targetPath.compare(0, kLongPrefix.size(), kLongPrefix) == 0 &&
        targetPath[kLongPrefix.size() + 1] == L':' && targetPath[kLongPrefix.size() + 2] == L'\\') {
        // "D:\" in the example: GetDriveTypeW wants the root with its trailing backslash. A mapped
        // network drive has a letter too but comes back as DRIVE_REMOTE, so it does not count as
        // local.
        const std::wstring root = targetPath.substr(kLongPrefix.size(), 3);
        const UINT type = GetDriveTypeW(root.c_str());
        result.targetIsLocal = type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_RAMDISK;
        // "\\?\D:\" is exactly 4 + 3 = 7 characters long; anything longer names something below
        // the root.
        result.targetIsRoot = targetPath.size() == kLongPrefix.size() + 3;
    }
    return result;
}

bool SameFile(const std::string& utf8Left, const std::string& utf8Right) {
    BY_HANDLE_FILE_INFORMATION information[2] = {};
    tavrene::UniqueHandle files[2];
    const std::string* paths[2] = {&utf8Left, &utf8Right};
    for (int i = 0; i < 2; ++i) {
        std::wstring wide;
        if (!Utf8ToUtf16(*paths[i], wide, false) || wide.empty()) return false;
        files[i] = OpenEntry(LongPathForm(wide), FILE_READ_ATTRIBUTES, false);
        if (!files[i] || !GetFileInformationByHandle(files[i].get(), &information[i])) return false;
    }
    if (information[0].dwVolumeSerialNumber != information[1].dwVolumeSerialNumber ||
        information[0].nFileIndexHigh != information[1].nFileIndexHigh ||
        information[0].nFileIndexLow != information[1].nFileIndexLow) {
        return false;
    }
    const ULONGLONG id = (static_cast<ULONGLONG>(information[0].nFileIndexHigh) << 32) | information[0].nFileIndexLow;
    if (!IdBeyond64Bits(id)) return true;
    // Both ids too wide for 64 bits: the 128-bit ones tell.
    FileKey wideIds[2];
    return WideFileId(files[0].get(), wideIds[0]) && WideFileId(files[1].get(), wideIds[1]) &&
           wideIds[0] == wideIds[1];
}

bool RemoveFolderLink(const std::string& utf8Path) {
    const std::wstring path = WideLongPath(utf8Path);
    const std::wstring expected = ExpectedFinalPath(path);
    // One handle serves both the checks and the delete, so what was checked is what gets removed
    // even if the path is changed in between.
    const tavrene::UniqueHandle link = OpenEntry(path, DELETE | FILE_READ_ATTRIBUTES, true);
    if (!link) {
        const DWORD error = GetLastError();
        // Nothing at the path counts as removed, so a repeated call succeeds.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
        ThrowError("cannot open", path, error);
    }
    // Deleted only through a handle that names the link itself.
    if (!(Attributes(link.get(), path) & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !SamePath(FinalPath(link.get(), path, VOLUME_NAME_DOS, expected.size()), expected)) {
        // Reached for a plain folder, and where the open followed the link and the handle is on
        // the target. Nothing has been marked by then.
        return false;
    }
    if (!SetDeleteDisposition(link.get(), false)) ThrowLastError("cannot remove the link", path);
    return true;
}
