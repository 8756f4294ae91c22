#include "clientinstallerwindows.h"

#include <windows.h>
#include <psapi.h>
#include <shlobj.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Process.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <type_traits>
#include <string>

#include "buildversion.h"
#include "exceptions/src/exceptions.h"
#include "folders/removetree.h"
#include "process/folderprocesses.h"
#include "process/processcontrol.h"
#include "text/textconversion.h"
#include "uninstalllog.h"
#include "waitmode.h"
#include "win/uniquehandles.h"
#include "win/windowenumeration.h"

namespace {

constexpr char kRootFolderName[] = "Tavrene";
constexpr char kPreviousGenerationFolderName[] = "VantorelClient_V2";
constexpr char kLocalInstallRoot[] = ".\\.temp";
// The install folders the removal deletes: the base folder and the older generation's.
constexpr size_t kInstallFolderCount = 2;
constexpr char kUninstallerName[] = "uninstall.exe";
constexpr char kUninstallerFileName[] = "\\uninstall.exe";
constexpr wchar_t kWideUninstallerName[] = L"uninstall.exe";
constexpr wchar_t kTempUninstallerName[] = L"tav_cli_uninstall.exe";

constexpr char kLinkName[] = "Vantorel Client";
constexpr char kLinkExtension[] = ".lnk";
constexpr wchar_t kLinkDescription[] = L"Client";
constexpr char kUninstallKeyPath[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr char kUninstallEntryPrefix[] = "Tavrene ";
constexpr char kClassesKeyPath[] = "Software\\Classes";
constexpr char kUriSchemeName[] = "vantorellaunch";
constexpr char kProductWebPage[] = "https://www.tavrene.example/products/vantorel/?loc=learnmore";
constexpr char kIncompatibleVersionKeyPath[] = "Software\\Tavrene Technologies, Inc\\Vantorel";

constexpr REGSAM kParentKeyAccess = KEY_READ | KEY_WRITE;
constexpr DWORD kIncompatibleValueBufferSize = 4096;

constexpr int kClientLookupsBeforeTermination = 10;
constexpr int kClientLookupsAfterTermination = 10;
constexpr DWORD kClientLookupPauseMs = 100;
// How long other programs running from the install folders get to quit, and then to be gone
// once terminated.
constexpr DWORD kFolderProgramsWaitMs = 1000;
// The pauses of the whole removal before deletes that another program refused are tried again.
constexpr unsigned long kHeldEntryRetriesMs = 2000;
// How long the copy waits for a waiting first run to end before removing the uninstaller.
constexpr DWORD kCallerEndWaitMs = 5000;

constexpr int kWindowTextCapacity = 1024;
constexpr DWORD kImagePathCapacity = 1024;
const char* const kClientTitleTokens[] = {"VANTOREL", "CLIENT", "TAVRENE"};

std::string UpperCase(std::string text) {
    for (char& character : text) {
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    return text;
}

// The current user's shell folder as wide text; empty when the shell cannot give it.
std::wstring ShellFolder(int folderId) {
    wchar_t buffer[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, buffer, folderId, FALSE)) return std::wstring();
    return buffer;
}

// Opens a parent key for writing registrations, creating it when the profile has none yet
// (a new profile has no per-user Uninstall key); empty when it can be neither.
tavrene::UniqueHkey OpenOrCreateCurrentUserKey(const char* path) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        kParentKeyAccess, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return tavrene::UniqueHkey();
    }
    return tavrene::UniqueHkey(key);
}

tavrene::UniqueHkey CreateSubKey(HKEY parent, const std::string& path) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return tavrene::UniqueHkey();
    }
    return tavrene::UniqueHkey(key);
}

// Numbers are written as a default-formatted stream writes them; std::to_string gives the
// same digits without linking the stream and locale machinery into the program.
std::string DottedAddress(uint32_t address) {
    return std::to_string((address >> 24) & 0xFF) + '.' + std::to_string((address >> 16) & 0xFF) +
           '.' + std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

std::string DecimalPort(uint16_t port) { return std::to_string(port); }

std::string DecimalNumber(uint32_t number) { return std::to_string(number); }

// The text of the exception in hand, for the outcome log (the dependency's exceptions keep
// their details apart from what()); call only from inside a catch handler.
std::string CurrentExceptionText() {
    try {
        throw;
    } catch (const Poco::Exception& error) {
        return error.displayText();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return std::string();
    }
}

}  // namespace

