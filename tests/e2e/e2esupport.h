#pragma once
// Helpers of the end-to-end tests: the client's real locations, an install laid out there,
// timed runs of uninstall.exe, snapshots of files and registry, and another process's
// command line and working folder. Every path is UTF-8, read and used through the wide calls,
// so that a profile whose name the ANSI code page cannot hold works as any other.

#include <windows.h>
#include <shlobj.h>
#include <winternl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process/processcontrol.h"
#include "testsupport.h"
#include "win/uniquehandles.h"

namespace e2e {

constexpr char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr char kClassesKey[] = "Software\\Classes";
constexpr char kEntryKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavrene VantorelClient";
constexpr char kV2EntryKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavrene VantorelClient_V2";
constexpr char kSchemeKey[] = "Software\\Classes\\vantorellaunch";
constexpr char kCopyImageName[] = "tav_cli_uninstall";

// Why a row that runs the fault build (uninstall_faults.exe) under a fault plan skips on the
// emulated bench: the plan, not the build's bitness, decides its outcome; the fault suites run
// that build's i686 file there, and the x86_64 halves run these rows on both Wines.
constexpr char kFaultPlanRowSkipped[] =
    "a fault plan's row: the fault suites run the i686 fault build on the emulated bench, the x86_64 halves "
    "run this row on both Wines";

inline std::string Utf8(const std::wstring& wide) { return testsupport::WideToUtf8(wide); }
inline std::wstring Wide(const std::string& utf8) { return testsupport::Utf8ToWide(utf8); }

inline std::string ShellFolder(int id) {
    wchar_t path[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, id, nullptr, SHGFP_TYPE_CURRENT, path);
    return Utf8(path);
}
inline std::string LocalAppData() { return ShellFolder(CSIDL_LOCAL_APPDATA); }
inline std::string RootFolder() { return LocalAppData() + "\\Tavrene"; }
inline std::string BaseFolder() { return RootFolder() + "\\VantorelClient"; }
inline std::string V2Folder() { return RootFolder() + "\\VantorelClient_V2"; }
inline std::string DesktopLink() { return ShellFolder(CSIDL_DESKTOPDIRECTORY) + "\\Vantorel Client.lnk"; }
inline std::string MenuLink() { return ShellFolder(CSIDL_PROGRAMS) + "\\Vantorel Client.lnk"; }
// The user's temp folder with its trailing backslash, as GetTempPathW gives it.
inline std::string TempFolder() {
    wchar_t path[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, path);
    return Utf8(path);
}
// Where earlier versions put the copy; a file another account could prepare there.
inline std::string TempCopyPath() { return TempFolder() + "tav_cli_uninstall.exe"; }

// The entries of folder whose names match the pattern, as full paths (folders only when
// foldersOnly), in any order.
inline std::vector<std::string> ListFolder(const std::string& folder, const char* pattern, bool foldersOnly) {
    std::vector<std::string> found;
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW((Wide(folder) + L"\\" + Wide(pattern)).c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return found;
    const tavrene::UniqueFindHandle searchOwner(search);
    do {
        if (!foldersOnly || (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            found.push_back(folder + "\\" + Utf8(entry.cFileName));
        }
    } while (FindNextFileW(search, &entry));
    return found;
}

// The private folders the first runs made for their copies (full paths), in any order.
inline std::vector<std::string> CopyFolders() {
    std::string temp = TempFolder();
    temp.pop_back();
    return ListFolder(temp, "tav_cli_uninstall-*", true);
}

// The folders beside the install root that installed uninstallers were moved aside into, where
// the copy's own folder could not take them (full paths), in any order.
inline std::vector<std::string> AsideFolders() {
    return ListFolder(ShellFolder(CSIDL_LOCAL_APPDATA), "tav_cli_uninstall-*", true);
}

// The folders the run-once command's programs lie in (full paths), in any order.
inline std::vector<std::string> CleanupFolders() {
    return ListFolder(ShellFolder(CSIDL_LOCAL_APPDATA), "tav_cli_cleanup-*", true);
}

// The copy a first run made: the one copy folder's tav_cli_uninstall.exe; empty unless there
// is exactly one such folder.
inline std::string MadeCopyPath() {
    const std::vector<std::string> folders = CopyFolders();
    return folders.size() == 1 ? folders.front() + "\\tav_cli_uninstall.exe" : std::string();
}

inline bool KeyExists(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, Wide(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Creates the key path and sets one REG_SZ value (empty name: the default value).
inline void SetString(HKEY root, const std::string& path, const std::string& name,
                      const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, Wide(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS)
        << path;
    const tavrene::UniqueHkey owner(key);
    const std::wstring wideValue = Wide(value);
    ASSERT_TRUE(value.empty() || !wideValue.empty()) << "not UTF-8: " << value;
    ASSERT_EQ(RegSetValueExW(key, Wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wideValue.c_str()),
                             static_cast<DWORD>((wideValue.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS)
        << path << " : " << name;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    const std::string folder = path.substr(0, path.find_last_of('\\'));
    ASSERT_TRUE(testsupport::MakeFolders(folder)) << folder;
    ASSERT_TRUE(testsupport::WriteFileBytes(path, bytes)) << path;
}

inline void CopyProgram(const std::string& fileName, const std::string& target) {
    WriteFile(target, testsupport::ReadFileBytes(testsupport::TestProgramPath(fileName)));
}

// A stand-in client's record (UTF-16 text) as narrow text; characters above ASCII become '?'.
inline std::string ReadRecord(const std::string& path) {
    const std::string bytes = testsupport::ReadFileBytes(path);
    std::string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text += bytes[i + 1] == 0 && static_cast<unsigned char>(bytes[i]) < 0x80 ? bytes[i] : '?';
    }
    return text;
}

// The record of a client that ignores the quit request and is terminated. On a slowed bench
// (TimeScale() above 1) the client may not have read the request within the removal's
// one-second wait, so "started" alone is accepted there.
inline bool IsTerminatedClientRecord(const std::string& record) {
    return record == "started\nWM_QUIT\n" || (testsupport::TimeScale() > 1 && record == "started\n");
}

inline uint32_t FindProcess(const char* imageName) {
    tavrene::ProcessControl processes;
    uint32_t id = 0;
    processes.FindProcessByName(imageName, &id);
    return id;
}

// Ends every running copy of the uninstaller and every client, and removes the copies' folders
// (test clean-up).
inline void EndUninstallProcesses() {
    tavrene::ProcessControl processes;
    for (int i = 0; i < 50 && FindProcess(kCopyImageName) != 0; ++i) {
        processes.TerminateProcessesByName(kCopyImageName);
        Sleep(20);
    }
    testsupport::EndAllStandInClients();
    for (const std::string& folder : CopyFolders()) testsupport::RemoveIfPresent(folder);
    for (const std::string& folder : AsideFolders()) testsupport::RemoveIfPresent(folder);
    for (const std::string& folder : CleanupFolders()) testsupport::RemoveIfPresent(folder);
}

// The client's folders, links and registrations as an install leaves them, all removed again
// by Remove() (also when a test ends early).
class Install {
public:
    Install() { Remove(); }
    ~Install() { Remove(); }
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

    // The base folder with the built uninstall.exe, a stand-in client (this build's, or the
    // one at clientSource) and some data.
    void LayOutBaseFolder(const std::string& clientSource = std::string()) {
        CopyProgram("uninstall.exe", BaseFolder() + "\\uninstall.exe");
        if (clientSource.empty()) {
            CopyProgram("VantorelClient.exe", BaseFolder() + "\\VantorelClient.exe");
        } else {
            const std::string client = testsupport::ReadFileBytes(clientSource);
            ASSERT_FALSE(client.empty()) << "no stand-in client at " << clientSource;
            WriteFile(BaseFolder() + "\\VantorelClient.exe", client);
        }
        WriteFile(BaseFolder() + "\\logo.ico", "icon");
        WriteFile(BaseFolder() + "\\data\\settings.ini", "[client]\r\nport=7000\r\n");
        WriteFile(BaseFolder() + "\\data\\cache\\deep\\blob.bin", std::string(5000, 'b'));
        ASSERT_TRUE(testsupport::MakeFolders(BaseFolder() + "\\empty"));
    }
    void LayOutV2Folder() {
        WriteFile(V2Folder() + "\\old.dat", "old generation");
        WriteFile(V2Folder() + "\\logs\\client.log", "log");
    }
    void LayOutLinks() {
        WriteFile(DesktopLink(), "desktop link");
        WriteFile(MenuLink(), "menu link");
    }
    void LayOutRegistrations() {
        SetString(HKEY_CURRENT_USER, kEntryKey, "DisplayName", "Vantorel Client");
        SetString(HKEY_CURRENT_USER, kEntryKey, "UninstallString",
                  "\"" + BaseFolder() + "\\uninstall.exe\" -copy");
        SetString(HKEY_CURRENT_USER, kEntryKey, "QuietUninstallString",
                  "\"" + BaseFolder() + "\\uninstall.exe\" -copy -wait");
        SetString(HKEY_CURRENT_USER, kV2EntryKey, "DisplayName", "Vantorel Client V2");
        SetString(HKEY_CURRENT_USER, kSchemeKey, "URL Protocol", "");
        SetString(HKEY_CURRENT_USER, std::string(kSchemeKey) + "\\DefaultIcon", "",
                  "VantorelClient.exe,1");
        SetString(HKEY_CURRENT_USER, std::string(kSchemeKey) + "\\shell\\open\\command", "",
                  "\"" + BaseFolder() + "\\VantorelClient.exe\" %1");
    }
    void LayOutAll(const std::string& clientSource = std::string()) {
        LayOutBaseFolder(clientSource);
        LayOutV2Folder();
        LayOutLinks();
        LayOutRegistrations();
    }

    static void Remove() {
        EndUninstallProcesses();
        testsupport::RemoveIfPresent(BaseFolder());
        testsupport::RemoveIfPresent(V2Folder());
        RemoveDirectoryW(Wide(RootFolder()).c_str());
        testsupport::RemoveIfPresent(DesktopLink());
        testsupport::RemoveIfPresent(MenuLink());
        testsupport::DeleteRegistryTree(HKEY_CURRENT_USER, kEntryKey);
        testsupport::DeleteRegistryTree(HKEY_CURRENT_USER, kV2EntryKey);
        testsupport::DeleteRegistryTree(HKEY_CURRENT_USER, kSchemeKey);
    }
};

// Sets an environment variable of this process, which started programs inherit; puts it back.
class EnvironmentOverride {
public:
    EnvironmentOverride(const wchar_t* name, const std::wstring& value) : m_name(name) {
        std::vector<wchar_t> old(32768);
        const DWORD length = GetEnvironmentVariableW(name, old.data(), static_cast<DWORD>(old.size()));
        m_had = length > 0 && length < old.size();
        if (m_had) m_old.assign(old.data(), length);
        SetEnvironmentVariableW(name, value.c_str());
    }
    EnvironmentOverride(const char* name, const std::string& value)
        : EnvironmentOverride(Wide(name).c_str(), Wide(value)) {}
    ~EnvironmentOverride() { SetEnvironmentVariableW(m_name.c_str(), m_had ? m_old.c_str() : nullptr); }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    std::wstring m_name;
    bool m_had = false;
    std::wstring m_old;
};

// The stand-in Restart Manager (rstrtmgr.dll of the test programs) names the holders the second
// variable lists ("<process id>:<name>", several joined by "|") when asked about the file the
// first names, and none otherwise.
constexpr wchar_t kStandInHeldFileVariable[] = L"VANTOREL_RM_HELD_FILE";
constexpr wchar_t kStandInHoldersVariable[] = L"VANTOREL_RM_HOLDERS";

// What a test sees of the installed client: which of its parts are present.
struct InstallState {
    bool baseFolder, v2Folder, desktopLink, menuLink, entry, v2Entry, scheme;
    static InstallState Now() {
        return {testsupport::PathExists(BaseFolder()), testsupport::PathExists(V2Folder()),
                testsupport::PathExists(DesktopLink()), testsupport::PathExists(MenuLink()),
                KeyExists(HKEY_CURRENT_USER, kEntryKey), KeyExists(HKEY_CURRENT_USER, kV2EntryKey),
                KeyExists(HKEY_CURRENT_USER, kSchemeKey)};
    }
    static InstallState All(bool present) {
        return {present, present, present, present, present, present, present};
    }
    bool operator==(const InstallState& o) const {
        return baseFolder == o.baseFolder && v2Folder == o.v2Folder &&
               desktopLink == o.desktopLink && menuLink == o.menuLink && entry == o.entry &&
               v2Entry == o.v2Entry && scheme == o.scheme;
    }
};
inline std::ostream& operator<<(std::ostream& out, const InstallState& s) {
    return out << "{base " << s.baseFolder << ", V2 " << s.v2Folder << ", desktop link "
               << s.desktopLink << ", menu link " << s.menuLink << ", entry " << s.entry
               << ", V2 entry " << s.v2Entry << ", scheme " << s.scheme << "}";
}

struct RunResult {
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD elapsedMs = 0;
};

// Runs a program to its end (at most timeoutMs, scaled for the bench) and times it from the start request.
inline RunResult Run(const std::string& program, const std::string& arguments,
                     const std::string& folder, DWORD timeoutMs = 15000) {
    RunResult result;
    const ULONGLONG start = GetTickCount64();
    testsupport::StartedProcess process = testsupport::StartedProcess::Start(program, arguments, folder);
    if (!process.ok()) {
        // Said apart from a run that does not end, which the callers' checks report.
        ADD_FAILURE() << program << " " << arguments << " did not start (error " << process.StartError() << ")";
        return result;
    }
    result.ended = process.WaitForExit(timeoutMs);
    result.elapsedMs = static_cast<DWORD>(GetTickCount64() - start);
    result.exitCode = process.ExitCode();
    return result;
}

// Runs uninstall_faults.exe (uninstall.exe with fault injection) as the second run: no
// argument, in the temp folder, with VANTOREL_FAULT_PLAN set to plan for it alone.
inline RunResult RunWithFaultPlan(const std::string& plan, DWORD timeoutMs = 15000) {
    SetEnvironmentVariableW(L"VANTOREL_FAULT_PLAN", Wide(plan).c_str());
    const RunResult result =
        Run(testsupport::TestProgramPath("uninstall_faults.exe"), "", TempFolder(), timeoutMs);
    SetEnvironmentVariableW(L"VANTOREL_FAULT_PLAN", nullptr);
    return result;
}

// Waits for the end of every process of that image name running now (each one's handle, not
// the name's absence); false when one still runs after timeoutMs.
inline bool WaitUntilNoProcess(const char* imageName, DWORD timeoutMs) {
    std::vector<tavrene::UniqueHandle> running;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    const tavrene::UniqueHandle snapshotOwner(snapshot);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (!tavrene::ImageNameMatches(entry.szExeFile, imageName)) continue;
        // One that cannot be opened has ended since the snapshot.
        tavrene::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID));
        if (process) running.push_back(std::move(process));
    }
    const ULONGLONG deadline = GetTickCount64() + testsupport::ScaledMs(timeoutMs);
    for (const tavrene::UniqueHandle& process : running) {
        const ULONGLONG now = GetTickCount64();
        const DWORD leftMs = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        if (WaitForSingleObject(process.get(), leftMs) != WAIT_OBJECT_0) return false;
    }
    return true;
}

// Opens a file or folder the way a program that holds it for good does: no delete sharing (a
// folder as a command prompt working in it holds it).
inline tavrene::UniqueHandle Hold(const std::string& path) {
    const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return tavrene::UniqueHandle(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

// Runs one of the entry's commands (UninstallString or QuietUninstallString) from the temp
// folder, as the programs list or a package manager does, and gives its exit code once it has
// ended (a waiting one ends with the uninstall's outcome); STILL_ACTIVE when it does not end.
// firstRunId, when given, gets the started process's id.
inline DWORD RunTheEntryCommand(const char* valueName, DWORD timeoutMs = 30000, DWORD* firstRunId = nullptr) {
    std::string command;
    if (!testsupport::ReadRegistryText(HKEY_CURRENT_USER, kEntryKey, valueName, command)) {
        ADD_FAILURE() << "the entry has no " << valueName;
        return STILL_ACTIVE;
    }
    std::wstring wideCommand = Wide(command);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    if (wideCommand.empty() ||
        !testsupport::CreateProcessTryingAgain(wideCommand, FALSE, 0, Wide(TempFolder()).c_str(), &startup, &created)) {
        ADD_FAILURE() << command << ": the entry starts no uninstaller (error " << GetLastError() << ")";
        return STILL_ACTIVE;
    }
    const tavrene::UniqueHandle process(created.hProcess);
    CloseHandle(created.hThread);
    if (firstRunId != nullptr) *firstRunId = created.dwProcessId;
    EXPECT_EQ(WaitForSingleObject(process.get(), testsupport::ScaledMs(timeoutMs)), WAIT_OBJECT_0);
    DWORD exitCode = STILL_ACTIVE;
    GetExitCodeProcess(process.get(), &exitCode);
    return exitCode;
}

// Runs program in a job of its own and ends the whole job (the run and everything it started)
// the moment the run returns, as deployment agents, a log-off or a shutdown do; with
// allowBreakaway, the job lets the processes it holds start others outside it, as many agents'
// jobs do.
inline RunResult RunInAJobEndedAtReturn(const std::string& program, const std::string& arguments,
                                      const std::string& folder, bool allowBreakaway = false) {
    RunResult result;
    const tavrene::UniqueHandle job(CreateJobObjectA(nullptr, nullptr));
    EXPECT_TRUE(job);
    if (job && allowBreakaway) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        EXPECT_TRUE(SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)))
            << GetLastError();
    }
    // Wide: a profile the ANSI code page cannot name stays itself.
    std::wstring commandLine = Wide("\"" + program + "\" " + arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    if (!job || !testsupport::CreateProcessTryingAgain(commandLine, FALSE, CREATE_SUSPENDED, Wide(folder).c_str(),
                                                       &startup, &created)) {
        ADD_FAILURE() << program << " " << arguments << " did not start (error " << GetLastError() << ")";
        return result;
    }
    const tavrene::UniqueHandle process(created.hProcess);
    const tavrene::UniqueHandle thread(created.hThread);
    EXPECT_TRUE(AssignProcessToJobObject(job.get(), process.get())) << GetLastError();
    ResumeThread(thread.get());
    result.ended = WaitForSingleObject(process.get(), testsupport::ScaledMs(30000)) == WAIT_OBJECT_0;
    TerminateJobObject(job.get(), 9);
    GetExitCodeProcess(process.get(), &result.exitCode);
    // Ended means gone: what the job's processes held (the lock among it) is let go only once
    // the last of them has ended.
    const ULONGLONG deadline = GetTickCount64() + testsupport::ScaledMs(10000);
    for (;;) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
        if (!QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &accounting,
                                       sizeof(accounting), nullptr)) {
            ADD_FAILURE() << "the job's processes cannot be counted (error " << GetLastError() << ")";
            break;
        }
        if (accounting.ActiveProcesses == 0) break;
        if (GetTickCount64() > deadline) {
            ADD_FAILURE() << accounting.ActiveProcesses << " process(es) of the ended job still run";
            break;
        }
        Sleep(10);
    }
    return result;
}

constexpr wchar_t kRunOnceKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// The "!" keeps the value until its command has run to success.
constexpr wchar_t kRunOnceValue[] = L"!Tavrene VantorelClient uninstall";

// The per-user run-once command (the "-leftover" cleanup) the uninstall left; empty when there is none.
inline std::wstring RunOnceCommand() {
    wchar_t value[2048] = {};
    DWORD size = sizeof(value) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_CURRENT_USER, kRunOnceKey, kRunOnceValue, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS) {
        return std::wstring();
    }
    return value;
}

