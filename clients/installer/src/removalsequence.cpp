// The orders of the removal, each a list of named steps read top to bottom with the branches on
// their results: the second run (RemoveClient), the removal of the install folders, the three
// ways a removal ends (no caller, a waiting caller, a waiting caller that finds only what an
// uninstall left to the end), what goes once the waiting caller has ended, and the run-once
// cleanup ("-leftover"). The steps are carried out in other files and return here; the client's
// quit alone is carried out here.

#include "clientinstallerwindows.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exceptions/src/exceptions.h"
#include "folders/heldfile.h"
#include "folders/removetree.h"
#include "installerinternals.h"
#include "process/processcontrol.h"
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
            return FinishLeftoversForCaller(run);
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
        if (caller == nullptr) return FinishUnwaited(run);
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
    std::vector<tavrene::ListedProcess> listed;
    const bool listTaken = tavrene::ListRunningProcesses(listed);
    if (listTaken) clientProcessId = tavrene::LastListedOfName(listed, clientName);
    const bool clientFound = clientProcessId != 0;
    // With no client found, nothing of it has ended since: the folder programs' look-up takes this
    // list instead of another one.
    if (listTaken && !clientFound) run.listedProcesses = std::move(listed);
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

int32_t ClientInstaller::FinishUnwaited(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    // The entry outlives the uninstaller it starts: after a cut in between, the programs list
    // offers to remove an entry whose program is gone.
    if (!RemoveBaseFolderRemainder(run)) return FailRemoval(run);
    const bool entriesGone = RemoveUninstallEntries(run);
    RemoveVendorFolder(run);
    return Finish(run, entriesGone);
    TAV_LOGGED_BODY_END("ClientInstaller::FinishUnwaited")
}

int32_t ClientInstaller::FinishForCaller(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    const std::string baseFolder = run.folders.front();
    const std::string baseFolderStep = "install folder " + baseFolder;
    const std::string uninstallerStep = "uninstaller " + baseFolder + kUninstallerFileName;
    // Held from before the entries go, so that what is moved later is the file checked here;
    // while it cannot be held, the entries stay to start it again.
    std::unique_ptr<HeldFile> uninstaller;
    if (!HoldUninstaller(run, uninstaller)) return FailRemoval(run);
    // The older folder's other names of it, held the same way.
    std::vector<KeptFile> others;
    if (!HoldKeptNames(run, others)) return FailRemoval(run);
    // The folder must be able to go once the uninstaller is out of it, before the entries go.
    if (uninstaller && !BaseFolderCanGo(run)) return FailRemoval(run);
    // What the entries hold, to write them again should the uninstaller have to stay.
    std::vector<SavedEntry> savedEntries;
    if (!SaveUninstallEntries(run, savedEntries)) return FailRemoval(run);
    // From here on a run cut off would leave the base folder without an entry: the run-once
    // cleanup finishes it at the next logon.
    const bool baseFolderKept = run.baseFolderKept;
    if (baseFolderKept && !WriteLeftoverCleanup(run)) return FailRemoval(run);
    if (!RemoveUninstallEntries(run)) {
        WriteEntriesBack(run, savedEntries);
        if (baseFolderKept) DeleteLeftoverCleanup(run);
        return Finish(run, false);
    }
    run.baseFolderKept = false;
    if (!uninstaller) {
        const bool baseFolderGone = !baseFolderKept || RemoveEmptiedInstallFolder(run, 0);
        if (!baseFolderGone) {
            RemoveVendorFolder(run);
            return FailRemoval(run);
        }
        // The older folder's other names of an uninstaller moved away from outside since the
        // take go as they do after the uninstaller's own move.
        std::vector<size_t> pending;
        MoveKeptNamesAside(run, others, pending);
        if (!others.empty() || !pending.empty()) {
            const int32_t result = Finish(run, true);
            RemoveUninstallerOnceCallerEnded(run, nullptr, std::move(others), pending);
            return result;
        }
        RemoveVendorFolder(run);
        if (baseFolderKept) DeleteLeftoverCleanup(run);
        return Finish(run, true);
    }
    bool uninstallerStays = false;
    try {
        // The caller runs from the uninstaller: it can be deleted only once the caller has
        // ended, which waits for the outcome. Moved out of the base folder where it can be;
        // where it cannot leave the volume, it goes once the caller has ended.
        const unsigned long moved = MoveUninstallerAside(run, *uninstaller, uninstallerStep);
        if (moved != 0 && moved != kUninstallerStays) {
            uninstaller.reset();
            WriteEntriesBack(run, savedEntries);
            DeleteLeftoverCleanup(run);
            return FailRemoval(run);
        }
        uninstaller->LetGoOfFolder();
        uninstallerStays = moved == kUninstallerStays;
        if (!uninstallerStays && !RemoveFolderIfEmpty(baseFolderStep, baseFolder, run.log)) {
            // Something came into the folder meanwhile: the uninstaller goes back for the entries.
            MoveUninstallerBack(run, *uninstaller, uninstallerStep);
            uninstaller.reset();
            WriteEntriesBack(run, savedEntries);
            DeleteLeftoverCleanup(run);
            return FailRemoval(run);
        }
    } catch (...) {
        // The caller gets 1603: the uninstaller goes back (where it was moved) and the entries
        // are written again before the exception goes on.
        try {
            if (uninstaller) uninstaller->MoveInto(baseFolder);
            uninstaller.reset();
            WriteEntriesBack(run, savedEntries);
            DeleteLeftoverCleanup(run);
        } catch (...) {
        }
        throw;
    }
    // From here on the uninstaller is out of the base folder or goes once the caller has ended,
    // and the entries stay gone: what cannot go now (the link in the base folder's place, held
    // open; the older folder's other names of the uninstaller, and that folder) is tried again
    // once the caller has ended, and is left to the run-once cleanup after that.
    std::vector<size_t> pending;
    if (uninstallerStays) {
        const int32_t result = Finish(run, true);
        RemoveUninstallerOnceCallerEnded(run, std::move(uninstaller), std::move(others), pending);
        return result;
    }
    uninstaller.reset();
    if (!RemoveFolderLinkOf(run, 0)) pending.push_back(0);
    MoveKeptNamesAside(run, others, pending);
    if (!others.empty() || !pending.empty()) {
        const int32_t result = Finish(run, true);
        RemoveUninstallerOnceCallerEnded(run, nullptr, std::move(others), pending);
        return result;
    }
    // Nothing of the client is left once the caller has its outcome.
    RemoveVendorFolder(run);
    DeleteLeftoverCleanup(run);
    return Finish(run, true);
    TAV_LOGGED_BODY_END("ClientInstaller::FinishForCaller")
}

