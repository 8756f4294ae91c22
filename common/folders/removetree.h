#pragma once
// Recursive folder removal that deletes links, never what they point to.

#include <mutex>
#include <stdexcept>
#include <string>

#include "../win/uniquehandles.h"

// Thrown when an entry of the tree cannot be removed; carries the Win32 error and the path
// (UTF-8) of the entry concerned, when there is one.
class RemoveTreeError : public std::runtime_error {
public:
    RemoveTreeError(const std::string& message, unsigned long win32Error,
                    const std::string& utf8Path = std::string())
        : std::runtime_error(message), m_win32Error(win32Error), m_path(utf8Path) {}
    unsigned long Win32Error() const noexcept { return m_win32Error; }
    const std::string& Path() const noexcept { return m_path; }

private:
    unsigned long m_win32Error;
    std::string m_path;
};

// The wall-clock allowance within which deletes refused because another program holds the
// entry for a moment (a virus scanner or indexer: a sharing violation or access denied) are
// tried again after pauses. It runs from the first refusal, whichever thread meets it, so
// threads pausing at once share it; one allowance may be shared by several removals.
class RetryBudget {
public:
    explicit RetryBudget(unsigned long totalMs) : m_totalMs(totalMs) {}
    // Grants a pause of up to wantedMs within the allowance (its clock starts at the first
    // call): the pause to take, 0 once the allowance is over.
    unsigned long Take(unsigned long wantedMs) noexcept;
    // The time during which at least one granted pause was under way (0 before any): pauses
    // taken at once on several threads count once, so it is at most the allowance.
    unsigned long SpentMs() const noexcept;

private:
    const unsigned long m_totalMs;
    mutable std::mutex m_lock;
    unsigned long long m_startMs = 0;   // the tick count of the first call, 0 before
    unsigned long long m_endMs = 0;     // the tick count the latest pause ends at
    unsigned long long m_pausedMs = 0;  // the union of the pauses granted
    unsigned long m_lastThread = 0;     // the thread whose pause ends latest
};

// Removes a folder (UTF-8 path) with everything in it. A junction or symbolic link found at
// any depth, or given as the folder itself, is removed as a link without entering it; a link
// that cannot be removed without following it (every Unix link under Wine) is an error.
// Files and links are deleted on several threads (threads, or a count from the number of
// cores when 0), each folder after everything inside it. Stops at the first entry that
// cannot be removed (the other threads finish the entry they hold) and throws
// RemoveTreeError; what was removed before stays removed. A path that is not UTF-8 is refused
// before anything is touched.
// Read-only, hidden and system entries are removed like any other; a read-only entry loses
// that attribute only through its own checked handle, just before it is deleted.
// lastFileName names a file directly in the folder that is deleted after everything else in
// it, just before the folder itself (the installed uninstaller, which must stay as long as
// anything is left for it to remove). With keepLastFile, that file and the folder itself stay
// and everything else in the folder goes.
// retries, when given, lets a delete refused by another program's hold be tried again after
// short pauses while the allowance lasts; without it the first refusal fails the removal.
void RemoveTree(const std::string& utf8Path, unsigned threads = 0,
                const std::string& lastFileName = std::string(), RetryBudget* retries = nullptr,
                bool keepLastFile = false);

// Removes the folder (UTF-8 path) only when it is empty, and never through a link: true when
// it is gone; false when it holds anything (also an entry added meanwhile), is a junction or
// link itself, or is not a folder. Throws RemoveTreeError when it cannot be opened or checked,
// or can be reached only through a link (every Unix link under Wine); nothing is removed then.
bool RemoveEmptyFolder(const std::string& utf8Path);

// A file directly inside a folder, held open with delete access once checked to be that file
// itself: the folder opened by its whole path and checked to be the folder the path names, the
// file opened by name in the folder's handle and checked to be neither a link nor a folder (and,
// where opens follow Unix links, to have the folder's final path and its name as its own).
class HeldFile {
public:
    // Opens and checks (UTF-8 folder, one name); throws RemoveTreeError when the folder or the
    // file cannot be opened (ERROR_FILE_NOT_FOUND: no such file) or is not itself.
    HeldFile(const std::string& utf8Folder, const std::string& utf8Name);
    // Moves the file into targetFolder (UTF-8) under its own name, never replacing an entry
    // there: 0 when moved, else the Win32 error (ERROR_NOT_SAME_DEVICE on another volume).
    unsigned long MoveInto(const std::string& utf8TargetFolder);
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
