// The install folders' steps of the removal: naming them, ending the programs that run from
// them, the take of every folder and then the deletes, and the base folder's remainder where no
// caller waits.

#include "clientinstallerwindows.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exceptions/src/exceptions.h"
#include "folders/removetree.h"
#include "installerinternals.h"
#include "process/folderprocesses.h"
#include "text/textconversion.h"
#include "uninstalllog.h"
#include "waitmode.h"

namespace {

// The install folders the removal deletes: the base folder and the older generation's.
constexpr size_t kInstallFolderCount = 2;

// How long other programs running from the install folders get to quit, and then to be gone
// once terminated.
constexpr DWORD kFolderProgramsWaitMs = 1000;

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
    // The list the client's look-up took where it found no client; otherwise one is taken there.
    std::optional<std::vector<tavrene::ListedProcess>> listed = std::move(run.listedProcesses);
    run.listedProcesses.reset();
    std::vector<tavrene::FolderProcess> programs;
    try {
        programs = tavrene::EndProcessesInFolders(
            wideFolders, kFolderProgramsWaitMs, run.caller != nullptr ? run.caller->ProcessId() : 0,
            {wideFolders.front() + L"\\" + kWideUninstallerName, wideBaseName + L"\\" + kWideUninstallerName},
            listed ? &*listed : nullptr);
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
        } catch (...) {
            // The folders taken before are let go first: the line tells how everything is left.
            const std::string notPutBack = LetGoOfAll(taken.trees);
            LogFolderFailureInHand(run, step, true, notPutBack);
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
            LogFolderFailureInHand(run, step, deleted == 0, notPutBack);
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
        } catch (...) {
            LogFolderFailureInHand(run, step, false);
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
    } catch (...) {
        LogFolderFailureInHand(run, step, false);
        return false;
    }
    run.log.Step(step, WithPauses("removed", run.heldEntryRetries.SpentMs() - pausedBefore));
    return RemoveFolderLinkOf(run, 0);
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveBaseFolderRemainder")
}
