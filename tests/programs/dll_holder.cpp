// Test program that keeps a DLL loaded, as a program outside the install folders that loaded
// one of the client's DLLs (a shell extension's host, a scanner) does.
// Usage: dll_holder.exe DLL_PATH EVENT_NAME
// Loads the DLL, sets the named event (made by the caller), then waits until it is ended.

#include <windows.h>

int wmain(int argumentCount, wchar_t** arguments) {
    if (argumentCount != 3) return 2;
    if (LoadLibraryExW(arguments[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) == nullptr) return 3;
    const HANDLE loaded = OpenEventW(EVENT_MODIFY_STATE, FALSE, arguments[2]);
    if (loaded == nullptr || !SetEvent(loaded)) return 4;
    Sleep(INFINITE);
    return 0;
}