int32_t ClientInstaller::FinishLeftoversForCaller(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    run.log.Step("uninstall entries", "not present: only the uninstaller an uninstall left to the end is there");
    if (!RemoveLinksAndScheme(run)) return Finish(run, false);
    // The 0 holds should this run be ended with its caller: the run-once cleanup is there
    // before it is sent.
    if (!WriteLeftoverCleanup(run)) return FailRemoval(run);
    const int32_t result = Finish(run, true);
    if (run.caller->WaitForEnd(kCallerEndWaitMs)) {
        if (RemoveLeftoverFolders(run)) DeleteLeftoverCleanup(run);
    } else {
        run.log.Step("install folders", "kept: the waiting caller still runs; the run-once cleanup removes them");
    }
    return result;
    TAV_LOGGED_BODY_END("ClientInstaller::FinishLeftoversForCaller")
}

void ClientInstaller::RemoveUninstallerOnceCallerEnded(RemovalRun& run, std::unique_ptr<HeldFile> uninstaller,
                                                       std::vector<KeptFile> others, std::vector<size_t> folders) {
    TAV_LOGGED_BODY_BEGIN
    if (uninstaller) others.push_back(KeptFile{0, kUninstallerName, std::move(uninstaller)});
    if (!DeleteHeldOnceCallerEnded(run, others)) return;
    for (const KeptFile& kept : others) {
        if (std::find(folders.begin(), folders.end(), kept.folder) == folders.end()) folders.push_back(kept.folder);
    }
    for (const size_t index : folders) {
        if (!RemoveEmptiedInstallFolder(run, index)) return;
    }
    RemoveVendorFolder(run);
    DeleteLeftoverCleanup(run);
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveUninstallerOnceCallerEnded")
}

bool ClientInstaller::OnlyLeftoversAreThere(RemovalRun& run, bool& only) {
    TAV_LOGGED_BODY_BEGIN
    only = false;
    bool entriesThere = false;
    if (!UninstallEntriesAreThere(run, entriesThere)) return false;
    // An entry there means the client is installed (again, or written back after a failure):
    // what its folders hold is its own.
    if (entriesThere) return true;
    if (!NameInstallFolders(run) || !FollowLinkedFolders(run, false)) return false;
    return FoldersHoldOnlyThisUninstaller(run, only);
    TAV_LOGGED_BODY_END("ClientInstaller::OnlyLeftoversAreThere")
}

int32_t ClientInstaller::RemoveLeftovers(WaitingCaller* caller) {
    TAV_LOGGED_BODY_BEGIN
    UninstallLog log("leftover");
    // Started from the run-once key, neither this run nor its copy writes to it: the system
    // deletes the command once it has run to success, and keeps it for the next logon otherwise.
    if (caller == nullptr) {
        const std::wstring ownFolder = CleanupFolderOf(ThisProgramPath());
        if (!ownFolder.empty()) return StartLeftoverCopyAndWait(log, ownFolder);
    } else if (!caller->Valid()) {
        log.Step("waiting caller", "refused: its handles are not a pipe and its process");
        return kInstallerFailure;
    }
    RemovalRun run{log, nullptr, {}, RetryBudget(2000), false, {}, {}, {}};
    bool done = false;
    {
        const UninstallLock lock;
        bool only = false;
        if (lock.Busy()) {
            log.Step("lock", "another uninstall of the client is running; nothing was touched");
        } else if (!OnlyLeftoversAreThere(run, only)) {
            log.Step("result", "failure: the install folders cannot be looked at");
        } else if (!only) {
            log.Step("result", "nothing removed: the client is installed, or its folders hold more than this uninstaller");
            done = true;
        } else if (RemoveLeftoverFolders(run)) {
            log.Step("result", "success");
            done = true;
        } else {
            log.Step("result", "failure");
        }
    }
    // The cleanup folder the caller runs from: the record of failed runs, and the folder that
    // goes once the caller has ended.
    const std::wstring cleanupFolder = caller != nullptr ? CleanupFolderOf(caller->ProgramPath()) : std::wstring();
    if (!done && !cleanupFolder.empty()) done = CountFailedLeftoverRun(log, cleanupFolder);
    if (caller != nullptr) caller->Report(done ? kExitCompleted : kExitFailed);
    if (done && !cleanupFolder.empty()) RemoveCleanupFolderOnceCallerEnded(log, *caller, cleanupFolder);
    return done ? kInstallerSuccess : kInstallerFailure;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveLeftovers")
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