ClientInstaller::ClientInstaller() {
    TAV_LOGGED_BODY_BEGIN
    TAV_LOGGED_BODY_END("ClientInstaller::ClientInstaller")
}

ClientInstaller::~ClientInstaller() = default;

// ---- Install locations ---------------------------------------------------------------

int32_t ClientInstaller::OSGetRootInstallDir(std::string& dir) {
    TAV_LOGGED_BODY_BEGIN
    dir.clear();
    if (m_localInstall) {
        dir = kLocalInstallRoot;
        return kInstallerSuccess;
    }
    // The wide call: the ANSI one gives a look-alike path, without an error, for a profile
    // folder whose name the ANSI code page cannot hold.
    wchar_t localAppData[MAX_PATH] = {};
    std::string folder;
    if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, localAppData) !=
            S_OK ||
        !Utf16ToUtf8(localAppData, folder, false)) {
        SetErrorString("Could not get root directory");
        return kInstallerFailure;
    }
    dir = folder;
    dir += '\\';
    dir += kRootFolderName;
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::OSGetRootInstallDir")
}

int32_t ClientInstaller::OSGetBaseInstallDir(std::string& dir) {
    TAV_LOGGED_BODY_BEGIN
    dir.clear();
    if (OSGetRootInstallDir(dir) != kInstallerSuccess) {
        dir.clear();
        SetErrorString("Could not get base directory");
        return kInstallerFailure;
    }
    std::string baseName;
    GetBaseExeName(baseName);
    dir += '\\';
    dir += baseName;
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::OSGetBaseInstallDir")
}

int32_t ClientInstaller::OSGetPreviousInstallDirs(std::vector<std::string>& dirs) {
    TAV_LOGGED_BODY_BEGIN
    dirs.clear();
    std::string folder;
    OSGetBaseInstallDir(folder);
    dirs.push_back(folder);
    if (OSGetRootInstallDir(folder) == kInstallerSuccess) {
        folder += '\\';
        folder += kPreviousGenerationFolderName;
        dirs.push_back(folder);
    }
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::OSGetPreviousInstallDirs")
}

int32_t ClientInstaller::OSGetBaseTempDir(std::string& dir) {
    TAV_LOGGED_BODY_BEGIN
    dir.clear();
    wchar_t tempFolder[MAX_PATH] = {};
    const DWORD length = GetTempPathW(MAX_PATH, tempFolder);
    // A path that does not fit leaves the buffer unfilled: as unusable as no path at all.
    std::string folder;
    if (length == 0 || length >= MAX_PATH || !Utf16ToUtf8(tempFolder, folder, false)) {
        SetErrorString("Could not get temp directory");
        return kInstallerFailure;
    }
    dir = folder;
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::OSGetBaseTempDir")
}

// ---- Self-copy and relaunch ----------------------------------------------------------

