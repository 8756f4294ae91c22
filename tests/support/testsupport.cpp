#include "testsupport.h"

#include <sddl.h>
#include <shlobj.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "process/processcontrol.h"

namespace testsupport {

namespace {

constexpr char kUserShellFoldersKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

}  // namespace

std::wstring AnsiToWide(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                           &wide[0], static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return wide;
}

double TimeScale() {
    static const double scale = [] {
        char text[32] = {};
        const DWORD length = GetEnvironmentVariableA("VANTOREL_TIME_SCALE", text, sizeof text);
        if (length == 0 || length >= sizeof text) return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        return (*end == '\0' && value >= 1.0 && value <= 100.0) ? value : 1.0;
    }();
    return scale;
}

int BenchWine() {
    char text[8] = {};
    const DWORD length = GetEnvironmentVariableA("VANTOREL_EXPECTED_WINE", text, sizeof text);
    if (length == 0 || length >= sizeof text) return 0;
    return std::atoi(text);
}

bool RunningUnderWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

bool EmulatedBench() {
    static const bool emulated = [] {
        char text[8] = {};
        const DWORD length = GetEnvironmentVariableA("VANTOREL_BENCH_EMULATED", text, sizeof text);
        return length > 0 && length < sizeof text && std::string(text) == "1";
    }();
    return emulated;
}

DWORD ScaledMs(DWORD ms) {
    if (ms == 0 || ms == INFINITE) return ms;
    const double scaled = ms * TimeScale();
    return scaled >= static_cast<double>(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(scaled);
}

std::string TestProgramFolder() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder = path;
    return folder.substr(0, folder.find_last_of('\\'));
}

std::string TestProgramPath(const std::string& fileName) {
    return TestProgramFolder() + "\\" + fileName;
}

std::string PeerProgramPath(const std::string& fileName) {
    char folder[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableA("VANTOREL_PEER_PROGRAMS", folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::string();
    std::string path = std::string(folder) + "\\" + fileName;
    for (char& character : path) {
        if (character == '/') character = '\\';
    }
    return path;
}

std::string ReadFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    return static_cast<bool>(file);
}

bool PathExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool MakeFolders(const std::string& path) {
    SHCreateDirectoryExA(nullptr, path.c_str(), nullptr);
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void RemoveIfPresent(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(path.c_str());
        return;
    }
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAA entry;
        const HANDLE search = FindFirstFileA((path + "\\*").c_str(), &entry);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::string name = entry.cFileName;
                if (name != "." && name != "..") RemoveIfPresent(path + "\\" + name);
            } while (FindNextFileA(search, &entry));
            FindClose(search);
        }
    }
    RemoveDirectoryA(path.c_str());
}

std::string NewScratchFolder(const std::string& stem) {
    static unsigned counter = 0;
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    std::ostringstream name;
    name << temp << stem << '-' << GetCurrentProcessId() << '-' << ++counter;
    RemoveIfPresent(name.str());
    MakeFolders(name.str());
    return name.str();
}

std::string CrashLogPath() {
    char common[MAX_PATH] = {};
    SHGetSpecialFolderPathA(nullptr, common, CSIDL_COMMON_APPDATA, FALSE);
    return std::string(common) + "\\Tavrene\\CrashLog.txt";
}

std::string ReadCrashLog() { return ReadFileBytes(CrashLogPath()); }

std::vector<std::string> NewCrashLogRecords(const std::string& before) {
    const std::string now = ReadCrashLog();
    std::vector<std::string> records;
    if (now.compare(0, before.size(), before) != 0) return records;
    size_t position = before.size();
    while (position < now.size()) {
        const size_t end = now.find("\r\r\n", position);
        if (end == std::string::npos) {
            records.push_back(now.substr(position));
            break;
        }
        records.push_back(now.substr(position, end + 3 - position));
        position = end + 3;
    }
    return records;
}

void DeleteRegistryTree(HKEY root, const std::string& path) {
    RegDeleteTreeA(root, path.c_str());
    RegDeleteKeyA(root, path.c_str());
}

bool ReadRegistryValue(HKEY root, const std::string& path, const std::string& name, DWORD& type,
                       std::string& data) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    const tavrene::UniqueHkey owner(key);
    DWORD size = 0;
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        return false;
    }
    data.assign(size, '\0');
    return RegQueryValueExA(key, name.c_str(), nullptr, &type,
                            reinterpret_cast<BYTE*>(&data[0]), &size) == ERROR_SUCCESS;
}

