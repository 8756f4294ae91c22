#pragma once
// Recursive folder removal that deletes links, never what they point to.

#include <stdexcept>
#include <string>

// Thrown when an entry of the tree cannot be removed; carries the Win32 error.
class RemoveTreeError : public std::runtime_error {
public:
    RemoveTreeError(const std::string& message, unsigned long win32Error)
        : std::runtime_error(message), m_win32Error(win32Error) {}
    unsigned long Win32Error() const noexcept { return m_win32Error; }

private:
    unsigned long m_win32Error;
};

// Removes a folder (UTF-8 path) with everything in it. A junction or symbolic link found at
// any depth, or given as the folder itself, is removed as a link without entering it; a link
// that cannot be removed without following it (every Unix link under Wine) is an error.
// Files and links are deleted on several threads (threads, or a count from the number of
// cores when 0), each folder after everything inside it. Stops at the first entry that
// cannot be removed (the other threads finish the entry they hold) and throws
// RemoveTreeError; what was removed before stays removed. A path that is not UTF-8 is refused
// before anything is touched.
// lastFileName names a file directly in the folder that is deleted after everything else in
// it, just before the folder itself (the installed uninstaller, which must stay as long as
// anything is left for it to remove).
void RemoveTree(const std::string& utf8Path, unsigned threads = 0,
                const std::string& lastFileName = std::string());
