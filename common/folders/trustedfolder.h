#pragma once
// Files in a folder that every account may write to: opened only when the folder can be trusted.

#include <windows.h>

#include <string>

#include "../win/uniquehandles.h"

// True when owner is the administrators group, SYSTEM or currentUser; false for a null owner.
bool IsTrustedFolderOwner(PSID owner, PSID currentUser);

// Opens folder\fileName for appending (created when missing). Gives an empty handle unless the
// folder is the folder asked for (no link or junction at any level: its final path is the
// asked one), owned, on a volume that keeps owners, by a trusted owner for the calling
// process, and the file is a plain file with one name inside it.
tavrene::UniqueHandle OpenInTrustedFolderForAppend(const std::wstring& folder,
                                                  const std::wstring& fileName);
