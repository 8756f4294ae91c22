// The second run: the removal as one list of named steps, the client's quit, and how the removal
// ends (the outcome log's result and the waiting first run's exit code); the install folders'
// steps are in folderremoval.cpp, the waiting first run's finish in callerfinish.cpp.

#include "clientinstallerwindows.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "exceptions/src/exceptions.h"
#include "folders/removetree.h"
#include "installerinternals.h"
#include "process/processcontrol.h"
#include "text/textconversion.h"
#include "uninstalllog.h"
#include "waitmode.h"
#include "win/windowenumeration.h"

namespace {

constexpr int kClientLookupsBeforeTermination = 10;
constexpr int kClientLookupsAfterTermination = 10;
constexpr DWORD kClientLookupPauseMs = 100;
// The pauses of the whole removal before deletes that another program refused are tried again.
constexpr unsigned long kHeldEntryRetriesMs = 2000;

}  // namespace

int32_t ClientInstaller::OSDeletePrevInstall() {
    TAV_LOGGED_BODY_BEGIN
    return RemoveClient(nullptr);
    TAV_LOGGED_BODY_END("ClientInstaller::OSDeletePrevInstall")
}

int32_t ClientInstaller::OSDeletePrevInstallForCaller(WaitingCaller& caller) {
    TAV_LOGGED_BODY_BEGIN
    return RemoveClient(&caller);
    TAV_LOGGED_BODY_END("ClientInstaller::OSDeletePrevInstallForCaller")
}

// The removal as one list of steps, each writing its own line. With a waiting first run
// (caller), the outcome is reported only once everything is gone: the installed uninstaller,
// which the first run is running from, is moved into this copy's own folder (a running
// program's file can be renamed, not deleted) after the entries are removed.
int32_t ClientInstaller::RemoveClient(WaitingCaller* caller) {
    TAV_LOGGED_BODY_BEGIN
    UninstallLog log("removal");
    RemovalRun run{log, caller, {}, RetryBudget(kHeldEntryRetriesMs), false, {}, {}, {}};
    try {
        if (caller != nullptr && !caller->Valid()) {
            log.Step("waiting caller", "refused: its handles are not a pipe and its process");
            return kInstallerFailure;
        }
        const UninstallLock lock;
        if (lock.Busy()) {
            log.Step("lock", "another uninstall of the client is running; nothing was touched");
            if (caller != nullptr) caller->Report(kExitAnotherUninstallRunning);
            return kInstallerFailure;
        }
        // A caller that came once another uninstall had removed the entries (started with it)
        // may run from the very uninstaller that one left to the end: 0, and the leftover goes
        // once the caller has ended.
        bool onlyLeftovers = false;
        if (caller != nullptr && OnlyLeftoversAreThere(run, onlyLeftovers) && onlyLeftovers) {
            log.Step("uninstall entries", "not present: only the uninstaller an uninstall left to the end is there");
            if (!RemoveLinksAndScheme(run)) return Finish(run, false);
            // The 0 holds should this run be ended with its caller: the run-once cleanup is
            // there before it is sent.
            if (!WriteLeftoverCleanup(run)) return FailRemoval(run);
            const int32_t result = Finish(run, true);
            if (caller->WaitForEnd(kCallerEndWaitMs)) {
                if (RemoveLeftoverFolders(run)) DeleteLeftoverCleanup(run);
            } else {
                log.Step("install folders", "kept: the waiting caller still runs; the run-once cleanup removes them");
            }
            return result;
        }
        run.folders.clear();
        // What finishes a waited uninstall cut off at its end must be possible before anything goes.
        if (caller != nullptr && !LeftoverCleanupCanBeWritten(run)) return FailRemoval(run);
        QuitClient(run);
        if (!NameInstallFolders(run) || !FollowLinkedFolders(run)) return FailRemoval(run);
        EndFolderPrograms(run);
        if (!RemoveInstallFolders(run)) return FailRemoval(run);
        // The entries and the uninstaller they start stay while anything they could remove
        // again is left.
        if (!RemoveLinksAndScheme(run)) return Finish(run, false);
        if (caller == nullptr) {
            // The entry outlives the uninstaller it starts: after a cut in between, the
            // programs list offers to remove an entry whose program is gone.
            if (!RemoveBaseFolderRemainder(run)) return FailRemoval(run);
            const bool entriesGone = RemoveUninstallEntries(run);
            RemoveVendorFolder(run);
            return Finish(run, entriesGone);
        }
        // The caller checks everything as soon as it has the outcome.
        return FinishForCaller(run);
    } catch (...) {
        // After a 0 the caller keeps it: what is left then is the run-once cleanup's.
        if (caller != nullptr && caller->Reported()) {
            log.Step("after the outcome", "failure: " + CurrentExceptionText());
        } else {
            log.Step("result", "failure: " + CurrentExceptionText());
            if (caller != nullptr) caller->Report(kExitFailed);
        }
        throw;
    }
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveClient")
}

