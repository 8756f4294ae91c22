// The steps of the end of a removal that a first run waits for: the installed uninstaller and its
// other names held, the base folder checked before the entries go, the entries saved and written
// again, the uninstaller and its other names moved into the copy's folder (or back), and the
// files held to the end deleted once the caller has ended.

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

namespace {

// Pauses while the ended caller's image is still mapped, and the tries.
constexpr DWORD kUnmappedRetryPauseMs = 50;
// The last try gives up without pausing, so one file gets at most 39 pauses of 50 ms, just under
// two seconds in all.
constexpr int kUnmappedTries = 40;

}  // namespace

// True does not mean that a file is held: uninstaller stays as it was passed in when the base
// folder was not kept or the file is not there, so test the pointer before using it.
bool ClientInstaller::HoldUninstaller(RemovalRun& run, std::unique_ptr<HeldFile>& uninstaller) {
    TAV_LOGGED_BODY_BEGIN
    if (!run.baseFolderKept) return true;
    const std::string& baseFolder = run.folders.front();
    try {
        uninstaller = std::make_unique<HeldFile>(baseFolder, kUninstallerName);
    } catch (const RemoveTreeError& error) {
        // Only a missing file counts as nothing to hold; any other error, a missing folder's
        // ERROR_PATH_NOT_FOUND included, stops the step.
        if (error.Win32Error() != ERROR_FILE_NOT_FOUND) {
            // The log gets the exception's text up to its first ": ", or the whole text where
            // there is none, as substr then runs to the end.
            run.log.Failure("uninstaller " + baseFolder + kUninstallerFileName, error.Win32Error(), error.Path(),
                            std::string(error.what()).substr(0, std::string(error.what()).find(": ")));
            return false;
        }
    }
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::HoldUninstaller")
}

