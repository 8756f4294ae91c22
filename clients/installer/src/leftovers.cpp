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

constexpr wchar_t kRunOnceKeyPath[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// The "!" keeps the value until its command has run: a log-off during the run leaves it for the
// next logon.
constexpr wchar_t kRunOnceValueName[] = L"!Tavrene VantorelClient uninstall";
// The name earlier versions wrote, deleted with it.
constexpr wchar_t kEarlierRunOnceValueName[] = L"Tavrene VantorelClient uninstall";
constexpr wchar_t kCleanupProgramName[] = L"tav_cli_uninstall.exe";
// The cleanup's record of its failed runs, in its folder: one byte a run.
constexpr wchar_t kCleanupTriesName[] = L"tries";
// Logons at which a failed cleanup runs again before it gives up.
constexpr DWORD kCleanupTries = 10;
// The longest command line the system runs from the key.
constexpr size_t kRunOnceCommandLimit = 260;
constexpr char kRunOnceStep[] = "run-once cleanup";
// Pauses while the ended caller's image is still mapped, and the tries.
constexpr DWORD kUnmappedRetryPauseMs = 50;
constexpr int kUnmappedTries = 40;

// The run-once key, opened to set and delete values; empty with the error in error.
tavrene::UniqueHkey OpenRunOnceKey(LONG& error) {
    HKEY opened = nullptr;
    error = RegCreateKeyExW(HKEY_CURRENT_USER, kRunOnceKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &opened, nullptr);
    return tavrene::UniqueHkey(error == ERROR_SUCCESS ? opened : nullptr);
}

// The command that runs the cleanup program in folder (UTF-16).
std::wstring CleanupCommand(const std::wstring& folder) {
    std::wstring leftoverSwitch;
    Utf8ToUtf16(kLeftoverSwitch, leftoverSwitch, true);
    return L"\"" + folder + L"\\" + kCleanupProgramName + L"\" " + leftoverSwitch;
}

// Removes a cleanup folder with what it holds, never through a link; false when it stays.
bool RemoveCleanupFolder(const std::wstring& folder) {
    std::string utf8Folder;
    if (folder.empty() || !Utf16ToUtf8(folder, utf8Folder, false)) return false;
    try {
        RemoveTree(utf8Folder, 1);
        return true;
    } catch (...) {
        return false;
    }
}

// Removes every cleanup folder but keep (and the one this program runs from): those of commands
// written over, or made by a run cut off before it wrote its command.
void RemoveCleanupFoldersBut(const std::wstring& keep, const std::wstring& running) {
    for (const std::wstring& folder : CleanupFolders()) {
        if (CompareStringOrdinal(folder.c_str(), -1, keep.c_str(), -1, TRUE) == CSTR_EQUAL ||
            CompareStringOrdinal(folder.c_str(), -1, running.c_str(), -1, TRUE) == CSTR_EQUAL) {
            continue;
        }
        RemoveCleanupFolder(folder);
    }
}

// The folder of this program when it is a cleanup folder; empty otherwise.
std::wstring CleanupFolderOfThisProgram() {
    const std::wstring program = ThisProgramPath();
    const size_t separator = program.find_last_of(L'\\');
    if (separator == std::wstring::npos) return std::wstring();
    const std::wstring folder = program.substr(0, separator);
    return IsCleanupFolder(folder) ? folder : std::wstring();
}

// Adds a failed run to the cleanup folder's record; the number of failed runs so far, this one
// included (0 when the record cannot be written).
DWORD CountFailedCleanupRun(const std::wstring& folder) {
    const HANDLE opened = CreateFileW((folder + L"\\" + kCleanupTriesName).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return 0;
    const tavrene::UniqueHandle file(opened);
    const char mark = 'x';
    DWORD written = 0;
    if (!WriteFile(file.get(), &mark, 1, &written, nullptr) || written != 1) return 0;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file.get(), &size)) return 0;
    return static_cast<DWORD>(size.QuadPart);
}

// The whole file as bytes; false when it cannot be read.
bool ReadWholeFile(const std::wstring& path, std::string& bytes) {
    const HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    const tavrene::UniqueHandle file(opened);
    bytes.clear();
    char buffer[64 * 1024];
    DWORD read = 0;
    while (ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr)) {
        if (read == 0) return true;
        bytes.append(buffer, read);
    }
    return false;
}

// True when the folder (UTF-8) holds nothing but files of exactly these bytes, or nothing at
// all; otherwise why not, in kept, and listed false when it could not be looked into.
bool FolderHoldsOnly(const std::string& utf8Folder, const std::string& bytes, std::string& kept, bool& listed) {
    listed = true;
    std::wstring folder;
    if (!Utf8ToUtf16(utf8Folder, folder, false)) {
        kept = "not UTF-8";
        listed = false;
        return false;
    }
    folder = tavrene::ntfile::LongPathForm(folder);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        kept = "cannot be listed, " + Win32ErrorText(GetLastError());
        listed = false;
        return false;
    }
    const tavrene::UniqueFindHandle searchOwner(search);
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::string file;
        std::string utf8Name;
        Utf16ToUtf8(name, utf8Name, true);
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
            !ReadWholeFile(folder + L"\\" + name, file) || file != bytes) {
            kept = "it holds " + utf8Name + ", which is not this uninstaller";
            return false;
        }
    } while (FindNextFileW(search, &found));
    return true;
}

}  // namespace