void ClientInstaller::QuitClient(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    std::string clientName;
    GetBaseExeName(clientName);
    EnumTopLevelWindows(QuitBroadcastCallback(), reinterpret_cast<LPARAM>(clientName.c_str()));
    run.log.Step("quit request to the client's windows", "sent");

    tavrene::ProcessControl processes;
    uint32_t clientProcessId = 0;
    processes.FindProcessByName(clientName, &clientProcessId);
    const bool clientFound = clientProcessId != 0;
    for (int lookupsLeft = kClientLookupsBeforeTermination; clientProcessId != 0 && lookupsLeft > 0;
         --lookupsLeft) {
        Sleep(kClientLookupPauseMs);
        processes.FindProcessByName(clientName, &clientProcessId);
    }
    const bool clientTerminated = clientProcessId != 0;
    if (clientTerminated) {
        processes.TerminateProcessesByName(clientName);
        processes.FindProcessByName(clientName, &clientProcessId);
        for (int lookupsLeft = kClientLookupsAfterTermination;
             clientProcessId != 0 && lookupsLeft > 0; --lookupsLeft) {
            Sleep(kClientLookupPauseMs);
            processes.FindProcessByName(clientName, &clientProcessId);
        }
    }
    run.log.Step("client " + clientName, !clientFound          ? "not found after the quit request"
                                         : !clientTerminated    ? "quit"
                                         : clientProcessId == 0 ? "terminated"
                                                                : "still running after termination");
    TAV_LOGGED_BODY_END("ClientInstaller::QuitClient")
}

bool ClientInstaller::RemoveInstallFolders(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    // Every folder is taken, and then marked, before anything of any is deleted: a file another
    // program holds in the older folder must not leave the base folder emptied. The base
    // folder's uninstaller outlives every other folder: while anything is left, the entry can
    // start it again. The holds outlive the trees that took them.
    HoldAllowance holds;
    TakenFolders taken;
    return TakeInstallFolders(run, holds, taken) && DeleteInstallFolders(run, taken);
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveInstallFolders")
}

int32_t ClientInstaller::Finish(RemovalRun& run, bool registrationsGone) {
    TAV_LOGGED_BODY_BEGIN
    if (!registrationsGone) {
        run.log.Step("result", "failure: links or registrations were left");
        if (run.caller != nullptr) run.caller->Report(kExitFailed);
        return kInstallerFailure;
    }
    run.log.Step("result", "success");
    if (run.caller != nullptr) {
        run.log.Step("outcome to the waiting caller",
                     run.caller->Report(kExitCompleted) ? "sent" : "not sent: it is gone");
    }
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::Finish")
}

int32_t ClientInstaller::FailRemoval(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    SetErrorString("Could not remove previous install directory");
    run.log.Step("result", "failure: Could not remove previous install directory");
    if (run.caller != nullptr) run.caller->Report(kExitFailed);
    return kInstallerFailure;
    TAV_LOGGED_BODY_END("ClientInstaller::FailRemoval")
}
