// What a waited uninstall leaves until the end: the per-user run-once cleanup that finishes it at
// the next logon should every process of the uninstall be ended first, the removal of the
// installed uninstaller once the waiting caller has ended, and the cleanup run itself
// ("-leftover").

#include "clientinstallerwindows.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "exceptions/src/exceptions.h"
#include "folders/folderlink.h"
#include "folders/heldfile.h"
#include "folders/ntfile.h"
#include "folders/removetree.h"
#include "installerinternals.h"
#include "text/textconversion.h"
#include "uninstalllog.h"
#include "waitmode.h"
#include "win/uniquehandles.h"

namespace {

// Leaves a run-once command behind as a safety net, deletes what the uninstall had to keep until
// its caller ended, and takes the command away once everything is gone. The methods share a
// RemovalRun, which carries the log, the folder list and the folder links from one step to the
// next. In a cleanup run, OnlyLeftoversAreThere fills and checks that list before
// RemoveLeftoverFolders deletes anything. The command has to outlive all the removals: any step
// that fails before them leaves it in place or writes it again.
constexpr wchar_t kRunOnceKeyPath[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr wchar_t kRunOnceValueName[] = L"Tavrene VantorelClient uninstall";
constexpr char kRunOnceStep[] = "run-once cleanup";
// Pauses while the ended caller's image is still mapped, and the tries.
constexpr DWORD kUnmappedRetryPauseMs = 50;
// Counted anew for each file. There is no pause after the last try, so a file that stays locked
// costs 39 pauses of 50 ms, about 1.95 seconds, before it is given up.
constexpr int kUnmappedTries = 40;

// The run-once key, opened to set and delete values; empty with the error in error.
tavrene::UniqueHkey OpenRunOnceKey(LONG& error) {
    HKEY opened = nullptr;
    // Creating opens the key when it already exists, so a profile without a RunOnce key is no
    // error.
    error = RegCreateKeyExW(HKEY_CURRENT_USER, kRunOnceKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &opened, nullptr);
    return tavrene::UniqueHkey(error == ERROR_SUCCESS ? opened : nullptr);
}

// The whole file as bytes; false when it cannot be read.
bool ReadWholeFile(const std::wstring& path, std::string& bytes) {
    // Sharing reads lets a program that is running be read. Write sharing is left out, so the open
    // fails while another handle has the file open for writing.
    const HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    const tavrene::UniqueHandle file(opened);
    bytes.clear();
    char buffer[64 * 1024];
    DWORD read = 0;
    while (ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr)) {
        // A successful read of zero bytes is the end of the file and the only way to true. A read
        // that fails part way ends the loop and gives false, with the bytes read so far still in
        // the buffer, so callers must test the result first.
        if (read == 0) return true;
        bytes.append(buffer, read);
    }
    return false;
}

// True when the folder (UTF-8) holds nothing but files of exactly these bytes, or nothing at
// all; otherwise why not, in kept.
bool FolderHoldsOnly(const std::string& utf8Folder, const std::string& bytes, std::string& kept) {
    std::wstring folder;
    if (!Utf8ToUtf16(utf8Folder, folder, false)) {
        kept = "not UTF-8";
        return false;
    }
    folder = tavrene::ntfile::LongPathForm(folder);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    // An empty folder still lists "." and "..", so a search that cannot start means the folder
    // could not be looked at, and it is refused.
    if (search == INVALID_HANDLE_VALUE) {
        kept = "cannot be listed, " + Win32ErrorText(GetLastError());
        return false;
    }
    const tavrene::UniqueFindHandle searchOwner(search);
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::string file;
        std::string utf8Name;
        Utf16ToUtf8(name, utf8Name, true);
        // The attributes are tested first, so a subfolder or a link is refused without being
        // opened, even an empty one. A file that cannot be read counts as foreign too.
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
            !ReadWholeFile(folder + L"\\" + name, file) || file != bytes) {
            kept = "it holds " + utf8Name + ", which is not this uninstaller";
            return false;
        }
    } while (FindNextFileW(search, &found));
    return true;
}

}  // namespace

