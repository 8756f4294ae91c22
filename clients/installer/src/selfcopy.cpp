// The first run: copies the installed uninstaller into a private folder under the temp folder,
// starts the copy there and, for "-wait", waits for the copy's outcome.

#include "clientinstallerwindows.h"

#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "exceptions/src/exceptions.h"
#include "installerinternals.h"
#include "text/textconversion.h"
#include "uninstalllog.h"
#include "waitmode.h"
#include "win/uniquehandles.h"

namespace {

constexpr wchar_t kTempUninstallerName[] = L"tav_cli_uninstall.exe";

// How often the copy's start is tried where it broke off on its way, and the pause before the
// next try (times the tries so far).
constexpr int kStartAttempts = 3;
constexpr DWORD kStartPauseMs = 100;

// True for a start that broke off and may work when tried again: the new process ended before
// it had started (Wine answers so when the system could not set it up), or another program (a
// scanner looking at the new copy) held the program file.
bool StartMayBeTriedAgain(DWORD error) {
    return error == ERROR_INTERNAL_ERROR || error == ERROR_SHARING_VIOLATION;
}

// The command line that starts program (UTF-16) with arguments: the program quoted when it
// holds a blank.
std::wstring CopyCommandLine(const std::wstring& program, const std::wstring& arguments) {
    std::wstring commandLine =
        program.find(L' ') != std::wstring::npos ? L"\"" + program + L"\"" : program;
    if (!arguments.empty()) commandLine += L" " + arguments;
    return commandLine;
}

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const noexcept {
        DeleteProcThreadAttributeList(list);
        HeapFree(GetProcessHeap(), 0, list);
    }
};
using UniqueAttributeList =
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

// A list that lets the new process inherit exactly the given handles; empty when the system
// cannot make one (the handles are then inherited with every other inheritable handle, of
// which this program has none).
UniqueAttributeList InheritOnly(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return UniqueAttributeList();
    auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    if (list == nullptr) return UniqueAttributeList();
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        HeapFree(GetProcessHeap(), 0, list);
        return UniqueAttributeList();
    }
    UniqueAttributeList owned(list);
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
        return UniqueAttributeList();
    }
    return owned;
}

}  // namespace

tavrene::UniqueHandle StartCopy(const std::wstring& program, const std::wstring& folder, OutcomeReceiver* receiver,
                                const std::wstring& leadingArguments) {
    std::wstring arguments = leadingArguments;
    if (receiver) arguments += (arguments.empty() ? L"" : L" ") + receiver->CopyArguments();
    std::wstring commandLine = CopyCommandLine(program, arguments);
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    HANDLE inherited[] = {receiver ? receiver->InheritedHandles(0) : nullptr,
                          receiver ? receiver->InheritedHandles(1) : nullptr};
    UniqueAttributeList attributes;
    DWORD flags = 0;
    if (receiver) {
        attributes = InheritOnly(inherited, 2);
        if (attributes) {
            startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
            startup.lpAttributeList = attributes.get();
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
    }
    PROCESS_INFORMATION started = {};
    const auto create = [&](DWORD creationFlags) {
        return CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, receiver ? TRUE : FALSE,
                              creationFlags, nullptr, folder.c_str(), &startup.StartupInfo, &started) != FALSE;
    };
    for (int attempt = 1;; ++attempt) {
        // Out of the caller's job where the job allows it, so that a caller whose job ends every
        // process at its return (a deployment agent's) leaves the copy to finish; in it otherwise.
        if (create(flags | CREATE_BREAKAWAY_FROM_JOB) || (GetLastError() == ERROR_ACCESS_DENIED && create(flags))) {
            break;
        }
        if (attempt == kStartAttempts || !StartMayBeTriedAgain(GetLastError())) return tavrene::UniqueHandle();
        Sleep(kStartPauseMs * attempt);
    }
    CloseHandle(started.hThread);
    return tavrene::UniqueHandle(started.hProcess);
}

int32_t ClientInstaller::StartUninstallerCopy(OutcomeReceiver* receiver, UninstallLog& log) {
    TAV_LOGGED_BODY_BEGIN
    const auto fail = [this, &log](const char* message, const std::string& step,
                                   unsigned long win32Error, const std::string& detail) {
        if (message != nullptr) SetErrorString(message);
        log.Failure(step, win32Error, "", detail);
        log.Step("result", "failure: " + m_errorString);
        return kInstallerFailure;
    };
    std::string baseFolder;
    if (OSGetBaseInstallDir(baseFolder) != kInstallerSuccess) {
        return fail(nullptr, "name the install folder", 0, "");
    }
    std::string tempFolder;
    if (OSGetBaseTempDir(tempFolder) != kInstallerSuccess) {
        return fail(nullptr, "name the temp folder", 0, "");
    }
    std::wstring wideTemp;
    std::wstring source;
    if (!Utf8ToUtf16(tempFolder, wideTemp, false) ||
        !Utf8ToUtf16(baseFolder + kUninstallerFileName, source, false)) {
        return fail("Could not copy uninstaller", "name the copy's source", 0, "not UTF-8");
    }
    // A run that waits must not keep an install folder as its current folder.
    if (receiver != nullptr) SetCurrentDirectoryW(wideTemp.c_str());
    RemoveEarlierCopyFolders(wideTemp);
    // And the folders the installed uninstallers of earlier waiting runs were moved aside into.
    const std::wstring asideParent = InstallRootParent(baseFolder);
    if (!asideParent.empty()) RemoveEarlierCopyFolders(asideParent);

    // A folder made here, that no other account can write to, holds the copy: nothing another
    // account prepared in a shared temp folder is overwritten, started or searched for DLLs.
    const std::wstring copyFolder = CreatePrivateCopyFolder(wideTemp);
    const std::wstring target = copyFolder + L"\\" + kTempUninstallerName;
    std::string utf8Target;
    Utf16ToUtf8(target, utf8Target, true);
    const std::string copyStep = "copy " + baseFolder + kUninstallerFileName + " to " + utf8Target;
    if (copyFolder.empty()) {
        return fail("Could not copy uninstaller", "make a private folder for the copy in " + tempFolder,
                    GetLastError(), "");
    }
    // A copy that fails leaves nothing behind: not what it wrote of the file (a full volume),
    // nor its folder.
    const auto removeCopy = [&target, &copyFolder] {
        DeleteFileW(target.c_str());
        RemoveDirectoryW(copyFolder.c_str());
    };
    if (!CopyFileW(source.c_str(), target.c_str(), TRUE)) {
        const DWORD error = GetLastError();
        removeCopy();
        return fail("Could not copy uninstaller", copyStep, error, "");
    }
    // A read-only installed uninstaller must not give a read-only copy.
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    log.Step(copyStep, "done");

    const std::string startStep = "start " + utf8Target;
    const tavrene::UniqueHandle copy = StartCopy(target, wideTemp, receiver, std::wstring());
    if (!copy) {
        const DWORD error = GetLastError();
        removeCopy();
        return fail("Could not put launch uninstall process", startStep, error, "");
    }
    log.Step(startStep, "done");
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::StartUninstallerCopy")
}