inline void DeleteRunOnceCommand() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunOnceKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, kRunOnceValue);
    RegCloseKey(key);
}

// Runs the run-once command as the next logon does for a value whose name starts with "!": the
// command run to its end, then the value deleted where it succeeded; its exit code, or
// STILL_ACTIVE. The command must be at most the 260 characters the system runs. Then waits
// for the end of the copy the command started, which removes the command's folder once the
// command has ended.
inline DWORD RunTheRunOnceCommandAsALogonDoes() {
    std::wstring command = RunOnceCommand();
    if (command.empty()) {
        ADD_FAILURE() << "no run-once command";
        return STILL_ACTIVE;
    }
    EXPECT_LE(command.size(), 260u) << "a run-once command longer than the system runs";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    if (!testsupport::CreateProcessTryingAgain(command, FALSE, 0, nullptr, &startup, &created)) {
        ADD_FAILURE() << "the run-once command starts nothing (error " << GetLastError() << ")";
        return STILL_ACTIVE;
    }
    const tavrene::UniqueHandle process(created.hProcess);
    CloseHandle(created.hThread);
    EXPECT_EQ(WaitForSingleObject(process.get(), testsupport::ScaledMs(30000)), WAIT_OBJECT_0);
    DWORD exitCode = STILL_ACTIVE;
    GetExitCodeProcess(process.get(), &exitCode);
    if (exitCode == 0) DeleteRunOnceCommand();
    EXPECT_TRUE(WaitUntilNoProcess(kCopyImageName, 30000)) << "the run-once command's copy does not end";
    return exitCode;
}

