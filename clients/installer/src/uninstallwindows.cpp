// Entry point of uninstall.exe: "-copy" copies the uninstaller to the temp folder and starts the
// copy ("-copy -wait": then waits for its outcome and returns it as the exit code); without
// "-copy", the run removes the client; "-leftover" is the cleanup a waited uninstall leaves for
// the next logon (0 when nothing is left for it to do, 1 when the next logon runs it again).

#include <windows.h>

#include <cstring>
#include <string>

#include "clientinstallerwindows.h"
#include "exceptions/src/exceptions.h"
#include "waitmode.h"

namespace {

constexpr char kCopySwitch[] = "-copy";
constexpr char kWaitSwitch[] = "-wait";
constexpr DWORD kPauseBeforeRemovalMs = 1000;

// A first run that waits: its caller gets 0, 1603 or 1618 whatever happens, anything
// unexpected being 1603 once the crash log has it.
DWORD CopyAndWait() noexcept {
    TAV_LOGGED_BODY_BEGIN
    ClientInstaller installer;
    DWORD exitCode = kExitFailed;
    installer.CopyUninstallerAndWait(exitCode);
    return exitCode;
    TAV_LOGGED_BODY_END_RETURNING("WinMain", kExitFailed)
}

}  // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previousInstance*/, LPSTR commandLineText,
                   int /*showCommand*/) {
    EndQuietlyOnUncaughtException();
    if (commandLineText != nullptr && std::strstr(commandLineText, kCopySwitch) != nullptr &&
        std::strstr(commandLineText, kWaitSwitch) != nullptr) {
        return static_cast<int>(CopyAndWait());
    }
    TAV_LOGGED_BODY_BEGIN
    const std::string commandLine = commandLineText ? commandLineText : "";
    ClientInstaller installer;
    if (commandLine.find(kCopySwitch) != std::string::npos) {
        installer.CopyUninstallerAndExecute();
        return static_cast<int>(kExitNotWaited);
    }
    WaitingCaller caller(commandLine);
    if (commandLine.find(kLeftoverSwitch) != std::string::npos) {
        return static_cast<int>(installer.RemoveLeftovers(caller.Present() ? &caller : nullptr) == kInstallerSuccess
                                    ? kExitLeftoverDone
                                    : kExitLeftoverAgain);
    }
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
