#pragma once
// The programs that hold a file open, as the system's Restart Manager names them.

#include <windows.h>

#include <string>
#include <vector>

namespace tavrene {

// A program holding a file: the name the system gives it, and its process id.
struct FileHolder {
    std::wstring name;
    DWORD processId;
};

// The programs that hold the file at path (plain or "\\?\" form) open, from a Restart Manager
// session of its own in which only that file is registered. The Restart Manager is loaded from
// the system folder only. Empty when the system names none: nothing holds it, the platform
// cannot tell (Wine), or the Restart Manager is missing or refuses.
std::vector<FileHolder> ProgramsHoldingFile(const std::wstring& path);

}  // namespace tavrene
