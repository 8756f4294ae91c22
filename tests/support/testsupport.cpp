#include "testsupport.h"

#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <iostream>
#include <sstream>

#include "process/processcontrol.h"
#include "text/textconversion.h"

namespace testsupport {

namespace {

// Relative to a root key, so the same text serves HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE in
// ShellFolderOverride.
constexpr char kUserShellFoldersKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

}  // namespace

std::wstring AnsiToWide(const std::string& text) {
    // One UTF-16 unit per input byte is the room offered; the resize below cuts it to what was
    // really written. Empty input makes the call return 0 and so gives empty text.
    std::wstring wide(text.size(), L'\0');
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                           &wide[0], static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return wide;
}

// Empty input and ill-formed input both give an empty string, so callers that accept empty text
// must test for it before the conversion, as StartedProcess::Start does with its working folder.
std::wstring Utf8ToWide(const std::string& text) {
    std::wstring wide;
    return Utf8ToUtf16(text, wide, false) ? wide : std::wstring();
}

std::string WideToUtf8(const std::wstring& text) {
    std::string utf8;
    return Utf16ToUtf8(text, utf8, false) ? utf8 : std::string();
}

// The variable is read once, on the first call; changing it later in the same process has no
// effect.
double TimeScale() {
    static const double scale = [] {
        char text[32] = {};
        const DWORD length = GetEnvironmentVariableA("VANTOREL_TIME_SCALE", text, sizeof text);
        // With a buffer that is too small the call returns the size it needs, not 0, so both ends
        // of the range must be checked before the text is used.
        if (length == 0 || length >= sizeof text) return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        // The whole text must be a number: "2.5" gives 2.5, while "2.5x" stops at the x and falls
        // back to 1, as do "0.5" and "200".
        return (*end == '\0' && value >= 1.0 && value <= 100.0) ? value : 1.0;
    }();
    return scale;
}

// Read afresh on each call, unlike TimeScale. Text that does not start with a number also gives 0,
// the same as an unset variable.
int BenchWine() {
    char text[8] = {};
    const DWORD length = GetEnvironmentVariableA("VANTOREL_EXPECTED_WINE", text, sizeof text);
    if (length == 0 || length >= sizeof text) return 0;
    return std::atoi(text);
}

bool RunningUnderWine() {
    // Wine's ntdll.dll exports wine_get_version and the Windows one does not, so the presence of
    // the export decides.
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

namespace {

// True when the environment variable holds exactly "1".
bool SwitchedOn(const char* name) {
    char text[8] = {};
    const DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
    return length > 0 && length < sizeof text && std::string(text) == "1";
}

}  // namespace

bool EmulatedBench() {
    static const bool emulated = SwitchedOn("VANTOREL_BENCH_EMULATED");
    return emulated;
}

bool FewerSamples() {
    // Once decided the answer stays for the process, so a suite cannot change sample sets halfway.
    static const bool fewer = EmulatedBench() || SwitchedOn("VANTOREL_FEWER_SAMPLES");
    return fewer;
}

DWORD ScaledMs(DWORD ms) {
    if (ms == 0 || ms == INFINITE) return ms;
    const double scaled = ms * TimeScale();
    // The cap keeps a long but finite wait from turning into INFINITE or overflowing the cast. At
    // scale 2.5, 5000 becomes 12500; at scale 100, 50000000 would pass the DWORD range and becomes
    // INFINITE - 1.
    return scaled >= static_cast<double>(INFINITE - 1) ? INFINITE - 1 : static_cast<DWORD>(scaled);
}

std::string TestProgramFolder() {
    // The buffer has room for long paths beyond MAX_PATH; the returned length then trims it before
    // the file name is cut off at the last backslash.
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size())));
    return WideToUtf8(path.substr(0, path.find_last_of(L'\\')));
}

std::string TestProgramPath(const std::string& fileName) {
    return TestProgramFolder() + "\\" + fileName;
}