// True where a job ended the copy between the run-once command's deletion and the removal of
// its program's folder, which cannot go at once with it: the command is gone while the log's
// last run-once line still says it was written. That cut alone leaves the folder behind.
inline bool CutBetweenTheCommandAndItsProgram(const std::string& log) {
    static const std::string kWritten = "] run-once cleanup: written\r\n";
    const size_t last = log.rfind("] run-once cleanup: ");
    return RunOnceCommand().empty() && last != std::string::npos && log.compare(last, kWritten.size(), kWritten) == 0;
}

// Starts one of the entry's commands ("<program>" <arguments>) from the temp folder, as
// RunTheEntryCommand does, without waiting; not ok() when the entry has no such command or it
// starts nothing.
inline testsupport::StartedProcess StartTheEntryCommand(const char* valueName) {
    std::string command;
    if (!testsupport::ReadRegistryText(HKEY_CURRENT_USER, kEntryKey, valueName, command)) {
        ADD_FAILURE() << "the entry has no " << valueName;
        return testsupport::StartedProcess();
    }
    const size_t close = command.find('"', 1);
    if (command.empty() || command[0] != '"' || close == std::string::npos) {
        ADD_FAILURE() << command << ": not a quoted program and its arguments";
        return testsupport::StartedProcess();
    }
    const size_t arguments = command.find_first_not_of(' ', close + 1);
    return testsupport::StartedProcess::Start(command.substr(1, close - 1),
                                              arguments == std::string::npos ? "" : command.substr(arguments),
                                              TempFolder());
}

