// The end of a removal that a first run waits for: the base folder checked before the entries
// go, the installed uninstaller moved out of it into the copy's folder (or, from another
// volume, deleted once the caller has ended), and the entries written again whenever the
// uninstaller has to stay.

#include "clientinstallerwindows.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "exceptions/src/exceptions.h"
#include "folders/heldfile.h"
#include "folders/ntfile.h"
#include "folders/removetree.h"
#include "installerinternals.h"
#include "text/textconversion.h"
#include "uninstalllog.h"
#include "waitmode.h"
#include "win/uniquehandles.h"

bool ClientInstaller::BaseFolderCanGo(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    const std::string& folder = run.folders.front();
    const std::string step = "install folder " + folder;
    std::wstring wideFolder;
    try {
        if (!Utf8ToUtf16(folder, wideFolder, false)) throw RemoveTreeError("not UTF-8", ERROR_INVALID_NAME);
        wideFolder = tavrene::ntfile::LongPathForm(wideFolder);
    } catch (const RemoveTreeError& error) {
        run.log.Failure(step, error.Win32Error(), folder, "kept: cannot be named");
        return false;
    }
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((wideFolder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        run.log.Failure(step, GetLastError(), folder, "kept: cannot be listed");
        return false;
    }
    {
        const tavrene::UniqueFindHandle searchOwner(search);
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L".." ||
                CompareStringOrdinal(name.c_str(), -1, kWideUninstallerName, -1, TRUE) == CSTR_EQUAL) {
                continue;
            }
            std::string utf8Name;
            Utf16ToUtf8(name, utf8Name, true);
            run.log.Step(step, "kept: it holds " + utf8Name + " besides " + kUninstallerName);
            return false;
        } while (FindNextFileW(search, &found));
    }
    // Refused while another program has the folder open without delete sharing (a command
    // prompt working in it).
    const HANDLE opened = CreateFileW(wideFolder.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        run.log.Failure(step, error, folder, "kept: cannot be removed",
                        error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ? HoldersText(folder) : "");
        return false;
    }
    CloseHandle(opened);
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::BaseFolderCanGo")
}

unsigned long ClientInstaller::MoveUninstallerAside(RemovalRun& run, HeldFile& uninstaller, const std::string& step) {
    TAV_LOGGED_BODY_BEGIN
    // Into the copy's own folder, which the waiting first run's end makes removable; from
    // another volume it stays where it is until the caller has ended.
    const std::string copyFolder = CopyFolderOfThisProgram();
    if (copyFolder.empty()) {
        run.log.Step(step, "stays until the waiting caller has ended (no copy folder)");
        return kUninstallerStays;
    }
    const unsigned long error = uninstaller.MoveInto(copyFolder, &run.heldEntryRetries);
    if (error == 0) {
        run.log.Step(step, "moved to " + copyFolder);
        return 0;
    }
    if (error == ERROR_NOT_SAME_DEVICE) {
        run.log.Step(step, "stays until the waiting caller has ended (not to " + copyFolder + ": " +
                               Win32ErrorText(error) + ")");
        return kUninstallerStays;
    }
    run.log.Failure(step, error, copyFolder, "not moved");
    return error;
    TAV_LOGGED_BODY_END("ClientInstaller::MoveUninstallerAside")
}

void ClientInstaller::WriteEntriesBack(RemovalRun& run, const std::vector<SavedEntry>& saved) {
    TAV_LOGGED_BODY_BEGIN
    bool wroteAny = false;
    const std::string failures = WriteUninstallEntriesBack(saved, wroteAny);
    if (!failures.empty()) {
        run.log.Step("uninstall entries", "not all written again, " + failures);
    } else if (wroteAny) {
        run.log.Step("uninstall entries", "written again");
    }
    TAV_LOGGED_BODY_END("ClientInstaller::WriteEntriesBack")
}