std::string PeerProgramPath(const std::string& fileName) {
    wchar_t folder[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"VANTOREL_PEER_PROGRAMS", folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::string();
    std::string path = WideToUtf8(folder) + "\\" + fileName;
    // The variable may hold forward slashes; they become backslashes, including those in fileName.
    for (char& character : path) {
        if (character == '/') character = '\\';
    }
    return path;
}

// A missing file and an empty one both give an empty string; use PathExists where the difference
// matters. The sharing mode lets a log be read while another process still has it open for
// writing.
std::string ReadFileBytes(const std::string& path) {
    const std::wstring widePath = Utf8ToWide(path);
    if (widePath.empty()) return std::string();
    // The sharing of the C library's reading open: others may read and write meanwhile.
    const HANDLE opened = CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return std::string();
    const tavrene::UniqueHandle file(opened);
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) bytes.append(buffer, read);
    return bytes;
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
    const std::wstring widePath = Utf8ToWide(path);
    if (widePath.empty()) return false;
    const HANDLE opened = CreateFileW(widePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    const tavrene::UniqueHandle file(opened);
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        // Pieces of at most 1 MiB keep the size within a DWORD: 2.5 MiB goes out as 1, 1 and 0.5
        // MiB. The loop advances by what was really written, and a write of 0 bytes counts as
        // failure because it would otherwise repeat forever.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        if (!::WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

bool PathExists(const std::string& path) {
    const std::wstring widePath = Utf8ToWide(path);
    return !widePath.empty() && GetFileAttributesW(widePath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool MakeFolders(const std::string& path) {
    const std::wstring widePath = Utf8ToWide(path);
    if (widePath.empty()) return false;
    // The result is ignored because an existing folder is reported as an error too. The attributes
    // read afterwards decide, so a plain file with that name gives false.
    SHCreateDirectoryExW(nullptr, widePath.c_str(), nullptr);
    const DWORD attributes = GetFileAttributesW(widePath.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

void RemoveWideIfPresent(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // DeleteFileW refuses a read-only file, so the attributes are reset first.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
        return;
    }
    // A junction or directory link is not entered; only the link itself is removed below, and the
    // contents of its target stay.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW entry;
        const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &entry);
        if (search != INVALID_HANDLE_VALUE) {
            // Closes the search at the end of this block, before RemoveDirectoryW runs, since an
            // open handle on the folder could hold up its removal.
            const tavrene::UniqueFindHandle searchOwner(search);
            do {
                const std::wstring name = entry.cFileName;
                if (name != L"." && name != L"..") RemoveWideIfPresent(path + L"\\" + name);
            } while (FindNextFileW(search, &entry));
        }
    }
    RemoveDirectoryW(path.c_str());
}

}  // namespace

void RemoveIfPresent(const std::string& path) {
    const std::wstring widePath = Utf8ToWide(path);
    if (!widePath.empty()) RemoveWideIfPresent(widePath);
}

std::string NewScratchFolder(const std::string& stem) {
    static unsigned counter = 0;
    wchar_t wideTemp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, wideTemp);
    const std::string temp = WideToUtf8(wideTemp);
    std::ostringstream name;
    // GetTempPathW ends its result with a backslash, so none is added. With stem "copy" in process
    // 1234 the first two calls give copy-1234-1 and copy-1234-2.
    name << temp << stem << '-' << GetCurrentProcessId() << '-' << ++counter;
    // Process ids are reused, so a folder left by an earlier run may carry the same name; removing
    // it first keeps the new one empty.
    RemoveIfPresent(name.str());
    MakeFolders(name.str());
    return name.str();
}

std::string CrashLogPath() {
    wchar_t common[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, common, CSIDL_COMMON_APPDATA, FALSE);
    return WideToUtf8(common) + "\\Tavrene\\CrashLog.txt";
}

std::string ReadCrashLog() { return ReadFileBytes(CrashLogPath()); }

std::vector<std::string> NewCrashLogRecords(const std::string& before) {
    const std::string now = ReadCrashLog();
    std::vector<std::string> records;
    // The earlier content must still be the start of the log. If the log was replaced or
    // shortened, no records are returned, as the old length would point at the wrong place.
    if (now.compare(0, before.size(), before) != 0) return records;
    size_t position = before.size();
    while (position < now.size()) {
        const size_t end = now.find("\r\r\n", position);
        if (end == std::string::npos) {
            // A tail without the ending is kept as a last record: new text "a\r\r\nb" gives
            // "a\r\r\n" and "b".
            records.push_back(now.substr(position));
            break;
        }
        records.push_back(now.substr(position, end + 3 - position));
        position = end + 3;
    }
    return records;
}

void DeleteRegistryTree(HKEY root, const std::string& path) {
    // RegDeleteKeyA cannot delete a key that still has subkeys, so the tree is emptied first.
    // Results are ignored, which makes an absent key harmless.
    RegDeleteTreeA(root, path.c_str());
    RegDeleteKeyA(root, path.c_str());
}

bool ReadRegistryValue(HKEY root, const std::string& path, const std::string& name, DWORD& type,
                       std::string& data) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    const tavrene::UniqueHkey owner(key);
    DWORD size = 0;
    // The first query asks only for the size and the second fetches the bytes. The data stays raw:
    // a REG_DWORD gives four bytes, and text keeps its stored terminator.
    if (RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        return false;
    }
    data.assign(size, '\0');
    return RegQueryValueExA(key, name.c_str(), nullptr, &type,
                            reinterpret_cast<BYTE*>(&data[0]), &size) == ERROR_SUCCESS;
}