bool ClientInstaller::LeftoverCleanupCanBeWritten(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return true;
    LONG error = ERROR_SUCCESS;
    const size_t folderLength = CleanupFolderPathLength();
    if (OpenRunOnceKey(error) && !ThisProgramPath().empty() && folderLength != 0) {
        // The system runs no command line longer than its limit.
        if (CleanupCommand(std::wstring(folderLength, L'x')).size() <= kRunOnceCommandLimit) return true;
        error = ERROR_FILENAME_EXCED_RANGE;
    }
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
        // The program the command runs lives where no cleaner of temporary files removes it,
        // a copy of this one.
        const std::wstring folder = CreateCleanupFolder();
        error = ERROR_PATH_NOT_FOUND;
        if (!folder.empty()) {
            const std::wstring command = CleanupCommand(folder);
            if (command.size() > kRunOnceCommandLimit) {
                error = ERROR_FILENAME_EXCED_RANGE;
            } else if (!CopyFileW(program.c_str(), (folder + L"\\" + kCleanupProgramName).c_str(), TRUE)) {
                error = static_cast<LONG>(GetLastError());
            } else {
                error = RegSetValueExW(key.get(), kRunOnceValueName, 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(command.c_str()),
                                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
            }
            if (error == ERROR_SUCCESS) {
                RegDeleteValueW(key.get(), kEarlierRunOnceValueName);
                // A command written before names a program nothing runs any more.
                RemoveCleanupFoldersBut(folder, CleanupFolderOfThisProgram());
                run.log.Step(kRunOnceStep, "written");
                return true;
            }
            RemoveCleanupFolder(folder);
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
    if (!key) {
        run.log.Failure(kRunOnceStep, static_cast<unsigned long>(error), "", "not removed");
        return;
    }
    error = RegDeleteValueW(key.get(), kRunOnceValueName);
    const LONG earlierError = RegDeleteValueW(key.get(), kEarlierRunOnceValueName);
    if (error == ERROR_FILE_NOT_FOUND) error = earlierError;
    // Its program goes with it (and any a run cut off left), but for the one running.
    RemoveCleanupFoldersBut(std::wstring(), CleanupFolderOfThisProgram());
    if (error == ERROR_SUCCESS) {
        run.log.Step(kRunOnceStep, "removed");
    } else if (error != ERROR_FILE_NOT_FOUND) {
        run.log.Failure(kRunOnceStep, static_cast<unsigned long>(error), "", "not removed");
    }
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteLeftoverCleanup")
}

void ClientInstaller::RemoveUninstallerOnceCallerEnded(RemovalRun& run, std::unique_ptr<HeldFile> uninstaller,
                                                       std::vector<KeptFile> others, std::vector<size_t> folders) {
    TAV_LOGGED_BODY_BEGIN
    if (uninstaller) others.push_back(KeptFile{0, kUninstallerName, std::move(uninstaller)});
    const std::string step = others.empty() ? "install folders"
                             : others.size() == 1 && others.front().folder == 0
                                 ? "uninstaller " + run.folders.front() + kUninstallerFileName
                                 : "uninstaller and its other names";
    if (run.caller == nullptr || !run.caller->WaitForEnd(kCallerEndWaitMs)) {
        run.log.Step(step, others.empty() ? "kept: the waiting caller still runs; the run-once cleanup removes them"
                                          : "kept: the waiting caller still runs; the run-once cleanup removes it");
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
    if (!others.empty()) run.log.Step(step, "deleted once the waiting caller had ended");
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
    // An entry there means the client is installed (again, or written back after a failure):
    // what its folders hold is its own.
    std::vector<SavedEntry> entries;
    if (!ReadUninstallEntries(entries)) {
        run.log.Step("uninstall entries", "cannot be read");
        return false;
    }
    if (!entries.empty()) return true;
    if (!NameInstallFolders(run) || !FollowLinkedFolders(run, false)) return false;
    std::string own;
    if (!ReadWholeFile(ThisProgramPath(), own)) return false;
    for (size_t i = 0; i < run.folders.size(); ++i) {
        const std::string& folder = run.folders[i];
        // Only the link in its place is left.
        if (run.linksLeadNowhere[i]) continue;
        bool exists = false;
        if (CheckIfPreviousInstallExists(folder, exists) != kInstallerSuccess) return false;
        if (!exists) continue;
        std::string kept;
        bool listed = true;
        if (!FolderHoldsOnly(folder, own, kept, listed)) {
            run.log.Step("install folder " + folder, "kept: " + kept);
            // A folder that cannot be looked into may hold anything: that is no answer.
            return listed;
        }
    }
    only = true;
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::OnlyLeftoversAreThere")
}

bool ClientInstaller::RemoveLeftoverFolders(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    for (size_t i = 0; i < run.folders.size(); ++i) {
        const std::string& folder = run.folders[i];
        const std::string step = "install folder " + folder;
        bool exists = false;
        if (run.linksLeadNowhere[i]) {
            exists = false;
        } else if (CheckIfPreviousInstallExists(folder, exists) != kInstallerSuccess) {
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
        if (!RemoveFolderLinkOf(run, i)) return false;
    }
    RemoveVendorFolder(run);
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveLeftoverFolders")
}

int32_t ClientInstaller::StartLeftoverCopyAndWait(UninstallLog& log, const std::wstring& ownFolder) {
    TAV_LOGGED_BODY_BEGIN
    // This program cannot delete its own file, nor its folder, while it runs: a copy of it in
    // the temp folder does the work and removes them once this run has ended.
    DWORD outcome = kExitFailed;
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD tempLength = GetTempPathW(MAX_PATH + 1, temp);
    OutcomeReceiver receiver;
    const std::wstring copyFolder =
        tempLength == 0 || tempLength > MAX_PATH || !receiver.Ready() ? std::wstring() : CreatePrivateCopyFolder(temp);
    const std::wstring target = copyFolder + L"\\" + kCleanupProgramName;
    std::string utf8Target;
    Utf16ToUtf8(target, utf8Target, true);
    std::wstring leftoverSwitch;
    Utf8ToUtf16(kLeftoverSwitch, leftoverSwitch, true);
    if (copyFolder.empty()) {
        log.Failure("make a private folder for the copy", GetLastError(), "", "");
    } else if (!CopyFileW(ThisProgramPath().c_str(), target.c_str(), TRUE)) {
        const DWORD error = GetLastError();
        DeleteFileW(target.c_str());
        RemoveDirectoryW(copyFolder.c_str());
        log.Failure("copy this cleanup to " + utf8Target, error, "", "");
    } else {
        SetCurrentDirectoryW(temp);
        const tavrene::UniqueHandle copy = StartCopy(target, temp, &receiver, leftoverSwitch);
        if (!copy) {
            const DWORD error = GetLastError();
            DeleteFileW(target.c_str());
            RemoveDirectoryW(copyFolder.c_str());
            log.Failure("start " + utf8Target, error, "", "");
        } else {
            receiver.ReleaseCopysEnd();
            outcome = receiver.WaitForOutcome();
            log.Step("outcome of the copy", outcome == kExitCompleted ? "done" : "runs again at the next logon");
            return outcome == kExitCompleted ? kInstallerSuccess : kInstallerFailure;
        }
    }
    const DWORD failures = CountFailedCleanupRun(ownFolder);
    if (failures >= kCleanupTries) {
        log.Step(kRunOnceStep, "given up after " + std::to_string(failures) + " failed runs");
        return kInstallerSuccess;
    }
    log.Step(kRunOnceStep, "runs again at the next logon");
    return kInstallerFailure;
    TAV_LOGGED_BODY_END("ClientInstaller::StartLeftoverCopyAndWait")
}

int32_t ClientInstaller::RemoveLeftovers(WaitingCaller* caller) {
    TAV_LOGGED_BODY_BEGIN
    UninstallLog log("leftover");
    // Started from the run-once key, neither this run nor its copy writes to it: the system
    // deletes the command once it has run to success, and keeps it for the next logon otherwise.
    if (caller == nullptr) {
        const std::wstring ownFolder = CleanupFolderOfThisProgram();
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
    std::wstring cleanupFolder;
    if (caller != nullptr) {
        const std::wstring program = caller->ProgramPath();
        const size_t separator = program.find_last_of(L'\\');
        if (separator != std::wstring::npos && IsCleanupFolder(program.substr(0, separator))) {
            cleanupFolder = program.substr(0, separator);
        }
    }
    if (!done && !cleanupFolder.empty()) {
        const DWORD failures = CountFailedCleanupRun(cleanupFolder);
        if (failures >= kCleanupTries) {
            log.Step(kRunOnceStep, "given up after " + std::to_string(failures) + " failed runs");
            done = true;
        } else {
            log.Step(kRunOnceStep, "runs again at the next logon");
        }
    }
    if (caller != nullptr) caller->Report(done ? kExitCompleted : kExitFailed);
    if (done && !cleanupFolder.empty()) {
        std::string utf8Folder;
        Utf16ToUtf8(cleanupFolder, utf8Folder, true);
        const std::string step = "cleanup folder " + utf8Folder;
        RetryBudget retries(2000);
        if (!caller->WaitForEnd(kCallerEndWaitMs)) {
            log.Step(step, "kept: the cleanup that started this copy still runs");
        } else {
            try {
                // The ended caller's image may stay mapped for a moment.
                RemoveTree(utf8Folder, 1, "", &retries);
                log.Step(step, "removed");
            } catch (const RemoveTreeError& error) {
                log.Failure(step, error.Win32Error(), error.Path(), "kept");
            }
        }
    }
    return done ? kInstallerSuccess : kInstallerFailure;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveLeftovers")
}