// Every entry under folder by its path relative to it: "folder", or "file", its read-only
// attribute and its bytes; what a test compares to see a tree left exactly as it was.
inline void SnapshotTree(const std::string& folder, const std::string& relative,
                         std::map<std::string, std::string>& entries) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((Wide(folder) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    const tavrene::UniqueFindHandle searchOwner(search);
    do {
        const std::string name = Utf8(found.cFileName);
        if (name == "." || name == "..") continue;
        const std::string path = folder + "\\" + name;
        const std::string key = relative.empty() ? name : relative + "\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            entries[key] = "folder";
            SnapshotTree(path, key, entries);
        } else {
            entries[key] = std::string("file ") + ((found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? "r " : "- ") +
                           testsupport::ReadFileBytes(path);
        }
    } while (FindNextFileW(search, &found));
}
inline std::map<std::string, std::string> SnapshotTree(const std::string& folder) {
    std::map<std::string, std::string> entries;
    SnapshotTree(folder, std::string(), entries);
    return entries;
}

// The text as a regular expression that matches it alone.
inline std::string RegexEscaped(const std::string& text) {
    static const std::regex special("[.^$|()\\[\\]{}*+?\\\\]");
    return std::regex_replace(text, special, "\\$&");
}

// The outcome log, where every run appends "<time> <run>[<process id>] <step>: <result>" lines.
inline std::string OutcomeLogPath() { return TempFolder() + "tav_cli_uninstall.log"; }

// The outcome log's lines without their times: "<run>[<process id>] <step>: <result>".
inline std::vector<std::string> OutcomeLogLines() {
    constexpr size_t kTimeWidth = 20;  // "YYYY-MM-DD HH:MM:SS "
    std::istringstream text(testsupport::ReadFileBytes(OutcomeLogPath()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line.size() > kTimeWidth ? line.substr(kTimeWidth) : line);
    }
    return lines;
}

// Index of the first outcome log line (as OutcomeLogLines gives it) that matches pattern, or
// lines.size() when none does.
inline size_t FindLogLine(const std::vector<std::string>& lines, const std::regex& pattern, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (std::regex_match(lines[i], pattern)) return i;
    }
    return lines.size();
}

