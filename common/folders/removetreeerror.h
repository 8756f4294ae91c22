#pragma once
// The error the link-safe folder removal throws.

#include <stdexcept>
#include <string>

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
