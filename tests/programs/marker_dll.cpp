// A DLL that records its loading: a process that loads it gets the file "<its file name>.loaded"
// in the folder that VANTOREL_DLL_MARKERS names. Planted under a system DLL's name, it shows
// whether a program took that DLL from a folder it must not search.

#include <windows.h>

#include <string>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t folder[MAX_PATH] = {};
    wchar_t self[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"VANTOREL_DLL_MARKERS", folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || GetModuleFileNameW(instance, self, MAX_PATH) == 0) {
        return TRUE;
    }
    const std::wstring path = self;
    const std::wstring marker =
        std::wstring(folder) + L"\\" + path.substr(path.find_last_of(L'\\') + 1) + L".loaded";
    const HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return TRUE;
}
