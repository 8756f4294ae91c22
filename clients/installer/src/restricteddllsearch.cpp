// Entry point of uninstall.exe: restricts the DLL search before anything loads a DLL by name,
// then runs the C runtime's own entry, which calls WinMain. The program is also started as a
// copy in the user's temp folder, where any download can leave a DLL named like a system one.

#include <windows.h>

extern "C" int WinMainCRTStartup(void);

extern "C" int TavRestrictedDllSearchEntry(void) {
    // Only the system folder, for every DLL loaded by name from here on (the system DLLs' own
    // loads included). SetDefaultDllDirectories exists from Windows 8 on, and on Windows 7 with
    // update KB2533623; without it the current folder at least leaves the search.
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    const auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                               "SetDefaultDllDirectories")));
    if (setDefaultDllDirectories == nullptr ||
        !setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        SetDllDirectoryW(L"");
    }
    return WinMainCRTStartup();
}