// Waits until the outcome log holds a line (without its time) that matches pattern whole: the
// event a run reports there. False when none has come within timeoutMs (scaled).
inline bool WaitForLogLine(const std::regex& pattern, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + testsupport::ScaledMs(timeoutMs);
    for (;;) {
        const std::vector<std::string> lines = OutcomeLogLines();
        if (FindLogLine(lines, pattern) < lines.size()) return true;
        if (GetTickCount64() > deadline) return false;
        Sleep(20);
    }
}

// The line a removal run writes first once it holds the per-user lock, where it finds the client
// installed: from then on no other uninstall of the client can start removing.
inline const std::regex& RemovalHoldsTheLockLine() {
    static const std::regex line("removal\\[\\d+\\] quit request to the client's windows: sent");
    return line;
}

// Another program's hold on the outcome log's lock (one byte far past the log's end), for the
// owner's lifetime or until Release(); the log is made, empty, when missing.
class OutcomeLogLockHold {
public:
    OutcomeLogLockHold() {
        if (!testsupport::PathExists(OutcomeLogPath())) testsupport::WriteFileBytes(OutcomeLogPath(), "");
        const HANDLE log = CreateFileW(Wide(OutcomeLogPath()).c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (log == INVALID_HANDLE_VALUE) return;
        m_log.reset(log);
        m_range.OffsetHigh = 0x7FFFFFFF;
        m_held = LockFileEx(m_log.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &m_range) != FALSE;
    }
    ~OutcomeLogLockHold() { Release(); }
    OutcomeLogLockHold(const OutcomeLogLockHold&) = delete;
    OutcomeLogLockHold& operator=(const OutcomeLogLockHold&) = delete;
    bool Held() const { return m_held; }
    // Lets go of the lock; true when it was held and is now free.
    bool Release() {
        const bool released = m_held && UnlockFileEx(m_log.get(), 0, 1, 0, &m_range) != FALSE;
        m_held = false;
        return released;
    }

private:
    tavrene::UniqueHandle m_log;
    OVERLAPPED m_range = {};
    bool m_held = false;
};

// Waits for the copy that an ended first run ("-copy" without "-wait": the process firstRunId,
// whose handle the caller still holds) started: until the copy has written its last line (its
// result, or that another uninstall held the lock), then until its process has ended, each
// within timeoutMs (scaled). False at once when the first run started no copy, and when a bound
// passes; seen holds the two runs' lines either way.
inline bool WaitForCopiedRun(DWORD firstRunId, DWORD timeoutMs, std::string& seen) {
    const auto startsWith = [](const std::string& text, const std::string& start) {
        return text.compare(0, start.size(), start) == 0;
    };
    const auto endsWith = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() &&
               text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    const std::string firstRun = "copy[" + std::to_string(firstRunId) + "] ";
    const ULONGLONG deadline = GetTickCount64() + testsupport::ScaledMs(timeoutMs);
    std::string copy;  // the copy's "removal[<id>] ", once it has written its first line
    for (;;) {
        const std::vector<std::string> lines = OutcomeLogLines();
        // The first run's lines begin at the last start line of its tag: an earlier process of
        // the same id ended before it began.
        size_t begin = lines.size();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == firstRun + "run: started") begin = i;
        }
        seen = begin == lines.size() ? "no line of " + firstRun + "in " + OutcomeLogPath() + "\n"
                                     : std::string();
        bool copyStarted = false;
        bool copyDone = false;
        for (size_t i = begin; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (startsWith(line, firstRun)) {
                copyStarted = copyStarted ||
                              (startsWith(line, firstRun + "start ") && endsWith(line, ": done"));
            } else if (copy.empty() && startsWith(line, "removal[") &&
                       endsWith(line, "] run: started")) {
                copy = line.substr(0, line.find(']') + 2);
            } else if (copy.empty() || !startsWith(line, copy)) {
                continue;
            } else {
                copyDone = copyDone || startsWith(line, copy + "result: ") ||
                           startsWith(line, copy + "lock: ");
            }
            seen += line + "\n";
        }
        if (!copyStarted) return false;
        if (copyDone) break;
        if (GetTickCount64() > deadline) return false;
        Sleep(50);
    }
    // Nothing follows the last line but the process's end. An id that a new process took since
    // names another image.
    const DWORD copyId = std::strtoul(copy.c_str() + copy.find('[') + 1, nullptr, 10);
    const tavrene::UniqueHandle process(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, copyId));
    wchar_t image[MAX_PATH] = {};
    DWORD length = MAX_PATH;
    if (!process || !QueryFullProcessImageNameW(process.get(), 0, image, &length)) return true;
    const std::wstring path(image, length);
    const std::wstring imageName = path.substr(path.find_last_of(L'\\') + 1);
    if (!tavrene::ImageNameMatches(imageName, kCopyImageName)) return true;
    if (WaitForSingleObject(process.get(), testsupport::ScaledMs(timeoutMs)) == WAIT_OBJECT_0) {
        return true;
    }
    seen += "the copy (process " + std::to_string(copyId) + ") still runs after its last line\n";
    return false;
}