bool ClientInstaller::NothingIsInstalled() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return false;
    std::vector<SavedEntry> entries;
    if (!ReadUninstallEntries(entries) || !entries.empty()) return false;
    std::vector<std::string> folders;
    OSGetPreviousInstallDirs(folders);
    if (folders.size() < 2) return false;
    for (const std::string& folder : folders) {
        bool exists = true;
        if (CheckIfPreviousInstallExists(folder, exists) != kInstallerSuccess || exists) return false;
    }
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::NothingIsInstalled")
}

DWORD ClientInstaller::FinishWithNothingInstalled(UninstallLog& log) {
    TAV_LOGGED_BODY_BEGIN
    // Links or the scheme left without an entry or a folder (written again from outside, or
    // left by an earlier version) are removed here: there is nothing to copy for that.
    if (!m_localInstall && !(LinksAreGone() && UriSchemeIsGone())) {
        const UninstallLock lock;
        if (lock.Busy()) {
            log.Step("lock", "another uninstall of the client is running; nothing was touched");
            return kExitAnotherUninstallRunning;
        }
        RemovalRun run{log, nullptr, {}, RetryBudget(0), false, {}, {}, {}};
        if (!RemoveLinksAndScheme(run)) return kExitFailed;
    }
    log.Step("client", "not installed: no uninstall entry and no install folder");
    return kExitCompleted;
    TAV_LOGGED_BODY_END("ClientInstaller::FinishWithNothingInstalled")
}

int32_t ClientInstaller::CopyUninstallerAndExecute() {
    TAV_LOGGED_BODY_BEGIN
    UninstallLog log("copy");
    if (StartUninstallerCopy(nullptr, log) != kInstallerSuccess) return kInstallerFailure;
    log.Step("result", "success");
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::CopyUninstallerAndExecute")
}

int32_t ClientInstaller::CopyUninstallerAndWait(DWORD& exitCode) {
    TAV_LOGGED_BODY_BEGIN
    exitCode = kExitFailed;
    // Asked before anything else: a run started while another uninstall is under way (from the
    // uninstaller that one is about to move away) answers at once.
    const bool anotherUninstallRuns = UninstallLock::HeldByAnother();
    UninstallLog log("copy");
    if (anotherUninstallRuns) {
        exitCode = kExitAnotherUninstallRunning;
        log.Step("lock", "another uninstall of the client is running; nothing was touched");
        log.Step("result", "exit code " + std::to_string(exitCode));
        return kInstallerFailure;
    }
    // A caller that comes once another uninstall has removed everything (started with it, it
    // came to this point after that one's end): nothing of the client is there to remove.
    if (NothingIsInstalled()) {
        exitCode = FinishWithNothingInstalled(log);
        log.Step("result", "exit code " + std::to_string(exitCode));
        return exitCode == kExitCompleted ? kInstallerSuccess : kInstallerFailure;
    }
    OutcomeReceiver receiver;
    if (!receiver.Ready()) {
        log.Failure("make the channel for the copy's outcome", GetLastError(), "");
        log.Step("result", "failure: exit code " + std::to_string(exitCode));
        return kInstallerFailure;
    }
    if (StartUninstallerCopy(&receiver, log) != kInstallerSuccess) {
        // Another uninstall that completed meanwhile took the uninstaller this run copies:
        // nothing of the client is left to remove.
        if (NothingIsInstalled()) exitCode = FinishWithNothingInstalled(log);
        log.Step("result", "exit code " + std::to_string(exitCode));
        return exitCode == kExitCompleted ? kInstallerSuccess : kInstallerFailure;
    }
    receiver.ReleaseCopysEnd();
    exitCode = receiver.WaitForOutcome();
    log.Step("outcome of the copy", exitCode == kExitCompleted  ? "completed"
                                    : exitCode == kExitAnotherUninstallRunning
                                        ? "another uninstall was running"
                                        : "failed or ended without an outcome");
    log.Step("result", "exit code " + std::to_string(exitCode));
    return exitCode == kExitCompleted ? kInstallerSuccess : kInstallerFailure;
    TAV_LOGGED_BODY_END("ClientInstaller::CopyUninstallerAndWait")
}
