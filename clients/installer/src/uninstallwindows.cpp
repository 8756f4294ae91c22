// Entry point of uninstall.exe: "-copy" copies the uninstaller to the temp folder and
// starts the copy; without it, the run removes the client.

#include <windows.h>

#include <string>

#include "clientinstallerwindows.h"
#include "exceptions/src/exceptions.h"

namespace {

constexpr char kCopySwitch[] = "-copy";
constexpr DWORD kPauseBeforeRemovalMs = 1000;

}  // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previousInstance*/, LPSTR commandLineText,
                   int /*showCommand*/) {
    EndQuietlyOnUncaughtException();
    TAV_LOGGED_BODY_BEGIN
    const std::string commandLine = commandLineText ? commandLineText : "";
    ClientInstaller installer;
    if (commandLine.find(kCopySwitch) != std::string::npos) {
        installer.CopyUninstallerAndExecute();
    } else {
        Sleep(kPauseBeforeRemovalMs);
        installer.OSDeletePrevInstall();
    }
    return 1;
    TAV_LOGGED_BODY_END("WinMain")
}