// The command line and current folder of another process of this build's bitness, read from
// its process parameters; false when they cannot be read.
inline bool ReadProcessStartText(uint32_t processId, std::wstring& commandLine,
                                 std::wstring& currentFolder) {
    // PEB.ProcessParameters, and in the parameters the current folder's DOS path and the
    // command line, for this bitness.
#ifdef _WIN64
    constexpr size_t kParametersOffset = 0x20, kCurrentFolderOffset = 0x38, kCommandLineOffset = 0x70;
#else
    constexpr size_t kParametersOffset = 0x10, kCurrentFolderOffset = 0x24, kCommandLineOffset = 0x40;
#endif
    using QueryProcess = NTSTATUS(WINAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<QueryProcess>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    const tavrene::UniqueHandle process(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    if (!query || !process) return false;
    PROCESS_BASIC_INFORMATION basic = {};
    if (query(process.get(), ProcessBasicInformation, &basic, sizeof(basic), nullptr) != 0) {
        return false;
    }
    ULONG_PTR parameters = 0;
    SIZE_T read = 0;
    if (!ReadProcessMemory(process.get(),
                           reinterpret_cast<const char*>(basic.PebBaseAddress) + kParametersOffset,
                           &parameters, sizeof(parameters), &read)) {
        return false;
    }
    const auto readText = [&](ULONG_PTR address, std::wstring& text) {
        UNICODE_STRING remote = {};
        if (!ReadProcessMemory(process.get(), reinterpret_cast<const void*>(address), &remote,
                               sizeof(remote), &read)) {
            return false;
        }
        text.assign(remote.Length / sizeof(wchar_t), L'\0');
        return remote.Length == 0 ||
               ReadProcessMemory(process.get(), remote.Buffer, &text[0], remote.Length, &read);
    };
    return readText(parameters + kCommandLineOffset, commandLine) &&
           readText(parameters + kCurrentFolderOffset, currentFolder);
}


// ---- Snapshots: every file, folder, registry key and value under some roots -------------

using Snapshot = std::map<std::string, std::string>;

inline void AddFolder(Snapshot& snapshot, const std::string& folder,
                      const std::vector<std::string>& skip = {}) {
    for (const std::string& skipped : skip) {
        if (lstrcmpiW(Wide(skipped).c_str(), Wide(folder).c_str()) == 0) return;
    }
    snapshot[folder] = "folder";
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW((Wide(folder) + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    const tavrene::UniqueFindHandle searchOwner(search);
    do {
        const std::string name = Utf8(entry.cFileName);
        if (name == "." || name == "..") continue;
        const std::string path = folder + "\\" + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            AddFolder(snapshot, path, skip);
        } else {
            snapshot[path] = "file:" + testsupport::ReadFileBytes(path);
        }
    } while (FindNextFileW(search, &entry));
}

inline void AddKey(Snapshot& snapshot, HKEY root, const std::string& rootName,
                   const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, Wide(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    const std::string shown = rootName + "\\" + path;
    snapshot[shown] = "key";
    for (DWORD i = 0;; ++i) {
        static wchar_t name[16384];
        DWORD nameLength = sizeof(name) / sizeof(name[0]);
        static BYTE data[65536];
        DWORD dataLength = sizeof(data);
        DWORD type = 0;
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &dataLength) !=
            ERROR_SUCCESS) {
            break;
        }
        snapshot[shown + " : " + Utf8(std::wstring(name, nameLength))] =
            "value:" + std::to_string(type) + ":" + std::string(reinterpret_cast<char*>(data), dataLength);
    }
    std::vector<std::string> subKeys;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = sizeof(name) / sizeof(name[0]);
        if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        subKeys.push_back(Utf8(std::wstring(name, nameLength)));
    }
    RegCloseKey(key);
    for (const std::string& subKey : subKeys) AddKey(snapshot, root, rootName, path + "\\" + subKey);
}

// Drops from the snapshot the entry at path (a file, folder or "HKCU\\key") with everything
// under it; false when there was no such entry.
inline bool Forget(Snapshot& snapshot, const std::string& path) {
    bool found = false;
    for (auto it = snapshot.begin(); it != snapshot.end();) {
        const std::string& item = it->first;
        const bool under = item.compare(0, path.size(), path) == 0 &&
                           (item.size() == path.size() || item.compare(path.size(), 1, "\\") == 0 ||
                            item.compare(path.size(), 3, " : ") == 0);
        found = found || under;
        it = under ? snapshot.erase(it) : std::next(it);
    }
    return found;
}

// The differences between two snapshots, one line each; empty when they are equal.
inline std::string Differences(const Snapshot& expected, const Snapshot& actual) {
    std::ostringstream text;
    for (const auto& item : expected) {
        const auto found = actual.find(item.first);
        if (found == actual.end()) text << "missing: " << item.first << "\n";
        else if (found->second != item.second) text << "changed: " << item.first << "\n";
    }
    for (const auto& item : actual) {
        if (!expected.count(item.first)) text << "added: " << item.first << "\n";
    }
    return text.str();
}

// Things around the install that the uninstall must leave as they are.
class Neighbours {
public:
    Neighbours() {
        Remove();
        WriteFile(RootFolder() + "\\OtherProduct\\keep.txt", "other product");
        WriteFile(RootFolder() + "\\notes.txt", "notes");
        WriteFile(RootFolder() + "\\VantorelClient_V3\\keep.txt", "next generation");
        WriteFile(RootFolder() + "\\VantorelClient.txt", "same stem");
        WriteFile(LocalAppData() + "\\VantorelClient\\keep.txt", "not under Tavrene");
        WriteFile(Desktop() + "\\Vantorel Client (2).lnk", "decoy");
        WriteFile(Desktop() + "\\Vantorel Client.url", "decoy");
        WriteFile(Programs() + "\\Tavrene\\Vantorel Client.lnk", "in a subfolder");
        WriteFile(CommonDesktop() + "\\Vantorel Client.lnk", "all users");
        WriteFile(CommonPrograms() + "\\Vantorel Client.lnk", "all users");
        SetString(HKEY_CURRENT_USER, Uninstall("Tavrene VantorelClient_V3"), "DisplayName", "v3");
        SetString(HKEY_CURRENT_USER, Uninstall("VantorelClient"), "DisplayName", "no prefix");
        SetString(HKEY_CURRENT_USER, Uninstall("Tavrene Other"), "DisplayName", "other");
        SetString(HKEY_CURRENT_USER, kUninstallKey, "NeighbourValue", "stays");
        SetString(HKEY_CURRENT_USER, Classes("vantorellaunch2"), "URL Protocol", "");
        SetString(HKEY_CURRENT_USER, Classes(".vantorel"), "", "vantorellaunch");
        SetString(HKEY_LOCAL_MACHINE, Uninstall("Tavrene VantorelClient"), "DisplayName", "machine");
        SetString(HKEY_LOCAL_MACHINE, Classes("vantorellaunch") + "\\DefaultIcon", "", "machine");
    }
    ~Neighbours() { Remove(); }

    // Everything the uninstall may look at or near, files and registry.
    static Snapshot Take() {
        Snapshot snapshot;
        std::string temp = TempFolder();
        temp.pop_back();
        AddFolder(snapshot, LocalAppData(), {temp});
        AddFolder(snapshot, Desktop());
        AddFolder(snapshot, Programs());
        AddFolder(snapshot, CommonDesktop());
        AddFolder(snapshot, CommonPrograms());
        AddKey(snapshot, HKEY_CURRENT_USER, "HKCU", kUninstallKey);
        AddKey(snapshot, HKEY_CURRENT_USER, "HKCU", kClassesKey);
        AddKey(snapshot, HKEY_LOCAL_MACHINE, "HKLM", kUninstallKey);
        AddKey(snapshot, HKEY_LOCAL_MACHINE, "HKLM", Classes("vantorellaunch"));
        return snapshot;
    }

private:
    static std::string Desktop() { return ShellFolder(CSIDL_DESKTOPDIRECTORY); }
    static std::string Programs() { return ShellFolder(CSIDL_PROGRAMS); }
    static std::string CommonDesktop() { return ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY); }
    static std::string CommonPrograms() { return ShellFolder(CSIDL_COMMON_PROGRAMS); }
    static std::string Uninstall(const std::string& entry) {
        return std::string(kUninstallKey) + "\\" + entry;
    }
    static std::string Classes(const std::string& key) { return std::string(kClassesKey) + "\\" + key; }

    static void Remove() {
        testsupport::RemoveIfPresent(RootFolder() + "\\OtherProduct");
        testsupport::RemoveIfPresent(RootFolder() + "\\notes.txt");
        testsupport::RemoveIfPresent(RootFolder() + "\\VantorelClient_V3");
        testsupport::RemoveIfPresent(RootFolder() + "\\VantorelClient.txt");
        RemoveDirectoryW(Wide(RootFolder()).c_str());
        testsupport::RemoveIfPresent(LocalAppData() + "\\VantorelClient");
        testsupport::RemoveIfPresent(Desktop() + "\\Vantorel Client (2).lnk");
        testsupport::RemoveIfPresent(Desktop() + "\\Vantorel Client.url");
        testsupport::RemoveIfPresent(Programs() + "\\Tavrene");
        testsupport::RemoveIfPresent(CommonDesktop() + "\\Vantorel Client.lnk");
        testsupport::RemoveIfPresent(CommonPrograms() + "\\Vantorel Client.lnk");
        for (const char* entry : {"Tavrene VantorelClient_V3", "VantorelClient", "Tavrene Other"}) {
            testsupport::DeleteRegistryTree(HKEY_CURRENT_USER, Uninstall(entry));
        }
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, Wide(kUninstallKey).c_str(), 0, KEY_SET_VALUE, &key) == 0) {
            RegDeleteValueW(key, L"NeighbourValue");
            RegCloseKey(key);
        }
        testsupport::DeleteRegistryTree(HKEY_CURRENT_USER, Classes("vantorellaunch2"));
        testsupport::DeleteRegistryTree(HKEY_CURRENT_USER, Classes(".vantorel"));
        testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, Uninstall("Tavrene VantorelClient"));
        testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, Classes("vantorellaunch"));
    }
};

}  // namespace e2e