namespace {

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

// Starts program in folder; with a receiver, the program inherits its two handles and learns
// of them on its command line. Empty when the process cannot be created.
tavrene::UniqueHandle StartCopy(const std::wstring& program, const std::wstring& folder,
                                OutcomeReceiver* receiver) {
    std::wstring commandLine =
        CopyCommandLine(program, receiver ? receiver->CopyArguments() : std::wstring());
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
    if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, receiver ? TRUE : FALSE,
                        flags, nullptr, folder.c_str(), &startup.StartupInfo, &started)) {
        return tavrene::UniqueHandle();
    }
    CloseHandle(started.hThread);
    return tavrene::UniqueHandle(started.hProcess);
}

}  // namespace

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
    if (!CopyFileW(source.c_str(), target.c_str(), TRUE)) {
        const DWORD error = GetLastError();
        RemoveDirectoryW(copyFolder.c_str());
        return fail("Could not copy uninstaller", copyStep, error, "");
    }
    // A read-only installed uninstaller must not give a read-only copy.
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    log.Step(copyStep, "done");

    const std::string startStep = "start " + utf8Target;
    const tavrene::UniqueHandle copy = StartCopy(target, wideTemp, receiver);
    if (!copy) return fail("Could not put launch uninstall process", startStep, GetLastError(), "");
    log.Step(startStep, "done");
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::StartUninstallerCopy")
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
    OutcomeReceiver receiver;
    if (!receiver.Ready()) {
        log.Failure("make the channel for the copy's outcome", GetLastError(), "");
        log.Step("result", "failure: exit code " + std::to_string(exitCode));
        return kInstallerFailure;
    }
    if (StartUninstallerCopy(&receiver, log) != kInstallerSuccess) {
        log.Step("result", "exit code " + std::to_string(exitCode));
        return kInstallerFailure;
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

// ---- Quit broadcast ------------------------------------------------------------------

BOOL CALLBACK SendQuitToClients(HWND window, LPARAM baseExeName) {
    TAV_LOGGED_BODY_BEGIN
    if (!IsWindow(window)) return TRUE;

    char titleBuffer[kWindowTextCapacity] = {};
    GetWindowTextA(window, titleBuffer, kWindowTextCapacity);
    const std::string upperTitle = UpperCase(titleBuffer);
    bool titleNamesClient = false;
    for (const char* token : kClientTitleTokens) {
        if (upperTitle.find(token) != std::string::npos) {
            titleNamesClient = true;
            break;
        }
    }
    if (!titleNamesClient) return TRUE;

    DWORD processId = 0;
    const DWORD threadId = GetWindowThreadProcessId(window, &processId);
    char imagePath[kImagePathCapacity] = {};
    // Held until the message is posted, so the process id cannot be reused in between; the
    // thread is checked to belong to it.
    const tavrene::UniqueHandle process(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    if (!process) return TRUE;
    if (K32GetModuleFileNameExA(process.get(), nullptr, imagePath, kImagePathCapacity) == 0 &&
        K32GetProcessImageFileNameA(process.get(), imagePath, kImagePathCapacity) == 0) {
        return TRUE;
    }
    const char* clientName = reinterpret_cast<const char*>(baseExeName);
    if (std::string(imagePath).find(clientName) != std::string::npos) {
        PostQuitToThreadOfProcess(threadId, processId);
    }
    return TRUE;
    TAV_LOGGED_BODY_END("SendQuitToClients")
}

// ---- Uninstall sequence --------------------------------------------------------------

namespace {

// Removes the folder (UTF-8) when it is empty, never through a link, and logs the outcome under
// step; anything in it, or a link in its place, keeps it. True when it is gone or was not there.
bool RemoveFolderIfEmpty(const std::string& step, const std::string& folder, UninstallLog& log) {
    try {
        const bool removed = RemoveEmptyFolder(folder);
        log.Step(step, removed ? "removed" : "kept: not empty or not a folder");
        return removed;
    } catch (const RemoveTreeError& error) {
        if (error.Win32Error() == ERROR_FILE_NOT_FOUND || error.Win32Error() == ERROR_PATH_NOT_FOUND) {
            log.Step(step, "not present");
            return true;
        }
        log.Failure(step, error.Win32Error(), error.Path(), "kept: " + std::string(error.what()));
    } catch (...) {
        log.Failure(step, 0, "", "kept: " + CurrentExceptionText());
    }
    return false;
}

// Removes the maker's folder, the base install folder's parent, when the uninstall left it
// empty; anything in it, or a link in its place, keeps it. The outcome goes to the log only.
void RemoveVendorFolderIfEmpty(const std::string& utf8BaseFolder, UninstallLog& log) {
    const std::string vendorFolder = utf8BaseFolder.substr(0, utf8BaseFolder.find_last_of('\\'));
    RemoveFolderIfEmpty("vendor folder " + vendorFolder, vendorFolder, log);
}

}  // namespace

namespace {

// The error string of a link that is not removed (missing, or not deleted).
const char* LinkFailureMessage(const ClientInstaller::LinkRemoval& link) {
    return link.name == "desktop link" ? "Could not delete previous desktop client link"
                                       : "Could not delete previous menu client link";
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
    RemovalRun run{log, caller, {}, RetryBudget(kHeldEntryRetriesMs), false};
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
        QuitClient(run);
        if (!NameInstallFolders(run)) return FailRemoval(run);
        EndFolderPrograms(run);
        if (!RemoveInstallFolders(run)) return FailRemoval(run);
        bool registrationsGone = RemoveLinksAndScheme(run);
        if (caller == nullptr) {
            // The entry outlives the uninstaller it starts: after a cut in between, the
            // programs list offers to remove an entry whose program is gone.
            if (!RemoveBaseFolderRemainder(run)) return FailRemoval(run);
            registrationsGone = RemoveUninstallEntries(run) && registrationsGone;
            RemoveVendorFolder(run);
            return Finish(run, registrationsGone);
        }
        // The caller checks everything as soon as it has the outcome. The entries stay while
        // anything they could remove again is left.
        if (!registrationsGone) return Finish(run, false);
        return FinishForCaller(run);
    } catch (...) {
        log.Step("result", "failure: " + CurrentExceptionText());
        if (caller != nullptr) caller->Report(kExitFailed);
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
    // Helpers, updaters and crash reporters started from the install folders hold their files;
    // a waiting first run, which runs from there too, is spared, and so is every run of the
    // installed uninstaller (a second uninstall waiting for its answer), which stays to the last.
    std::vector<tavrene::FolderProcess> programs;
    try {
        programs = tavrene::EndProcessesInFolders(
            wideFolders, kFolderProgramsWaitMs, run.caller != nullptr ? run.caller->ProcessId() : 0,
            {wideFolders.front() + L"\\" + kWideUninstallerName});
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

bool ClientInstaller::RemoveInstallFolder(RemovalRun& run, const std::string& folder,
                                          bool keepUninstaller) {
    TAV_LOGGED_BODY_BEGIN
    const std::string step = "install folder " + folder;
    // A folder that cannot be named or tested may still hold the client's files: going on
    // would remove the entry that lets the user remove them.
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
        RemoveTree(folder, 0, kUninstallerName, &run.heldEntryRetries, keepUninstaller);
    } catch (const RemoveTreeError& error) {
        // Its text is "<what failed>: <path> (error N)"; path and error get their own fields.
        const std::string what = error.what();
        run.log.Failure(step, error.Win32Error(), error.Path(),
                        error.Path().empty() ? what : what.substr(0, what.find(": ")));
        return false;
    } catch (...) {
        run.log.Failure(step, 0, "", CurrentExceptionText());
        return false;
    }
    if (keepUninstaller) run.baseFolderKept = true;
    const unsigned long paused = run.heldEntryRetries.SpentMs() - pausedBefore;
    std::string result = keepUninstaller ? "emptied but for " + std::string(kUninstallerName) : "removed";
    if (paused != 0) {
        result += " after " + std::to_string(paused) + " ms of pauses for files another program held";
    }
    run.log.Step(step, result);
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveInstallFolder")
}

bool ClientInstaller::RemoveInstallFolders(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    // The base folder's uninstaller outlives every other folder: while anything is left, the
    // entry can start it again.
    for (size_t i = 0; i < run.folders.size(); ++i) {
        if (!RemoveInstallFolder(run, run.folders[i], i == 0)) return false;
    }
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveInstallFolders")
}

bool ClientInstaller::RemoveBaseFolderRemainder(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    if (!run.baseFolderKept) return true;
    run.baseFolderKept = false;
    return RemoveInstallFolder(run, run.folders.front(), false);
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

void ClientInstaller::RemoveVendorFolder(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    if (!m_localInstall) RemoveVendorFolderIfEmpty(run.folders.front(), run.log);
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveVendorFolder")
}

void ClientInstaller::WaitForCallerToEnd(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    run.log.Step("waiting caller " + std::to_string(run.caller->ProcessId()),
                 run.caller->WaitForEnd(kCallerEndWaitMs)
                     ? "ended"
                     : "still running after " + std::to_string(kCallerEndWaitMs) + " ms");
    TAV_LOGGED_BODY_END("ClientInstaller::WaitForCallerToEnd")
}

int32_t ClientInstaller::FinishForCaller(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    const std::string baseFolder = run.folders.front();
    const std::string uninstallerStep = "uninstaller " + baseFolder + kUninstallerFileName;
    // Held from before the entries go, so that what is moved or deleted later is the file
    // checked here; while it cannot be held, the entries stay to start it again.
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
    if (!RemoveUninstallEntries(run)) {
        uninstaller.reset();
        return Finish(run, false);
    }
    unsigned long moveError = ERROR_NOT_FOUND;
    const std::string copyFolder = CopyFolderOfThisProgram();
    if (uninstaller && !copyFolder.empty()) moveError = uninstaller->MoveInto(copyFolder);
    const bool baseFolderKept = run.baseFolderKept;
    run.baseFolderKept = false;
    if (!uninstaller || moveError == 0) {
        // Nothing of the client is left once the caller has its outcome.
        if (uninstaller) run.log.Step(uninstallerStep, "moved to " + copyFolder);
        uninstaller.reset();
        const bool baseFolderGone =
            !baseFolderKept || RemoveFolderIfEmpty("install folder " + baseFolder, baseFolder, run.log);
        RemoveVendorFolder(run);
        if (!baseFolderGone) return FailRemoval(run);
        return Finish(run, true);
    }
    // Another volume (or no copy folder to move it to): the file goes once the caller, which
    // runs from it, has ended; only that file, and the folders only when empty.
    run.log.Step(uninstallerStep, "not moved (" + (copyFolder.empty() ? std::string("no copy folder")
                                                                         : Win32ErrorText(moveError)) +
                                      "): deleted once the waiting caller has ended");
    const int32_t result = Finish(run, true);
    WaitForCallerToEnd(run);
    try {
        uninstaller->MarkForDeletion();
        uninstaller.reset();
        run.log.Step(uninstallerStep, "deleted");
    } catch (const RemoveTreeError& error) {
        uninstaller.reset();
        run.log.Failure(uninstallerStep, error.Win32Error(), error.Path(), "kept");
    }
    RemoveFolderIfEmpty("install folder " + baseFolder, baseFolder, run.log);
    RemoveVendorFolder(run);
    return result;
    TAV_LOGGED_BODY_END("ClientInstaller::FinishForCaller")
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

// ---- Removal of links and registrations ----------------------------------------------


std::vector<ClientInstaller::LinkRemoval> ClientInstaller::RemoveLinks() {
    TAV_LOGGED_BODY_BEGIN
    std::wstring linkName;
    Utf8ToUtf16(std::string(kLinkName) + kLinkExtension, linkName, false);
    std::vector<LinkRemoval> removals;
    for (const auto& place : {std::make_pair(CSIDL_DESKTOPDIRECTORY, "desktop link"),
                              std::make_pair(CSIDL_PROGRAMS, "menu link")}) {
        LinkRemoval removal{place.second, false, ""};
        const std::wstring folder = ShellFolder(place.first);
        std::string linkPath;
        // A path cut short at an unpaired surrogate would name another file.
        if (folder.empty()) {
            removal.result = "failed, shell folder unavailable";
        } else if (!Utf16ToUtf8(folder + L"\\" + linkName, linkPath, false)) {
            removal.result = "failed, link path cannot be converted";
        } else {
            try {
                Poco::File link(linkPath);
                if (!link.exists()) {
                    removal.gone = true;
                    removal.result = "not present";
                } else {
                    link.remove(false);
                    removal.gone = true;
                    removal.result = "removed";
                }
            } catch (...) {
                removal.result = "failed, " + CurrentExceptionText();
            }
        }
        removals.push_back(removal);
    }
    return removals;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveLinks")
}

int32_t ClientInstaller::DeleteShortcuts() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;
    // A link that is missing or cannot be deleted leaves its message.
    for (const LinkRemoval& link : RemoveLinks()) {
        if (link.result != "removed") SetErrorString(LinkFailureMessage(link));
    }
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteShortcuts")
}

namespace {

// What a registry deletion's result says for the log: removed, not present, or failed.
void AddRegistryResult(ClientInstaller::RegistryRemoval& removal, const std::string& what,
                       LONG error) {
    if (error == ERROR_SUCCESS) {
        removal.removedAny = true;
    } else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        removal.gone = false;
        if (!removal.failures.empty()) removal.failures += "; ";
        removal.failures += what + ": " + Win32ErrorText(static_cast<unsigned long>(error));
    }
    removal.result = !removal.gone         ? "failed, " + removal.failures
                     : removal.removedAny ? "removed"
                                          : "not present";
}

}  // namespace

ClientInstaller::RegistryRemoval ClientInstaller::DeleteUninstallEntryKeys() {
    TAV_LOGGED_BODY_BEGIN
    RegistryRemoval removal;
    std::string clientName;
    GetBaseExeName(clientName);
    // The client's own entry last: after a cut in between, the one left is the one that
    // starts the uninstaller.
    for (const std::string& entryName : {std::string(kPreviousGenerationFolderName), clientName}) {
        const std::string subKey = kUninstallEntryPrefix + entryName;
        HKEY opened = nullptr;
        LONG error = RegOpenKeyExA(HKEY_CURRENT_USER, kUninstallKeyPath, 0, kParentKeyAccess, &opened);
        if (error == ERROR_SUCCESS) {
            const tavrene::UniqueHkey uninstallKey(opened);
            error = RegDeleteKeyExA(uninstallKey.get(), subKey.c_str(), KEY_ALL_ACCESS, 0);
        }
        AddRegistryResult(removal, subKey, error);
    }
    return removal;
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteUninstallEntryKeys")
}

ClientInstaller::RegistryRemoval ClientInstaller::DeleteUriSchemeKey() {
    TAV_LOGGED_BODY_BEGIN
    RegistryRemoval removal;
    HKEY opened = nullptr;
    LONG error = RegOpenKeyExA(HKEY_CURRENT_USER, kClassesKeyPath, 0, kParentKeyAccess, &opened);
    if (error == ERROR_SUCCESS) {
        const tavrene::UniqueHkey classesKey(opened);
        error = RegDeleteTreeA(classesKey.get(), kUriSchemeName);
    }
    AddRegistryResult(removal, kUriSchemeName, error);
    return removal;
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteUriSchemeKey")
}

int32_t ClientInstaller::DeleteUninstallArea() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;
    DeleteUninstallEntryKeys();
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteUninstallArea")
}

int32_t ClientInstaller::DeleteURISchemeArea() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;
    DeleteUriSchemeKey();
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteURISchemeArea")
}

// ---- Registration --------------------------------------------------------------------

int32_t ClientInstaller::HelperWriteValueReg(HKEY key, const std::string& name,
                                             const std::string& value) {
    TAV_LOGGED_BODY_BEGIN
    // The wide call: a value holding a folder of a profile the ANSI code page cannot hold
    // would be stored as a look-alike path.
    std::wstring wideName;
    std::wstring wideValue;
    if (!Utf8ToUtf16(name, wideName, false) || !Utf8ToUtf16(value, wideValue, false)) {
        return kInstallerFailure;
    }
    const DWORD byteCount = static_cast<DWORD>((wideValue.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key, wideName.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(wideValue.c_str()),
                          byteCount) == ERROR_SUCCESS
               ? kInstallerSuccess
               : kInstallerFailure;
    TAV_LOGGED_BODY_END("ClientInstaller::HelperWriteValueReg")
}

int32_t ClientInstaller::HelperWriteValueRegDWORD(HKEY key, const std::string& name,
                                                  uint32_t value) {
    TAV_LOGGED_BODY_BEGIN
    const DWORD data = value;
    return RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                          sizeof(data)) == ERROR_SUCCESS
               ? kInstallerSuccess
               : kInstallerFailure;
    TAV_LOGGED_BODY_END("ClientInstaller::HelperWriteValueRegDWORD")
}

int32_t ClientInstaller::CreateUninstallArea() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;
    std::string baseFolder;
    if (OSGetBaseInstallDir(baseFolder) != kInstallerSuccess) return kInstallerFailure;

    const tavrene::UniqueHkey uninstallKey = OpenOrCreateCurrentUserKey(kUninstallKeyPath);
    if (!uninstallKey) return kInstallerSuccess;
    std::string clientName;
    GetBaseExeName(clientName);
    const tavrene::UniqueHkey entryKey =
        CreateSubKey(uninstallKey.get(), kUninstallEntryPrefix + clientName);
    if (!entryKey) return kInstallerSuccess;

    const std::string uninstallCommand = "\"" + baseFolder + kUninstallerFileName + "\" -copy";
    HKEY entry = entryKey.get();
    HelperWriteValueReg(entry, "DisplayName", kLinkName);
    HelperWriteValueReg(entry, "UninstallString", uninstallCommand);
    // What package managers run: it returns once the uninstall is done, with its outcome.
    HelperWriteValueReg(entry, "QuietUninstallString", uninstallCommand + " -wait");
    HelperWriteValueReg(entry, "InstallLocation", "\"" + baseFolder + "\"");
    HelperWriteValueReg(entry, "DisplayIcon", "\"" + baseFolder + "\\logo.ico\"");
    HelperWriteValueReg(entry, "Publisher", kRootFolderName);
    HelperWriteValueReg(entry, "HelpLink", kProductWebPage);
    HelperWriteValueReg(entry, "URLUpdateInfo", kProductWebPage);
    HelperWriteValueReg(entry, "URLInfoAbout", kProductWebPage);
    HelperWriteValueReg(entry, "DisplayVersion", BuildVersion);
    HelperWriteValueRegDWORD(entry, "VersionMajor", 4);
    HelperWriteValueRegDWORD(entry, "VersionMinor", 5);
    HelperWriteValueRegDWORD(entry, "NoModify", 1);
    HelperWriteValueRegDWORD(entry, "NoRepair", 1);
    HelperWriteValueRegDWORD(entry, "EstimatedSize", 56000);
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::CreateUninstallArea")
}

int32_t ClientInstaller::CreateURISchemeArea() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;
    std::string baseFolder;
    if (OSGetBaseInstallDir(baseFolder) != kInstallerSuccess) return kInstallerFailure;

    const tavrene::UniqueHkey classesKey = OpenOrCreateCurrentUserKey(kClassesKeyPath);
    if (!classesKey) return kInstallerFailure;
    std::string clientName;
    GetBaseExeName(clientName);
    const tavrene::UniqueHkey schemeKey = CreateSubKey(classesKey.get(), kUriSchemeName);
    if (!schemeKey) return kInstallerFailure;
    if (HelperWriteValueReg(schemeKey.get(), "URL Protocol", "") != kInstallerSuccess) {
        return kInstallerFailure;
    }
    const tavrene::UniqueHkey iconKey = CreateSubKey(schemeKey.get(), "DefaultIcon");
    if (!iconKey) return kInstallerFailure;
    if (HelperWriteValueReg(iconKey.get(), "", clientName + ".exe,1") != kInstallerSuccess) {
        return kInstallerFailure;
    }
    const tavrene::UniqueHkey commandKey = CreateSubKey(schemeKey.get(), "shell\\open\\command");
    if (!commandKey) return kInstallerFailure;
    const std::string command = "\"" + baseFolder + "\\" + clientName + ".exe\" %1";
    return HelperWriteValueReg(commandKey.get(), "", command);
    TAV_LOGGED_BODY_END("ClientInstaller::CreateURISchemeArea")
}