void StartedProcess::EndIfRunning() noexcept {
    if (m_process && WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(m_process.get(), 99);
        WaitForSingleObject(m_process.get(), 5000);
    }
}

StartedProcess::~StartedProcess() { EndIfRunning(); }

StartedProcess& StartedProcess::operator=(StartedProcess&& other) noexcept {
    if (this != &other) {
        EndIfRunning();
        m_process = std::move(other.m_process);
        m_id = other.m_id;
        m_startError = other.m_startError;
    }
    return *this;
}

StartedProcess StartedProcess::Start(const std::string& program, const std::string& arguments,
                                     const std::string& workingFolder) {
    StartedProcess started;
    std::string commandLine = "\"" + program + "\"";
    if (!arguments.empty()) commandLine += " " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    if (CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                       workingFolder.empty() ? nullptr : workingFolder.c_str(), &startup,
                       &created)) {
        started.m_process.reset(created.hProcess);
        CloseHandle(created.hThread);
        started.m_id = created.dwProcessId;
    } else {
        started.m_startError = GetLastError();
    }
    return started;
}

bool StartedProcess::WaitForExit(DWORD timeoutMs) {
    return m_process && WaitForSingleObject(m_process.get(), ScaledMs(timeoutMs)) == WAIT_OBJECT_0;
}

DWORD StartedProcess::ExitCode() const {
    DWORD code = STILL_ACTIVE;
    if (m_process) GetExitCodeProcess(m_process.get(), &code);
    return code;
}

bool StartedProcess::WaitUntilIdle(DWORD timeoutMs) {
    return m_process && WaitForInputIdle(m_process.get(), ScaledMs(timeoutMs)) == 0;
}

StartedProcess StartStandInClient(const std::string& clientExePath, const std::string& options) {
    StartedProcess client = StartedProcess::Start(clientExePath, options);
    if (client.ok()) client.WaitUntilIdle();
    return client;
}

void EndAllStandInClients() {
    tavrene::ProcessControl processes;
    processes.TerminateProcessesByName("VantorelClient");
    uint32_t remaining = 0;
    for (int i = 0; i < 50; ++i) {
        processes.FindProcessByName("VantorelClient", &remaining);
        if (remaining == 0) break;
        Sleep(20);
    }
}

TempVariablesOverride::TempVariablesOverride(const std::wstring& folder) {
    for (Saved& saved : m_saved) {
        const DWORD needed = GetEnvironmentVariableW(saved.name, nullptr, 0);
        if (needed > 0) {
            std::vector<wchar_t> buffer(needed + 1, L'\0');
            GetEnvironmentVariableW(saved.name, buffer.data(), needed + 1);
            saved.had = true;
            saved.value = buffer.data();
        }
        SetEnvironmentVariableW(saved.name, folder.c_str());
    }
}

TempVariablesOverride::~TempVariablesOverride() {
    for (const Saved& saved : m_saved) {
        SetEnvironmentVariableW(saved.name, saved.had ? saved.value.c_str() : nullptr);
    }
}

ShellFolderOverride::ShellFolderOverride(const std::string& valueName, const std::string& path,
                                         HKEY root)
    : ShellFolderOverride(valueName, AnsiToWide(path), root) {}

ShellFolderOverride::ShellFolderOverride(const std::string& valueName, const std::wstring& path,
                                         HKEY root)
    : m_valueName(valueName), m_root(root) {
    m_hadValue = ReadRegistryValue(m_root, kUserShellFoldersKey, valueName, m_type, m_data);
    HKEY key = nullptr;
    if (RegCreateKeyExA(m_root, kUserShellFoldersKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    const tavrene::UniqueHkey owner(key);
    const std::wstring name = AnsiToWide(valueName);
    m_set = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) ==
            ERROR_SUCCESS;
}

ShellFolderOverride::~ShellFolderOverride() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(m_root, kUserShellFoldersKey, 0, KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS) {
        return;
    }
    const tavrene::UniqueHkey owner(key);
    if (m_hadValue) {
        RegSetValueExA(key, m_valueName.c_str(), 0, m_type,
                       reinterpret_cast<const BYTE*>(m_data.data()),
                       static_cast<DWORD>(m_data.size()));
    } else {
        RegDeleteValueA(key, m_valueName.c_str());
    }
}

}  // namespace testsupport

namespace testsupport {

std::string CurrentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
    unsigned char buffer[512] = {};
    DWORD size = 0;
    const bool read = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size) != FALSE;
    CloseHandle(token);
    char* text = nullptr;
    if (!read || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        return std::string();
    }
    const std::string sid = text;
    LocalFree(text);
    return sid;
}

}  // namespace testsupport
