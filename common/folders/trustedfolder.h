#pragma once
// Files in a folder that every account may write to: opened only when the folder can be trusted.

#include <windows.h>

#include <string>

#include "../win/uniquehandles.h"

// True when owner is the administrators group, SYSTEM or currentUser; false for a null owner.
bool IsTrustedFolderOwner(PSID owner, PSID currentUser);

// True when the opened file or folder is owned by the administrators group, SYSTEM or the
// calling process's user, and on volumes that keep no owners (FAT); false when the owner cannot
// be read.
bool HasTrustedOwner(HANDLE object);

// A folder that passed the checks, held open without delete sharing so it cannot be renamed or
// replaced; handle is empty when a check failed.
struct CheckedFolder {
    tavrene::UniqueHandle handle;
    std::wstring finalPath;  // in its ComparablePath form
};

// Opens folder and checks it: the folder asked for (no link or junction at any level: its final
// path is the asked one), owned, on a volume that keeps owners, by a trusted owner for the
// calling process. The handle is empty when it cannot be opened or a check fails.
CheckedFolder OpenCheckedFolder(const std::wstring& folder);

// Opens fileName (one name, no separators) for appending, created when missing, relative to the
// held folder's handle, so no path is resolved again after the folder's checks. Gives an empty
// handle unless the folder was checked and the file is a plain file with one name whose final
// path is the folder's final path and the name.
tavrene::UniqueHandle OpenInCheckedFolderForAppend(const CheckedFolder& folder,
                                                  const std::wstring& fileName);

// OpenCheckedFolder, then OpenInCheckedFolderForAppend; an empty handle when either fails.
tavrene::UniqueHandle OpenInTrustedFolderForAppend(const std::wstring& folder,
                                                  const std::wstring& fileName);

// True when the opened file is a plain file with one name whose final path is the final path of
// path's folder followed by path's file name: reached without a link on the way or at the name,
// and not a second name of another file.
bool IsPlainFileAt(HANDLE file, const std::wstring& path);