// ---- Links and post-install tasks ----------------------------------------------------

WNDENUMPROC ClientInstaller::QuitBroadcastCallback() { return SendQuitToClients; }

HRESULT ClientInstaller::CreateShellLinkObject(IShellLinkW** link) {
    return CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                            reinterpret_cast<void**>(link));
}

HRESULT ClientInstaller::QueryLinkPersistFile(IShellLinkW* link, IPersistFile** file) {
    return link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file));
}

int32_t ClientInstaller::CreateShortcuts() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;

    const tavrene::ComApartment apartment;
    if (!apartment.Initialized()) {
        SetErrorString("Could not initialize shortcuts for client");
        return kInstallerFailure;
    }
    IShellLinkW* createdLink = nullptr;
    if (FAILED(CreateShellLinkObject(&createdLink)) || createdLink == nullptr) {
        SetErrorString("Could not create shortcut instance for client");
        return kInstallerFailure;
    }
    const tavrene::ComPtr<IShellLinkW> link(createdLink);

    std::string baseFolder;
    if (OSGetBaseInstallDir(baseFolder) != kInstallerSuccess) return kInstallerFailure;
    std::string clientName;
    GetBaseExeName(clientName);
    std::wstring wideFolder;
    std::wstring wideClientName;
    // A folder cut short at a byte that is not UTF-8 would name another place.
    if (!Utf8ToUtf16(baseFolder, wideFolder, false)) {
        SetErrorString("Could not get base directory");
        return kInstallerFailure;
    }
    Utf8ToUtf16(clientName, wideClientName, false);

    const std::wstring target = wideFolder + L"\\" + wideClientName + L".exe";
    const std::wstring iconPath = wideFolder + L"\\logo.ico";
    link->SetPath(target.c_str());
    link->SetWorkingDirectory(wideFolder.c_str());
    link->SetDescription(kLinkDescription);
    link->SetIconLocation(iconPath.c_str(), 0);

    IPersistFile* queriedFile = nullptr;
    if (FAILED(QueryLinkPersistFile(link.get(), &queriedFile)) || queriedFile == nullptr) {
        SetErrorString("Could not query shortcut for client");
        return kInstallerFailure;
    }
    const tavrene::ComPtr<IPersistFile> linkFile(queriedFile);

    std::wstring linkName;
    Utf8ToUtf16(kLinkName, linkName, false);
    std::wstring extension;
    Utf8ToUtf16(kLinkExtension, extension, false);
    // A folder the shell cannot give gets no link rather than one at a made-up path.
    for (int folderId : {CSIDL_DESKTOPDIRECTORY, CSIDL_PROGRAMS}) {
        const std::wstring folder = ShellFolder(folderId);
        if (folder.empty()) continue;
        const std::wstring linkPath = folder + L"\\" + linkName + extension;
        linkFile->Save(linkPath.c_str(), TRUE);
    }
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::CreateShortcuts")
}

