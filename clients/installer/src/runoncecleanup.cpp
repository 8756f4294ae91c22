// The run-once cleanup a waited uninstall leaves for the next logon should every process of the
// uninstall be ended first: its command in the user's run-once key and the copy of this program
// it runs, written, checked and deleted; the cleanup run's copy started and waited for, its
// failed runs counted, and its folder removed once it has ended.

#include "clientinstallerwindows.h"

#include <windows.h>

#include <string>
#include <vector>

#include "exceptions/src/exceptions.h"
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

// The cleanup folder whose program the command in key names; empty when there is none.
std::wstring FolderTheCommandNames(HKEY key) {
    wchar_t command[kRunOnceCommandLimit + 1] = {};
    DWORD size = sizeof(command) - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, kRunOnceValueName, nullptr, &type, reinterpret_cast<BYTE*>(command), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ || command[0] != L'"') {
        return std::wstring();
    }
    const std::wstring text(command);
    const size_t end = text.find(L'"', 1);
    return end == std::wstring::npos ? std::wstring() : CleanupFolderOf(text.substr(1, end - 1));
}

// The folder of this program when it is a cleanup folder; empty otherwise.
std::wstring CleanupFolderOfThisProgram() { return CleanupFolderOf(ThisProgramPath()); }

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

}  // namespace

std::wstring CleanupFolderOf(const std::wstring& program) {
    const size_t separator = program.find_last_of(L'\\');
    if (separator == std::wstring::npos) return std::wstring();
    const std::wstring folder = program.substr(0, separator);
    return IsCleanupFolder(folder) ? folder : std::wstring();
}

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
    // The command and its program cannot go at once: the program's folder goes right after the
    // command, so that a cut between them (a job ended meanwhile) falls into as little as it can.
    const std::wstring running = CleanupFolderOfThisProgram();
    const std::wstring named = FolderTheCommandNames(key.get());
    error = RegDeleteValueW(key.get(), kRunOnceValueName);
    // A command that stays keeps its program: the next logon runs it.
    const bool commandGone = error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND;
    if (commandGone && !named.empty() &&
        CompareStringOrdinal(named.c_str(), -1, running.c_str(), -1, TRUE) != CSTR_EQUAL) {
        RemoveCleanupFolder(named);
    }
    const LONG earlierError = RegDeleteValueW(key.get(), kEarlierRunOnceValueName);
    if (error == ERROR_FILE_NOT_FOUND) error = earlierError;
    // Then any other a run cut off left, but for the one running.
    RemoveCleanupFoldersBut(commandGone ? std::wstring() : named, running);
    if (error == ERROR_SUCCESS) {
        run.log.Step(kRunOnceStep, "removed");
    } else if (error != ERROR_FILE_NOT_FOUND) {
        run.log.Failure(kRunOnceStep, static_cast<unsigned long>(error), "", "not removed");
    }
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteLeftoverCleanup")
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
    return CountFailedLeftoverRun(log, ownFolder) ? kInstallerSuccess : kInstallerFailure;
    TAV_LOGGED_BODY_END("ClientInstaller::StartLeftoverCopyAndWait")
}

bool ClientInstaller::CountFailedLeftoverRun(UninstallLog& log, const std::wstring& folder) {
    TAV_LOGGED_BODY_BEGIN
    const DWORD failures = CountFailedCleanupRun(folder);
    if (failures >= kCleanupTries) {
        log.Step(kRunOnceStep, "given up after " + std::to_string(failures) + " failed runs");
        return true;
    }
    log.Step(kRunOnceStep, "runs again at the next logon");
    return false;
    TAV_LOGGED_BODY_END("ClientInstaller::CountFailedLeftoverRun")
}

void ClientInstaller::RemoveCleanupFolderOnceCallerEnded(UninstallLog& log, WaitingCaller& caller,
                                                         const std::wstring& folder) {
    TAV_LOGGED_BODY_BEGIN
    std::string utf8Folder;
    Utf16ToUtf8(folder, utf8Folder, true);
    const std::string step = "cleanup folder " + utf8Folder;
    RetryBudget retries(2000);
    if (!caller.WaitForEnd(kCallerEndWaitMs)) {
        log.Step(step, "kept: the cleanup that started this copy still runs");
        return;
    }
    try {
        // The ended caller's image may stay mapped for a moment.
        RemoveTree(utf8Folder, 1, "", &retries);
        log.Step(step, "removed");
    } catch (const RemoveTreeError& error) {
        log.Failure(step, error.Win32Error(), error.Path(), "kept");
    }
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveCleanupFolderOnceCallerEnded")
}
