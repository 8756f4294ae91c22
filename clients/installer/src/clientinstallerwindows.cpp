#include "clientinstallerwindows.h"

#include <windows.h>
#include <psapi.h>
#include <shlobj.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Process.h>

#include <cctype>
#include <string>

#include "buildversion.h"
#include "exceptions/src/exceptions.h"
#include "folders/removetree.h"
#include "process/folderprocesses.h"
#include "process/processcontrol.h"
#include "text/textconversion.h"
#include "uninstalllog.h"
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
constexpr char kTempUninstallerFileName[] = "\\tav_cli_uninstall.exe";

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

tavrene::UniqueHkey OpenCurrentUserKey(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, kParentKeyAccess, &key) != ERROR_SUCCESS) {
        return tavrene::UniqueHkey();
    }
    return tavrene::UniqueHkey(key);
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

int32_t ClientInstaller::CopyUninstallerAndExecute() {
    TAV_LOGGED_BODY_BEGIN
    UninstallLog log("copy");
    const auto fail = [this, &log](const char* message, const std::string& step,
                                   const std::string& detail) {
        if (message != nullptr) SetErrorString(message);
        log.Failure(step, 0, "", detail);
        log.Step("result", "failure: " + m_errorString);
        return kInstallerFailure;
    };
    std::string baseFolder;
    if (OSGetBaseInstallDir(baseFolder) != kInstallerSuccess) {
        return fail(nullptr, "name the install folder", "");
    }
    std::string tempFolder;
    if (OSGetBaseTempDir(tempFolder) != kInstallerSuccess) {
        return fail(nullptr, "name the temp folder", "");
    }

    Poco::File installedUninstaller(baseFolder + kUninstallerFileName);
    const std::string target = tempFolder + kTempUninstallerFileName;
    const std::string copyStep = "copy " + installedUninstaller.path() + " to " + target;
    try {
        installedUninstaller.copyTo(target);
    } catch (...) {
        return fail("Could not copy uninstaller", copyStep, CurrentExceptionText());
    }
    log.Step(copyStep, "done");
    const std::string startStep = "start " + target;
    try {
        Poco::Process::launch(target, Poco::Process::Args(), tempFolder);
    } catch (...) {
        return fail("Could not put launch uninstall process", startStep, CurrentExceptionText());
    }
    log.Step(startStep, "done");
    log.Step("result", "success");
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::CopyUninstallerAndExecute")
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

// Removes the maker's folder, the base install folder's parent, when the uninstall left it
// empty; anything in it, or a link in its place, keeps it. The outcome goes to the log only.
void RemoveVendorFolderIfEmpty(const std::string& utf8BaseFolder, UninstallLog& log) {
    const std::string vendorFolder = utf8BaseFolder.substr(0, utf8BaseFolder.find_last_of('\\'));
    const std::string step = "vendor folder " + vendorFolder;
    try {
        log.Step(step, RemoveEmptyFolder(vendorFolder) ? "removed" : "kept: not empty or not a folder");
    } catch (const RemoveTreeError& error) {
        if (error.Win32Error() == ERROR_FILE_NOT_FOUND || error.Win32Error() == ERROR_PATH_NOT_FOUND) {
            log.Step(step, "not present");
        } else {
            log.Failure(step, error.Win32Error(), error.Path(), "kept: " + std::string(error.what()));
        }
    } catch (...) {
        log.Failure(step, 0, "", "kept: " + CurrentExceptionText());
    }
}

}  // namespace