bool ReadRegistryText(HKEY root, const std::string& path, const std::string& name, std::string& text) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, Utf8ToWide(path).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    const tavrene::UniqueHkey owner(key);
    const std::wstring wideName = Utf8ToWide(name);
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, wideName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    // Registry text may be stored without a terminator. The extra zero unit guarantees one, so
    // wcslen stops inside the buffer: 6 bytes of "abc" get 4 units.
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, wideName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size) !=
        ERROR_SUCCESS) {
        return false;
    }
    data.resize(std::wcslen(data.c_str()));
    text = WideToUtf8(data);
    // Empty text is a success only when the value itself was empty; otherwise the conversion
    // failed.
    return data.empty() || !text.empty();
}

void StartedProcess::EndIfRunning() noexcept {
    if (m_process && WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(m_process.get(), 99);
        // TerminateProcess returns before the process is gone. Waiting here lets its files be
        // removed afterwards.
        WaitForSingleObject(m_process.get(), 5000);
    }
}

StartedProcess::~StartedProcess() { EndIfRunning(); }

StartedProcess& StartedProcess::operator=(StartedProcess&& other) noexcept {
    // Without this check, assigning an object to itself would terminate its own process.
    if (this != &other) {
        EndIfRunning();
        m_process = std::move(other.m_process);
        m_id = other.m_id;
        m_startError = other.m_startError;
    }
    return *this;
}

bool CreateProcessTryingAgain(std::wstring commandLine, BOOL inheritHandles, DWORD flags,
                              const wchar_t* folder, STARTUPINFOW* startup, PROCESS_INFORMATION* created) {
    constexpr int kAttempts = 3;
    constexpr DWORD kPauseMs = 100;
    for (int attempt = 1;; ++attempt) {
        // CreateProcessW may write into the command line it is given.
        std::wstring writable = commandLine;
        if (CreateProcessW(nullptr, &writable[0], nullptr, nullptr, inheritHandles, flags, nullptr, folder,
                           startup, created)) {
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == kAttempts) {
            SetLastError(error);
            return false;
        }
        std::cout << "[ NOTE     ] a start broke off (error " << error << "), tried again\n";
        Sleep(kPauseMs * attempt);
    }
}