// Tries the two things WriteLeftoverCleanup needs, the key and this program's path, without
// writing a value. It belongs before the first removal, since its failure is logged as "nothing
// removed".
bool ClientInstaller::LeftoverCleanupCanBeWritten(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return true;
    LONG error = ERROR_SUCCESS;
    if (OpenRunOnceKey(error) && !ThisProgramPath().empty()) return true;
    // When the key opened but the program path is empty, error still says success.
    // ERROR_INVALID_NAME takes its place so that the log shows a failure code.
    run.log.Failure(kRunOnceStep, static_cast<unsigned long>(error == ERROR_SUCCESS ? ERROR_INVALID_NAME : error),
                    "", "cannot be written", "nothing removed");
    return false;
    TAV_LOGGED_BODY_END("ClientInstaller::LeftoverCleanupCanBeWritten")
}

bool ClientInstaller::WriteLeftoverCleanup(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return true;
    LONG error = ERROR_SUCCESS;
    const tavrene::UniqueHkey key = OpenRunOnceKey(error);
    const std::wstring program = ThisProgramPath();
    if (key && !program.empty()) {
        std::wstring leftoverSwitch;
        Utf8ToUtf16(kLeftoverSwitch, leftoverSwitch, true);
        const std::wstring command = L"\"" + program + L"\" " + leftoverSwitch;
        // The value name is fixed, so writing again replaces the command instead of adding a
        // second one. The size is in bytes and includes the closing zero: 30 characters give (30 +
        // 1) * 2 = 62.
        error = RegSetValueExW(key.get(), kRunOnceValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                               static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
        if (error == ERROR_SUCCESS) {
            run.log.Step(kRunOnceStep, "written");
            return true;
        }
    }
    run.log.Failure(kRunOnceStep, static_cast<unsigned long>(error == ERROR_SUCCESS ? ERROR_INVALID_NAME : error), "",
                    "not written");
    return false;
    TAV_LOGGED_BODY_END("ClientInstaller::WriteLeftoverCleanup")
}

void ClientInstaller::DeleteLeftoverCleanup(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return;
    LONG error = ERROR_SUCCESS;
    const tavrene::UniqueHkey key = OpenRunOnceKey(error);
    if (key) error = RegDeleteValueW(key.get(), kRunOnceValueName);
    // A value that is not there is passed over without a log line. That is the normal case in a
    // cleanup run, whose command the system has already deleted.
    if (error == ERROR_SUCCESS) {
        run.log.Step(kRunOnceStep, "removed");
    } else if (error != ERROR_FILE_NOT_FOUND) {
        run.log.Failure(kRunOnceStep, static_cast<unsigned long>(error), "", "not removed");
    }
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteLeftoverCleanup")
}

// Takes ownership of the held files. The order is fixed: wait for the caller, delete the files,
// then their folders and links, then the vendor folder, and the run-once command last. Each early
// return therefore leaves a command written earlier in place for the next logon.
void ClientInstaller::RemoveUninstallerOnceCallerEnded(RemovalRun& run, std::unique_ptr<HeldFile> uninstaller,
                                                       std::vector<KeptFile> others) {
    TAV_LOGGED_BODY_BEGIN
    if (uninstaller) others.push_back(KeptFile{0, kUninstallerName, std::move(uninstaller)});
    const std::string step = others.size() == 1 && others.front().folder == 0
                                 ? "uninstaller " + run.folders.front() + kUninstallerFileName
                                 : "uninstaller and its other names";
    // A run without a caller object takes the same way out as one whose caller outlasts the wait:
    // nothing is deleted here.
    if (run.caller == nullptr || !run.caller->WaitForEnd(kCallerEndWaitMs)) {
        run.log.Step(step, "kept: the waiting caller still runs; the run-once cleanup removes it");
        return;
    }
    for (KeptFile& kept : others) {
        kept.file->LetGoOfFolder();
        // The caller's image may stay mapped for a moment after its process has ended.
        for (int attempt = 1;; ++attempt) {
            try {
                kept.file->MarkForDeletion();
                break;
            } catch (const RemoveTreeError& error) {
                // Only the two errors that a still mapped image can cause are tried again. Any
                // other error, or the last try, ends the whole method, so files later in the list
                // stay as well.
                if (attempt == kUnmappedTries ||
                    (error.Win32Error() != ERROR_ACCESS_DENIED && error.Win32Error() != ERROR_SHARING_VIOLATION)) {
                    run.log.Failure(step, error.Win32Error(), error.Path(), "kept: the run-once cleanup removes it");
                    return;
                }
            }
            Sleep(kUnmappedRetryPauseMs);
        }
        kept.file.reset();  // deleted as its handle closes
    }
    run.log.Step(step, "deleted once the waiting caller had ended");
    // Several files can share a folder, so each index is taken once, in order of first appearance:
    // 1, 0, 1 gives 1, 0. The files' handles are closed by now, which the folders need in order to
    // be empty.
    std::vector<size_t> folders;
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

// Gives two answers: the return value says whether the look succeeded, and only says whether
// everything found may go. Callers must not read a false only as a failure.
bool ClientInstaller::OnlyLeftoversAreThere(RemovalRun& run, bool& only) {
    TAV_LOGGED_BODY_BEGIN
    only = false;
    // An entry there means the client is installed (again, or written back after a failure):
    // what its folders hold is its own.
    std::vector<SavedEntry> entries;
    // Entries that cannot be read are treated like an installed client, so the folders are left
    // alone.
    if (!ReadUninstallEntries(entries) || !entries.empty()) return true;
    // There is no uninstall entry at this point, so the links are followed without comparing
    // against one. Following them puts the link targets into run.folders, and the checks below and
    // the later removal work on those.
    if (!NameInstallFolders(run) || !FollowLinkedFolders(run, false)) return false;
    std::string own;
    if (!ReadWholeFile(ThisProgramPath(), own)) return false;
    for (const std::string& folder : run.folders) {
        bool exists = false;
        if (CheckIfPreviousInstallExists(folder, exists) != kInstallerSuccess) return false;
        std::string kept;
        if (exists && !FolderHoldsOnly(folder, own, kept)) {
            run.log.Step("install folder " + folder, "kept: " + kept);
            return true;
        }
    }
    only = true;
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::OnlyLeftoversAreThere")
}

// Call it only after OnlyLeftoversAreThere has set only to true, because RemoveTree is used here
// without another look at the contents.
bool ClientInstaller::RemoveLeftoverFolders(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    for (size_t i = 0; i < run.folders.size(); ++i) {
        const std::string& folder = run.folders[i];
        const std::string step = "install folder " + folder;
        bool exists = false;
        if (CheckIfPreviousInstallExists(folder, exists) != kInstallerSuccess) {
            run.log.Failure(step, 0, "", m_errorString);
            return false;
        }
        if (exists) {
            try {
                RemoveTree(folder, 0, "", &run.heldEntryRetries);
                run.log.Step(step, "removed");
            } catch (const RemoveTreeError& error) {
                LogFolderFailure(run, step, error, false);
                return false;
            }
        }
        // Also reached when the folder is already gone, which finishes a run that was cut before
        // its link was removed. A failed folder removal returns earlier and keeps the link, so the
        // next run can still find the target through it.
        if (!RemoveFolderLinkOf(run, i)) return false;
    }
    RemoveVendorFolder(run);
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveLeftoverFolders")
}

int32_t ClientInstaller::RemoveLeftovers() {
    TAV_LOGGED_BODY_BEGIN
    UninstallLog log("leftover");
    RemovalRun run{log, nullptr, {}, RetryBudget(2000), false, {}, {}, {}};
    const UninstallLock lock;
    if (lock.Busy()) {
        log.Step("lock", "another uninstall of the client is running; nothing was touched");
        return kInstallerFailure;
    }
    // The system deletes a run-once command as it starts it: a run that fails writes it again,
    // so that the next logon tries once more.
    bool only = false;
    if (!OnlyLeftoversAreThere(run, only)) {
        WriteLeftoverCleanup(run);
        log.Step("result", "failure: the install folders cannot be looked at");
        return kInstallerFailure;
    }
    // Ends as a success and does not write the command again, so the same refusal is not repeated
    // at each logon.
    if (!only) {
        log.Step("result", "nothing removed: the client is installed, or its folders hold more than this uninstaller");
        return kInstallerSuccess;
    }
    const bool removed = RemoveLeftoverFolders(run);
    if (removed) {
        DeleteLeftoverCleanup(run);
    } else {
        WriteLeftoverCleanup(run);
    }
    log.Step("result", removed ? "success" : "failure");
    return removed ? kInstallerSuccess : kInstallerFailure;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveLeftovers")
}