int32_t ClientInstaller::OSDeletePrevInstall() {
    TAV_LOGGED_BODY_BEGIN
    UninstallLog log("removal");
    std::string clientName;
    GetBaseExeName(clientName);

    EnumTopLevelWindows(QuitBroadcastCallback(), reinterpret_cast<LPARAM>(clientName.c_str()));
    log.Step("quit request to the client's windows", "sent");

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
    log.Step("client " + clientName, !clientFound        ? "not found after the quit request"
                                     : !clientTerminated ? "quit"
                                     : clientProcessId == 0 ? "terminated"
                                                            : "still running after termination");

    const auto failRemoval = [this, &log](const std::string& step, unsigned long win32Error,
                                          const std::string& path, const std::string& detail) {
        SetErrorString("Could not remove previous install directory");
        log.Failure(step, win32Error, path, detail);
        log.Step("result", "failure: Could not remove previous install directory");
        return kInstallerFailure;
    };
    std::vector<std::string> installFolders;
    OSGetPreviousInstallDirs(installFolders);
    // A shorter list means a folder could not be named; it may still hold the client's files.
    if (installFolders.size() < kInstallFolderCount) {
        return failRemoval("name the install folders", 0, "", m_errorString);
    }
    // The folders are UTF-8 (from the wide look-ups); the process scan compares wide paths.
    // A folder that does not convert could be neither scanned nor removed: fail before anything
    // is touched.
    std::vector<std::wstring> wideFolders;
    for (const std::string& folder : installFolders) {
        wideFolders.emplace_back();
        if (!Utf8ToUtf16(folder, wideFolders.back(), false)) {
            return failRemoval("name the install folders", 0, folder, "not UTF-8");
        }
    }
    // Helpers, updaters and crash reporters started from the install folders hold their files.
    for (const tavrene::FolderProcess& program :
         tavrene::EndProcessesInFolders(wideFolders, kFolderProgramsWaitMs)) {
        std::string image;
        Utf16ToUtf8(program.image, image, true);
        log.Step("program " + image, program.end == tavrene::FolderProcessEnd::kQuit ? "quit"
                                     : program.end == tavrene::FolderProcessEnd::kTerminated
                                         ? "terminated"
                                         : "still running after termination");
    }

    RetryBudget heldEntryRetries(kHeldEntryRetriesMs);
    for (size_t i = 0; i < installFolders.size(); ++i) {
        const std::string step = "install folder " + installFolders[i];
        // A folder that cannot be named or tested may still hold the client's files: going on
        // would remove the entry that lets the user remove them.
        bool exists = false;
        if (CheckIfPreviousInstallExists(installFolders[i], exists) != kInstallerSuccess) {
            return failRemoval(step, 0, "", m_errorString);
        }
        if (!exists) {
            log.Step(step, "not present");
            continue;
        }
        const unsigned long pausedBefore = heldEntryRetries.SpentMs();
        try {
            // The uninstaller goes last: while anything is left, the entry can run it again.
            RemoveTree(installFolders[i], 0, kUninstallerName, &heldEntryRetries);
        } catch (const RemoveTreeError& error) {
            // Its text is "<what failed>: <path> (error N)"; path and error get their own fields.
            const std::string what = error.what();
            return failRemoval(step, error.Win32Error(), error.Path(),
                               error.Path().empty() ? what : what.substr(0, what.find(": ")));
        } catch (...) {
            return failRemoval(step, 0, "", CurrentExceptionText());
        }
        const unsigned long paused = heldEntryRetries.SpentMs() - pausedBefore;
        log.Step(step, paused == 0 ? "removed"
                                   : "removed after " + std::to_string(paused) +
                                         " ms of pauses for files another program held");
    }

    const std::string messageBefore = m_errorString;
    DeleteShortcuts();
    log.Step("links", m_errorString == messageBefore ? "removed" : "failed, " + m_errorString);
    DeleteUninstallArea();
    log.Step("uninstall entries", "done");
    DeleteURISchemeArea();
    log.Step("URI scheme", "done");
    if (!m_localInstall) RemoveVendorFolderIfEmpty(installFolders.front(), log);
    log.Step("result", "success");
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::OSDeletePrevInstall")
}

// ---- Removal of links and registrations ----------------------------------------------

int32_t ClientInstaller::DeleteShortcuts() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;

    const std::wstring desktopFolder = ShellFolder(CSIDL_DESKTOPDIRECTORY);
    const std::wstring programsFolder = ShellFolder(CSIDL_PROGRAMS);

    std::vector<std::wstring> linkNames(1);
    Utf8ToUtf16(kLinkName, linkNames[0], false);
    std::wstring extension;
    Utf8ToUtf16(kLinkExtension, extension, false);

    // A folder the shell cannot give is treated like a link that cannot be deleted.
    const auto deleteLink = [&](const std::wstring& folder, const std::wstring& linkName,
                                const char* failureMessage) {
        try {
            if (folder.empty()) throw std::runtime_error("shell folder unavailable");
            std::string linkPath;
            // A path cut short at an unpaired surrogate would name another file.
            if (!Utf16ToUtf8(folder + L"\\" + linkName + extension, linkPath, false)) {
                throw std::runtime_error("link path cannot be converted");
            }
            Poco::File(linkPath).remove(false);
        } catch (...) {
            SetErrorString(failureMessage);
        }
    };
    for (const std::wstring& linkName : linkNames) {
        deleteLink(desktopFolder, linkName, "Could not delete previous desktop client link");
        deleteLink(programsFolder, linkName, "Could not delete previous menu client link");
    }
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteShortcuts")
}

int32_t ClientInstaller::DeleteUninstallArea() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;
    std::string clientName;
    GetBaseExeName(clientName);
    for (const std::string& entryName : {clientName, std::string(kPreviousGenerationFolderName)}) {
        const tavrene::UniqueHkey uninstallKey = OpenCurrentUserKey(kUninstallKeyPath);
        if (!uninstallKey) continue;
        const std::string subKey = kUninstallEntryPrefix + entryName;
        RegDeleteKeyExA(uninstallKey.get(), subKey.c_str(), KEY_ALL_ACCESS, 0);
    }
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteUninstallArea")
}

int32_t ClientInstaller::DeleteURISchemeArea() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;
    const tavrene::UniqueHkey classesKey = OpenCurrentUserKey(kClassesKeyPath);
    if (!classesKey) return kInstallerSuccess;
    RegDeleteTreeA(classesKey.get(), kUriSchemeName);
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
    HelperWriteValueReg(entry, "QuietUninstallString", uninstallCommand);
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
