// Entry point of uninstall.exe: "-copy" copies the uninstaller to the temp folder and starts the
// copy ("-copy -wait": then waits for its outcome and returns it as the exit code); without
// "-copy", the run removes the client.

#include <windows.h>

#include <string>

#include "clientinstallerwindows.h"
#include "exceptions/src/exceptions.h"
#include "waitmode.h"

namespace {

constexpr char kCopySwitch[] = "-copy";
constexpr char kWaitSwitch[] = "-wait";
constexpr DWORD kPauseBeforeRemovalMs = 1000;

}  // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previousInstance*/, LPSTR commandLineText,
                   int /*showCommand*/) {
    EndQuietlyOnUncaughtException();
    TAV_LOGGED_BODY_BEGIN
    const std::string commandLine = commandLineText ? commandLineText : "";
    ClientInstaller installer;
    if (commandLine.find(kCopySwitch) != std::string::npos) {
        if (commandLine.find(kWaitSwitch) == std::string::npos) {
            installer.CopyUninstallerAndExecute();
            return static_cast<int>(kExitNotWaited);
        }
        DWORD exitCode = kExitFailed;
        installer.CopyUninstallerAndWait(exitCode);
        return static_cast<int>(exitCode);
    }
    WaitingCaller caller(commandLine);
    if (caller.Present()) {
        // The first run waits for the outcome instead of ending: no pause for it to end first.
        installer.OSDeletePrevInstallForCaller(caller);
    } else {
        Sleep(kPauseBeforeRemovalMs);
        installer.OSDeletePrevInstall();
    }
    return static_cast<int>(kExitNotWaited);
    TAV_LOGGED_BODY_END("WinMain")
}
