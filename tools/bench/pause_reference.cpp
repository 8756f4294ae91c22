// The second run's reference (not shipped): a windowless program that does only what the
// second run must wait for with no client running, its one-second pause and one look at the
// top-level windows, and ends with the uninstaller's exit code. A GUI program without a window,
// stripped, as uninstall.exe is, so that its start and end cost what the uninstaller's do.

#include <windows.h>

namespace {

constexpr DWORD kPauseMs = 1000;

// Reads each window's title, as the quit broadcast does, over the list it takes (the thread's
// desktop's, EnumTopLevelWindows in common/win/windowenumeration.cpp).
BOOL CALLBACK LookAtWindow(HWND window, LPARAM /*unused*/) {
    char title[256];
    GetWindowTextA(window, title, sizeof(title));
    return TRUE;
}

}  // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previousInstance*/, LPSTR /*commandLine*/,
                   int /*showCommand*/) {
    Sleep(kPauseMs);
    EnumDesktopWindows(GetThreadDesktop(GetCurrentThreadId()), LookAtWindow, 0);
    return 1;
}