int32_t ClientInstaller::OSPostInstallTasks() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;
    CreateShortcuts();
    CreateUninstallArea();
    CreateURISchemeArea();
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::OSPostInstallTasks")
}

// ---- Previous version and launch information ------------------------------------------

int32_t ClientInstaller::OSFindIncompatibleVersion(std::string& commandLine,
                                                   std::string& installDir) {
    TAV_LOGGED_BODY_BEGIN
    commandLine.clear();
    installDir.clear();
    HKEY openedKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kIncompatibleVersionKeyPath, 0, KEY_QUERY_VALUE,
                      &openedKey) != ERROR_SUCCESS) {
        return kInstallerSuccess;
    }
    const tavrene::UniqueHkey productKey(openedKey);
    std::vector<char> buffer(kIncompatibleValueBufferSize, '\0');
    DWORD type = 0;
    DWORD byteCount = kIncompatibleValueBufferSize - 1;
    if (RegGetValueA(productKey.get(), nullptr, "CMDLINE", RRF_RT_REG_SZ, &type, buffer.data(),
                     &byteCount) != ERROR_SUCCESS) {
        return kInstallerSuccess;
    }
    commandLine = buffer.data();
    buffer[0] = '\0';
    byteCount = kIncompatibleValueBufferSize - 1;
    if (RegGetValueA(productKey.get(), nullptr, "INSTALL_DIR", RRF_RT_REG_SZ, &type,
                     buffer.data(), &byteCount) != ERROR_SUCCESS) {
        return kInstallerSuccess;
    }
    installDir = buffer.data();
    return kInstallerFailure;
    TAV_LOGGED_BODY_END("ClientInstaller::OSFindIncompatibleVersion")
}

int32_t ClientInstaller::OSGetLaunchInfo(uint32_t address, uint32_t /*reserved*/, uint16_t port,
                                         uint32_t identifyId, std::string& programPath,
                                         std::vector<std::string>& arguments) {
    TAV_LOGGED_BODY_BEGIN
    std::string baseFolder;
    OSGetBaseInstallDir(baseFolder);
    std::string clientName;
    GetBaseExeName(clientName);
    programPath = baseFolder + "\\" + clientName;
    if (address != 0) {
        if (m_useZedAddress) {
            arguments.push_back("-zedaddress");
            arguments.push_back(DottedAddress(address));
        } else {
            arguments.push_back("-ip");
            arguments.push_back(DottedAddress(address));
            arguments.push_back("-port");
            arguments.push_back(DecimalPort(port));
        }
    }
    if (identifyId != 0) {
        arguments.push_back("-identifyid");
        arguments.push_back(DecimalNumber(identifyId));
    }
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::OSGetLaunchInfo")
}