int32_t ClientInstaller::FinishForCaller(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    const std::string baseFolder = run.folders.front();
    const std::string baseFolderStep = "install folder " + baseFolder;
    const std::string uninstallerStep = "uninstaller " + baseFolder + kUninstallerFileName;
    // Held from before the entries go, so that what is moved later is the file checked here;
    // while it cannot be held, the entries stay to start it again.
    std::unique_ptr<HeldFile> uninstaller;
    if (run.baseFolderKept) {
        try {
            uninstaller = std::make_unique<HeldFile>(baseFolder, kUninstallerName);
        } catch (const RemoveTreeError& error) {
            if (error.Win32Error() != ERROR_FILE_NOT_FOUND) {
                run.log.Failure(uninstallerStep, error.Win32Error(), error.Path(),
                                std::string(error.what()).substr(0, std::string(error.what()).find(": ")));
                return FailRemoval(run);
            }
        }
    }
    // The older folder's other names of it, held the same way.
    std::vector<KeptFile> others;
    if (!HoldKeptNames(run, others)) return FailRemoval(run);
    // The folder must be able to go once the uninstaller is out of it, before the entries go.
    if (uninstaller && !BaseFolderCanGo(run)) return FailRemoval(run);
    // What the entries hold, to write them again should the uninstaller have to stay.
    std::vector<SavedEntry> savedEntries;
    if (!ReadUninstallEntries(savedEntries)) {
        run.log.Step("uninstall entries", "kept: they cannot be read");
        return FailRemoval(run);
    }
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
        RemoveVendorFolder(run);
        if (!baseFolderGone) return FailRemoval(run);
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
            const unsigned long error = uninstaller->MoveInto(baseFolder, &run.heldEntryRetries);
            if (error == 0) {
                run.log.Step(uninstallerStep, "moved back");
            } else {
                run.log.Failure(uninstallerStep, error, baseFolder, "not moved back");
            }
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

bool ClientInstaller::HoldKeptNames(RemovalRun& run, std::vector<KeptFile>& others) {
    TAV_LOGGED_BODY_BEGIN
    for (size_t i = 0; i < run.keptNames.size(); ++i) {
        for (const std::string& name : run.keptNames[i]) {
            const std::string step = "uninstaller's other name " + run.folders[i] + "\\" + name;
            try {
                others.push_back(KeptFile{i, name, std::make_unique<HeldFile>(run.folders[i], name)});
            } catch (const RemoveTreeError& error) {
                run.log.Failure(step, error.Win32Error(), error.Path(),
                                std::string(error.what()).substr(0, std::string(error.what()).find(": ")));
                return false;
            }
        }
    }
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::HoldKeptNames")
}

void ClientInstaller::MoveKeptNamesAside(RemovalRun& run, std::vector<KeptFile>& others,
                                         std::vector<size_t>& pending) {
    TAV_LOGGED_BODY_BEGIN
    const std::string copyFolder = CopyFolderOfThisProgram();
    std::vector<KeptFile> staying;
    std::vector<size_t> emptied;
    for (KeptFile& other : others) {
        const std::string& folder = run.folders[other.folder];
        const std::string step = "uninstaller's other name " + folder + "\\" + other.name;
        const std::string folderName = folder.substr(folder.find_last_of('\\') + 1);
        const unsigned long error =
            copyFolder.empty() ? static_cast<unsigned long>(ERROR_PATH_NOT_FOUND)
                               : other.file->MoveInto(copyFolder, &run.heldEntryRetries, folderName + "-" + other.name);
        if (error == 0) {
            run.log.Step(step, "moved to " + copyFolder);
            if (std::find(emptied.begin(), emptied.end(), other.folder) == emptied.end()) {
                emptied.push_back(other.folder);
            }
            continue;
        }
        run.log.Step(step, "stays until the waiting caller has ended (" + Win32ErrorText(error) + ")");
        staying.push_back(std::move(other));
    }
    others = std::move(staying);
    for (const size_t index : emptied) {
        const bool stillHolds = std::any_of(others.begin(), others.end(),
                                            [index](const KeptFile& other) { return other.folder == index; });
        if (!stillHolds && !RemoveEmptiedInstallFolder(run, index)) pending.push_back(index);
    }
    TAV_LOGGED_BODY_END("ClientInstaller::MoveKeptNamesAside")
}