// run.keptNames and run.folders are read with the same index, so their order must match. After a
// failure the files held so far stay in others, still held until the list's owner drops them.
bool ClientInstaller::HoldKeptNames(RemovalRun& run, std::vector<KeptFile>& others) {
    TAV_LOGGED_BODY_BEGIN
    for (size_t i = 0; i < run.keptNames.size(); ++i) {
        for (const std::string& name : run.keptNames[i]) {
            const std::string step = "uninstaller's other name " + run.folders[i] + "\\" + name;
            try {
                // The folder's index is stored with the file, so that later steps can find out
                // which folder they have emptied.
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

// A look only: it changes nothing and keeps no handle open, so the answer holds for the moment it
// is given and a later removal can still fail.
bool ClientInstaller::BaseFolderCanGo(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    const std::string& folder = run.folders.front();
    const std::string step = "install folder " + folder;
    std::wstring wideFolder;
    try {
        // Thrown here so that a name that cannot be converted ends in the same handler, and the
        // same log line, as one that LongPathForm refuses.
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
        // The block closes the search handle before the folder is opened for deletion below, and
        // also on the early return.
        const tavrene::UniqueFindHandle searchOwner(search);
        do {
            const std::wstring name = found.cFileName;
            // The name is compared without regard to case, as Windows file names are:
            // UNINSTALL.EXE passes as well.
            if (name == L"." || name == L".." ||
                CompareStringOrdinal(name.c_str(), -1, kWideUninstallerName, -1, TRUE) == CSTR_EQUAL) {
                continue;
            }
            std::string utf8Name;
            Utf16ToUtf8(name, utf8Name, true);
            run.log.Step(step, "kept: it holds " + utf8Name + " besides " + kUninstallerName);
            // The first other entry, a subfolder included, settles the answer, so the log names
            // one entry even where the folder holds several.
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
        // Other programs are looked up only for the two errors that an open handle of theirs can
        // cause.
        run.log.Failure(step, error, folder, "kept: cannot be removed",
                        error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ? HoldersText(folder) : "");
        return false;
    }
    // Opening with DELETE access only tests whether removal would be allowed; nothing was marked
    // for deletion, so the folder is still there after the close.
    CloseHandle(opened);
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::BaseFolderCanGo")
}

// Has to run before the entries are removed, because WriteEntriesBack can restore only what saved
// holds.
bool ClientInstaller::SaveUninstallEntries(RemovalRun& run, std::vector<SavedEntry>& saved) {
    TAV_LOGGED_BODY_BEGIN
    if (ReadUninstallEntries(saved)) return true;
    run.log.Step("uninstall entries", "kept: they cannot be read");
    return false;
    TAV_LOGGED_BODY_END("ClientInstaller::SaveUninstallEntries")
}

// There are three kinds of result: 0 when moved, kUninstallerStays when the file has to wait in
// place, and a Win32 error, the only one logged as a failure.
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
    // A move within a volume is a rename, which works while the program runs; with the install on
    // D: and the copy on C: that is impossible, so the file stays.
    if (error == ERROR_NOT_SAME_DEVICE) {
        run.log.Step(step, "stays until the waiting caller has ended (not to " + copyFolder + ": " +
                               Win32ErrorText(error) + ")");
        return kUninstallerStays;
    }
    run.log.Failure(step, error, copyFolder, "not moved");
    return error;
    TAV_LOGGED_BODY_END("ClientInstaller::MoveUninstallerAside")
}

// Nothing is returned, so a failed move back shows only in the log. It draws on the same retry
// budget as the move aside.
void ClientInstaller::MoveUninstallerBack(RemovalRun& run, HeldFile& uninstaller, const std::string& step) {
    TAV_LOGGED_BODY_BEGIN
    const std::string& baseFolder = run.folders.front();
    const unsigned long error = uninstaller.MoveInto(baseFolder, &run.heldEntryRetries);
    if (error == 0) {
        run.log.Step(step, "moved back");
    } else {
        run.log.Failure(step, error, baseFolder, "not moved back");
    }
    TAV_LOGGED_BODY_END("ClientInstaller::MoveUninstallerBack")
}

void ClientInstaller::WriteEntriesBack(RemovalRun& run, const std::vector<SavedEntry>& saved) {
    TAV_LOGGED_BODY_BEGIN
    bool wroteAny = false;
    const std::string failures = WriteUninstallEntriesBack(saved, wroteAny);
    // Failures come first: when one entry was written and another refused, only the refusal is
    // logged. When no entry was gone, nothing is logged.
    if (!failures.empty()) {
        run.log.Step("uninstall entries", "not all written again, " + failures);
    } else if (wroteAny) {
        run.log.Step("uninstall entries", "written again");
    }
    TAV_LOGGED_BODY_END("ClientInstaller::WriteEntriesBack")
}

// A folder that still holds a staying file is not added to pending; its index remains known
// through that file's element in others.
void ClientInstaller::MoveKeptNamesAside(RemovalRun& run, std::vector<KeptFile>& others,
                                         std::vector<size_t>& pending) {
    TAV_LOGGED_BODY_BEGIN
    const std::string copyFolder = CopyFolderOfThisProgram();
    std::vector<KeptFile> staying;
    std::vector<size_t> emptied;
    for (KeptFile& other : others) {
        const std::string& folder = run.folders[other.folder];
        const std::string step = "uninstaller's other name " + folder + "\\" + other.name;
        // The folder's name goes in front so that equal names from different folders do not meet
        // in the copy's folder: a.exe from C:\Apps\Old becomes Old-a.exe.
        const std::string folderName = folder.substr(folder.find_last_of('\\') + 1);
        // Without a copy folder no move is tried, and the substitute error sends the file down the
        // same path as a refused move.
        const unsigned long error =
            copyFolder.empty() ? static_cast<unsigned long>(ERROR_PATH_NOT_FOUND)
                               : other.file->MoveInto(copyFolder, &run.heldEntryRetries, folderName + "-" + other.name);
        if (error == 0) {
            run.log.Step(step, "moved to " + copyFolder);
            // A folder is listed once however many of its files moved, so its removal is tried
            // once.
            if (std::find(emptied.begin(), emptied.end(), other.folder) == emptied.end()) {
                emptied.push_back(other.folder);
            }
            continue;
        }
        run.log.Step(step, "stays until the waiting caller has ended (" + Win32ErrorText(error) + ")");
        staying.push_back(std::move(other));
    }
    // Replacing the list also destroys the HeldFile objects of the moved files, before their
    // folders are removed below.
    others = std::move(staying);
    for (const size_t index : emptied) {
        // A folder that had two names, one moved and one staying, is in emptied but not empty yet,
        // so it is left alone here.
        const bool stillHolds = std::any_of(others.begin(), others.end(),
                                            [index](const KeptFile& other) { return other.folder == index; });
        if (!stillHolds && !RemoveEmptiedInstallFolder(run, index)) pending.push_back(index);
    }
    TAV_LOGGED_BODY_END("ClientInstaller::MoveKeptNamesAside")
}

// With nothing held this only waits for the caller. Files go one by one, so after a failure the
// earlier ones are already deleted and the rest are still held.
bool ClientInstaller::DeleteHeldOnceCallerEnded(RemovalRun& run, std::vector<KeptFile>& held) {
    TAV_LOGGED_BODY_BEGIN
    const std::string step = held.empty() ? "install folders"
                             : held.size() == 1 && held.front().folder == 0
                                 ? "uninstaller " + run.folders.front() + kUninstallerFileName
                                 : "uninstaller and its other names";
    // A run without a caller is answered like one whose caller has not ended: nothing is deleted.
    if (run.caller == nullptr || !run.caller->WaitForEnd(kCallerEndWaitMs)) {
        run.log.Step(step, held.empty() ? "kept: the waiting caller still runs; the run-once cleanup removes them"
                                        : "kept: the waiting caller still runs; the run-once cleanup removes it");
        return false;
    }
    for (KeptFile& kept : held) {
        kept.file->LetGoOfFolder();
        // The caller's image may stay mapped for a moment after its process has ended.
        for (int attempt = 1;; ++attempt) {
            try {
                kept.file->MarkForDeletion();
                break;
            } catch (const RemoveTreeError& error) {
                // Only the two errors that a still mapped or open image gives are worth another
                // try; others end the step at once.
                if (attempt == kUnmappedTries ||
                    (error.Win32Error() != ERROR_ACCESS_DENIED && error.Win32Error() != ERROR_SHARING_VIOLATION)) {
                    run.log.Failure(step, error.Win32Error(), error.Path(), "kept: the run-once cleanup removes it");
                    return false;
                }
            }
            Sleep(kUnmappedRetryPauseMs);
        }
        // The element stays in held with a null file, so its folder index can still be read but
        // its file can no longer be used.
        kept.file.reset();  // deleted as its handle closes
    }
    if (!held.empty()) run.log.Step(step, "deleted once the waiting caller had ended");
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteHeldOnceCallerEnded")
}
