// Entry point of uninstall.exe: restricts the DLL search before anything loads a DLL by name and
// stops the process from following junctions that no administrator made, then runs the C
// runtime's own entry, which calls WinMain. The program is also started as a
// copy in the user's temp folder, where any download can leave a DLL named like a system one.

#include <windows.h>

extern "C" int WinMainCRTStartup(void);

namespace {

// Where the system offers it (Windows 10 22H2 on), no file operation of this process follows a
// junction made by an account without administrator rights; without it, nothing changes.
void EnforceRedirectionTrust() {
    using SetProcessMitigationPolicyFunction =
        BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
    const auto setProcessMitigationPolicy = reinterpret_cast<SetProcessMitigationPolicyFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                               "SetProcessMitigationPolicy")));
    if (setProcessMitigationPolicy == nullptr) return;
    PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy = {};
    policy.EnforceRedirectionTrust = 1;
    setProcessMitigationPolicy(ProcessRedirectionTrustPolicy, &policy, sizeof(policy));
}

}  // namespace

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
    EnforceRedirectionTrust();
    return WinMainCRTStartup();
}
