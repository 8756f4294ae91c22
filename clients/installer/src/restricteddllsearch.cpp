// Entry point of uninstall.exe: restricts the DLL search before anything loads a DLL by name and
// stops the process from following junctions that no administrator made, seeds the stack
// protector's guard, then runs the C runtime's own entry, which calls WinMain. The program is
// also started as a copy in the user's temp folder, where any download can leave a DLL named like
// a system one.

#include <windows.h>

extern "C" int WinMainCRTStartup(void);

// The stack protector's guard (gcc's libssp): the runtime's constructors seed it unless it is set.
extern "C" void* __stack_chk_guard;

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

// Seeds the stack protector's guard from the system's random number generator, RtlGenRandom
// (advapi32's SystemFunction036), before the runtime's constructors run: libssp's own seeding,
// which keeps a guard already set, asks a CryptoAPI provider, whose set-up (rsaenh, crypt32 and
// bcrypt loaded, their registry keys read) cost 5 to 8 ms of every run under Wine. Looked up once
// the DLL search is restricted: on Windows the export leads on to cryptbase.dll, which is not a
// known DLL. Where it is missing or fails, the guard stays unset and libssp seeds it as before.
// Unprotected itself, as is the entry that calls it: a protected frame open while the guard
// changes would be checked against the new value.
__attribute__((no_stack_protector)) void SeedStackGuard() {
    using RtlGenRandomFunction = BOOLEAN(WINAPI*)(PVOID, ULONG);
    const auto genRandom = reinterpret_cast<RtlGenRandomFunction>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"advapi32.dll"), "SystemFunction036")));
    void* guard = nullptr;
    if (genRandom == nullptr || !genRandom(&guard, sizeof(guard)) || guard == nullptr) return;
    __stack_chk_guard = guard;
}

}  // namespace

extern "C" __attribute__((no_stack_protector)) int TavRestrictedDllSearchEntry(void) {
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
    SeedStackGuard();
    return WinMainCRTStartup();
}
