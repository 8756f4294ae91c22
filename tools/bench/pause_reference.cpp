// The second run's reference (not shipped): a windowless program that does only what the
// second run must wait for with no client running, its one-second pause and one look at the
// top-level windows, and ends. Built as uninstall.exe is (GUI subsystem, static runtime), so
// that its start and end cost what the uninstaller's do.

#include <windows.h>

namespace {

constexpr DWORD kPauseMs = 1000;

BOOL CALLBACK LookAtWindow(HWND window, LPARAM windowsSeen) {
    char title[256];
    GetWindowTextA(window, title, sizeof(title));
    ++*reinterpret_cast<int*>(windowsSeen);
    return TRUE;
}

}  // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previousInstance*/, LPSTR /*commandLine*/,
                   int /*showCommand*/) {
    Sleep(kPauseMs);
    int windowsSeen = 0;
    EnumWindows(LookAtWindow, reinterpret_cast<LPARAM>(&windowsSeen));
    return windowsSeen >= 0 ? 1 : 0;
}
