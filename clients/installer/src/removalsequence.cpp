// The second run: the removal as one list of named steps, each step, and how the removal ends
// (the outcome log's result and the waiting first run's exit code); the waiting first run's
// finish is in callerfinish.cpp.

#include "clientinstallerwindows.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "exceptions/src/exceptions.h"
#include "folders/ntfile.h"
#include "folders/removetree.h"
#include "installerinternals.h"
#include "process/folderprocesses.h"
#include "process/processcontrol.h"
#include "text/textconversion.h"
#include "uninstalllog.h"
#include "waitmode.h"
#include "win/uniquehandles.h"
#include "win/windowenumeration.h"

namespace {

// The install folders the removal deletes: the base folder and the older generation's.
constexpr size_t kInstallFolderCount = 2;

constexpr int kClientLookupsBeforeTermination = 10;
constexpr int kClientLookupsAfterTermination = 10;
constexpr DWORD kClientLookupPauseMs = 100;
// How long other programs running from the install folders get to quit, and then to be gone
// once terminated.
constexpr DWORD kFolderProgramsWaitMs = 1000;
// The pauses of the whole removal before deletes that another program refused are tried again.
constexpr unsigned long kHeldEntryRetriesMs = 2000;

// A folder's result, with the pauses its removal took for files another program held, if any.
std::string WithPauses(const std::string& result, unsigned long pausedMs) {
    if (pausedMs == 0) return result;
    return result + " after " + std::to_string(pausedMs) + " ms of pauses for files another program held";
}

// Lets go of every folder taken: what could not be put back as it was ("; " and a description
// for each kind), "" when everything was.
std::string LetGoOfAll(std::vector<std::unique_ptr<TakenTree>>& trees) {
    std::string notPutBack;
    for (std::unique_ptr<TakenTree>& tree : trees) {
        if (tree) notPutBack += tree->LetGo();
        tree.reset();
    }
    return notPutBack;
}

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

bool ClientInstaller::NameInstallFolders(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    OSGetPreviousInstallDirs(run.folders);
    // A shorter list means a folder could not be named; it may still hold the client's files.
    if (run.folders.size() < kInstallFolderCount) {
        run.log.Failure("name the install folders", 0, "", m_errorString);
        return false;
    }
    // The folders are UTF-8 (from the wide look-ups); a folder that does not convert could be
    // neither scanned nor removed: fail before anything is touched.
    for (const std::string& folder : run.folders) {
        std::wstring wideFolder;
        if (!Utf8ToUtf16(folder, wideFolder, false)) {
            run.log.Failure("name the install folders", 0, folder, "not UTF-8");
            return false;
        }
    }
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::NameInstallFolders")
}

void ClientInstaller::EndFolderPrograms(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    std::vector<std::wstring> wideFolders;
    for (const std::string& folder : run.folders) {
        wideFolders.emplace_back();
        Utf8ToUtf16(folder, wideFolders.back(), false);
    }
    std::wstring wideBaseName;
    Utf8ToUtf16(BaseFolderName(run), wideBaseName, false);
    for (const std::string& link : run.links) {
        if (link.empty()) continue;
        wideFolders.emplace_back();
        Utf8ToUtf16(link, wideFolders.back(), false);
    }
    // Helpers, updaters and crash reporters started from the install folders hold their files;
    // a waiting first run, which runs from there too, is spared, and so is every run of the
    // installed uninstaller (a second uninstall waiting for its answer), which stays to the last.
    std::vector<tavrene::FolderProcess> programs;
    try {
        programs = tavrene::EndProcessesInFolders(
            wideFolders, kFolderProgramsWaitMs, run.caller != nullptr ? run.caller->ProcessId() : 0,
            {wideFolders.front() + L"\\" + kWideUninstallerName, wideBaseName + L"\\" + kWideUninstallerName});
    } catch (...) {
        run.log.Failure("programs running from the install folders", 0, "", CurrentExceptionText());
        return;
    }
    for (const tavrene::FolderProcess& program : programs) {
        std::string image;
        Utf16ToUtf8(program.image, image, true);
        run.log.Step("program " + image,
                     program.end == tavrene::FolderProcessEnd::kQuit         ? "quit"
                     : program.end == tavrene::FolderProcessEnd::kTerminated ? "terminated"
                     : program.end == tavrene::FolderProcessEnd::kNotOpened
                         ? "left running: it cannot be opened to be ended"
                         : "still running after termination");
    }
    TAV_LOGGED_BODY_END("ClientInstaller::EndFolderPrograms")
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

bool ClientInstaller::TakeInstallFolders(RemovalRun& run, HoldAllowance& holds, TakenFolders& taken) {
    TAV_LOGGED_BODY_BEGIN
    taken.trees.clear();
    taken.trees.resize(run.folders.size());
    taken.pausedMs.assign(run.folders.size(), 0);
    for (size_t i = 0; i < run.folders.size(); ++i) {
        const std::string& folder = run.folders[i];
        const std::string step = "install folder " + folder;
        // Only its link is left to remove.
        if (i < run.linksLeadNowhere.size() && run.linksLeadNowhere[i]) continue;
        // A folder that cannot be named or tested may still hold the client's files: going on
        // would remove the entry that lets the user remove them.
        bool exists = false;
        if (CheckIfPreviousInstallExists(folder, exists) != kInstallerSuccess) {
            const std::string notPutBack = LetGoOfAll(taken.trees);
            run.log.Failure(step, 0, "", m_errorString, notPutBack.empty() ? "" : notPutBack.substr(2));
            return false;
        }
        if (!exists) continue;
        const unsigned long pausedBefore = run.heldEntryRetries.SpentMs();
        try {
            // The base folder's uninstaller is kept back; the older folder's is taken like any
            // file, but for another name of the base folder's while a waiting caller runs from it.
            taken.trees[i] = std::make_unique<TakenTree>(folder, 0, i == 0 ? kUninstallerName : "",
                                                         &run.heldEntryRetries, i == 0, &holds,
                                                         i != 0 && run.caller != nullptr);
        } catch (const RemoveTreeError& error) {
            // The folders taken before are let go first: the line tells how everything is left.
            const std::string notPutBack = LetGoOfAll(taken.trees);
            LogFolderFailure(run, step, error, true, notPutBack);
            return false;
        } catch (...) {
            const std::string notPutBack = LetGoOfAll(taken.trees);
            run.log.Failure(step, 0, "", CurrentExceptionText(),
                            notPutBack.empty() ? "nothing removed" : notPutBack.substr(2));
            return false;
        }
        taken.pausedMs[i] = run.heldEntryRetries.SpentMs() - pausedBefore;
    }
    for (size_t i = 0; i < run.folders.size(); ++i) {
        if (!taken.trees[i]) continue;
        try {
            taken.trees[i]->Mark();
        } catch (const RemoveTreeError& error) {
            const std::string notPutBack = LetGoOfAll(taken.trees);
            LogFolderFailure(run, "install folder " + run.folders[i], error, true, notPutBack);
            return false;
        }
    }
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::TakeInstallFolders")
}

bool ClientInstaller::DeleteInstallFolders(RemovalRun& run, TakenFolders& taken) {
    TAV_LOGGED_BODY_BEGIN
    std::vector<std::unique_ptr<TakenTree>>& trees = taken.trees;
    std::vector<unsigned long> pausedMs = taken.pausedMs;
    pausedMs.resize(trees.size(), 0);
    // The entries past the allowance of holds were only checked: another program may have opened
    // one since. Those of every folder go first, while every held entry of every folder can still
    // be let go; the older folder's first, so that a refusal there leaves the base folder whole.
    for (size_t i = trees.size(); i-- > 0;) {
        if (!trees[i]) continue;
        const std::string step = "install folder " + run.folders[i];
        const unsigned long pausedBefore = run.heldEntryRetries.SpentMs();
        try {
            trees[i]->DeleteChecked();
        } catch (...) {
            size_t deleted = 0;
            for (const std::unique_ptr<TakenTree>& tree : trees) {
                if (tree) deleted += tree->CheckedEntriesDeleted();
            }
            const std::string notPutBack = LetGoOfAll(trees);
            try {
                throw;
            } catch (const RemoveTreeError& error) {
                LogFolderFailure(run, step, error, deleted == 0, notPutBack);
            } catch (...) {
                std::string context = notPutBack.empty() ? "" : notPutBack.substr(2);
                if (deleted == 0 && notPutBack.empty()) context = "nothing removed";
                run.log.Failure(step, 0, "", CurrentExceptionText(), context);
            }
            return false;
        }
        pausedMs[i] += run.heldEntryRetries.SpentMs() - pausedBefore;
    }
    for (size_t i = 0; i < trees.size(); ++i) {
        const std::string step = "install folder " + run.folders[i];
        if (!trees[i]) {
            if (i < run.linksLeadNowhere.size() && run.linksLeadNowhere[i]) {
                if (!RemoveFolderLinkOf(run, i)) return false;
                continue;
            }
            run.log.Step(step, "not present");
            continue;
        }
        const unsigned long pausedBefore = run.heldEntryRetries.SpentMs();
        try {
            trees[i]->Delete();
        } catch (const RemoveTreeError& error) {
            LogFolderFailure(run, step, error, false);
            return false;
        } catch (...) {
            run.log.Failure(step, 0, "", CurrentExceptionText());
            return false;
        }
        const std::vector<std::string> keptNames = trees[i]->KeptOtherNames();
        trees[i].reset();
        if (i == 0) run.baseFolderKept = true;
        std::string result = i == 0 ? "emptied but for " + std::string(kUninstallerName) : "removed";
        if (!keptNames.empty()) {
            run.keptNames.resize(run.folders.size());
            run.keptNames[i] = keptNames;
            result = "emptied but for";
            for (size_t n = 0; n < keptNames.size(); ++n) result += (n == 0 ? " " : ", ") + keptNames[n];
            result += " (other names of the uninstaller the waiting caller runs from)";
        }
        run.log.Step(step, WithPauses(result, pausedMs[i] + run.heldEntryRetries.SpentMs() - pausedBefore));
        if (i != 0 && keptNames.empty() && !RemoveFolderLinkOf(run, i)) return false;
    }
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteInstallFolders")
}

bool ClientInstaller::RemoveBaseFolderRemainder(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    if (!run.baseFolderKept) return true;
    run.baseFolderKept = false;
    const std::string& folder = run.folders.front();
    const std::string step = "install folder " + folder;
    bool exists = false;
    if (CheckIfPreviousInstallExists(folder, exists) != kInstallerSuccess) {
        run.log.Failure(step, 0, "", m_errorString);
        return false;
    }
    if (!exists) {
        run.log.Step(step, "not present");
        return true;
    }
    const unsigned long pausedBefore = run.heldEntryRetries.SpentMs();
    try {
        RemoveTree(folder, 0, kUninstallerName, &run.heldEntryRetries);
    } catch (const RemoveTreeError& error) {
        LogFolderFailure(run, step, error, false);
        return false;
    } catch (...) {
        run.log.Failure(step, 0, "", CurrentExceptionText());
        return false;
    }
    run.log.Step(step, WithPauses("removed", run.heldEntryRetries.SpentMs() - pausedBefore));
    return RemoveFolderLinkOf(run, 0);
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveBaseFolderRemainder")
}

bool ClientInstaller::RemoveLinksAndScheme(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return true;
    const std::vector<LinkRemoval> links = RemoveLinks();
    bool linksGone = true;
    std::string linksResult;
    for (const LinkRemoval& link : links) {
        if (link.result != "removed") SetErrorString(LinkFailureMessage(link));
        if (!linksResult.empty()) linksResult += "; ";
        linksResult += link.name + " " + link.result;
        linksGone = linksGone && link.gone;
    }
    // One word when every link fared alike.
    for (const char* same : {"removed", "not present"}) {
        if (std::all_of(links.begin(), links.end(), [same](const LinkRemoval& link) { return link.result == same; })) {
            linksResult = same;
        }
    }
    run.log.Step("links", linksResult);
    const RegistryRemoval scheme = DeleteUriSchemeKey();
    run.log.Step("URI scheme", scheme.result);
    return linksGone && scheme.gone;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveLinksAndScheme")
}

bool ClientInstaller::RemoveUninstallEntries(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return true;
    const RegistryRemoval entries = DeleteUninstallEntryKeys();
    run.log.Step("uninstall entries", entries.result);
    return entries.gone;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveUninstallEntries")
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
