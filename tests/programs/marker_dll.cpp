// A DLL that records its loading: a process that loads it gets the file "<its file name>.loaded"
// in the folder that VANTOREL_DLL_MARKERS names. Planted under a system DLL's name, it shows
// whether a program took that DLL from a folder it must not search. It imports kernel32 alone
// and has no C runtime, so it loads under any name but kernel32's.

#include <windows.h>

extern "C" BOOL WINAPI MarkerEntry(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t marker[2 * MAX_PATH + 16] = {};
    wchar_t self[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"VANTOREL_DLL_MARKERS", marker, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || GetModuleFileNameW(instance, self, MAX_PATH) == 0) {
        return TRUE;
    }
    const wchar_t* name = self;
    for (const wchar_t* c = self; *c != L'\0'; ++c) {
        if (*c == L'\\') name = c + 1;
    }
    lstrcatW(marker, L"\\");
    lstrcatW(marker, name);
    lstrcatW(marker, L".loaded");
    const HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return TRUE;
}