StartedProcess StartedProcess::Start(const std::string& program, const std::string& arguments,
                                     const std::string& workingFolder) {
    StartedProcess started;
    std::string utf8CommandLine = "\"" + program + "\"";
    if (!arguments.empty()) utf8CommandLine += " " + arguments;
    const std::wstring commandLine = Utf8ToWide(utf8CommandLine);
    const std::wstring folder = Utf8ToWide(workingFolder);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    if (!commandLine.empty() && (workingFolder.empty() || !folder.empty()) &&
        CreateProcessTryingAgain(commandLine, FALSE, 0, workingFolder.empty() ? nullptr : folder.c_str(),
                                 &startup, &created)) {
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
    // Also the answer when no process was started, so check ok() before reading STILL_ACTIVE as
    // running.
    DWORD code = STILL_ACTIVE;
    if (m_process) GetExitCodeProcess(m_process.get(), &code);
    return code;
}

bool StartedProcess::WaitUntilIdle(DWORD timeoutMs) {
    return m_process && WaitForInputIdle(m_process.get(), ScaledMs(timeoutMs)) == 0;
}

StartedProcess StartStandInClient(const std::string& clientExePath, const std::string& options) {
    StartedProcess client = StartedProcess::Start(clientExePath, options);
    // The result of the wait is dropped: ok() on the returned object tells that the client
    // started, not that it became idle.
    if (client.ok()) client.WaitUntilIdle();
    return client;
}

void EndAllStandInClients() {
    tavrene::ProcessControl processes;
    processes.TerminateProcessesByName("VantorelClient");
    uint32_t remaining = 0;
    // Ended processes can stay listed for a moment, so this polls up to 50 times with 20 ms
    // pauses, about a second, then gives up without reporting.
    for (int i = 0; i < 50; ++i) {
        processes.FindProcessByName("VantorelClient", &remaining);
        if (remaining == 0) break;
        Sleep(20);
    }
}

TempVariablesOverride::TempVariablesOverride(const std::wstring& folder) {
    for (Saved& saved : m_saved) {
        // The size includes the terminator, so a variable that is set but empty gives 1 and stays
        // distinct from an unset one, which gives 0.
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
        // A null value deletes the variable, which restores the state of one that was not set
        // before.
        SetEnvironmentVariableW(saved.name, saved.had ? saved.value.c_str() : nullptr);
    }
}

ShellFolderOverride::ShellFolderOverride(const std::string& valueName, const std::string& path,
                                         HKEY root)
    : ShellFolderOverride(valueName, Utf8ToWide(path), root) {}

ShellFolderOverride::ShellFolderOverride(const std::string& valueName, const std::wstring& path,
                                         HKEY root)
    : m_valueName(valueName), m_root(root) {
    const std::wstring name = Utf8ToWide(valueName);
    HKEY key = nullptr;
    if (RegCreateKeyExA(m_root, kUserShellFoldersKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    const tavrene::UniqueHkey owner(key);
    // The old value's UTF-16 bytes, to be put back as they were.
    DWORD size = 0;
    // The old value is read before the new one is written; its type is kept with its bytes so that
    // a REG_EXPAND_SZ value returns as one.
    m_hadValue = RegQueryValueExW(key, name.c_str(), nullptr, &m_type, nullptr, &size) == ERROR_SUCCESS;
    if (m_hadValue) {
        m_data.assign(size, '\0');
        m_hadValue = RegQueryValueExW(key, name.c_str(), nullptr, &m_type, reinterpret_cast<BYTE*>(&m_data[0]),
                                      &size) == ERROR_SUCCESS;
        m_data.resize(size);
    }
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
    const std::wstring name = Utf8ToWide(m_valueName);
    if (m_hadValue) {
        RegSetValueExW(key, name.c_str(), 0, m_type, reinterpret_cast<const BYTE*>(m_data.data()),
                       static_cast<DWORD>(m_data.size()));
    } else {
        // No old value was saved, so putting things back means deleting the one written here.
        RegDeleteValueW(key, name.c_str());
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
    // The token can be closed already, but the SID pointer leads into buffer, so buffer must
    // outlive the conversion below.
    CloseHandle(token);
    char* text = nullptr;
    if (!read || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        return std::string();
    }
    const std::string sid = text;
    // ConvertSidToStringSidA allocates the text, and the caller must release it with LocalFree
    // once it is copied.
    LocalFree(text);
    return sid;
}

}  // namespace testsupport
