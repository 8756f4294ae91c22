#pragma once
// A file held open with delete access once checked to be itself, to be moved or deleted.

#include <string>

#include "../win/uniquehandles.h"
#include "retrybudget.h"

// A file directly inside a folder, held open with delete access once checked to be that file
// itself: the folder opened by its whole path and checked to be the folder the path names, the
// file opened by name in the folder's handle and checked to be neither a link nor a folder (and,
// where opens follow Unix links, to have the folder's final path and its name as its own).
class HeldFile {
public:
    // Opens and checks (UTF-8 folder, one name); throws RemoveTreeError when the folder or the
    // file cannot be opened (ERROR_FILE_NOT_FOUND: no such file) or is not itself.
    HeldFile(const std::string& utf8Folder, const std::string& utf8Name);
    // Moves the file into targetFolder (UTF-8) under its own name (or newName, UTF-8, when
    // given), never replacing an entry there: 0 when moved, else the Win32 error
    // (ERROR_NOT_SAME_DEVICE on another volume). With retries, a refusal for a sharing
    // violation or access denied is tried again after pauses while the allowance lasts.
    unsigned long MoveInto(const std::string& utf8TargetFolder, RetryBudget* retries = nullptr,
                           const std::string& utf8NewName = std::string());
    // Closes the handle on the folder the file was found in, so that the folder can be removed
    // once the file is moved out; the file stays held.
    void LetGoOfFolder() noexcept { m_folder.reset(); }
    // Marks the file for deletion; it goes once this object and every other handle on it are
    // closed. Throws RemoveTreeError when the system refuses.
    void MarkForDeletion();

private:
    tavrene::UniqueHandle m_folder;
    tavrene::UniqueHandle m_file;
    std::wstring m_path;
    std::wstring m_name;
    bool m_readOnly = false;
};
