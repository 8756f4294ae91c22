#include "uninstalllog.h"

#include <windows.h>

#include <cstdio>

#include "text/textconversion.h"

namespace {

constexpr wchar_t kLogFileName[] = L"tav_cli_uninstall.log";
// Marks the first line of every run; the log is only ever cut before such a line.
constexpr char kRunStartStep[] = "run";
constexpr char kRunStartResult[] = "started";
// Where the lock byte lies: far beyond any size the log reaches.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

std::string LocalTimeText() {
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    char text[32] = {};
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond);
    return text;
}

bool WriteAll(HANDLE file, const std::string& bytes) {
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// Cuts the log down to its last runs when it has grown past kLogTrimBytes: keeps what follows
// the first run's first line in its last kLogKeepBytes (nothing when no run starts there).
void TrimToRecentRuns(HANDLE file) {
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= static_cast<LONGLONG>(kLogTrimBytes)) return;
    LARGE_INTEGER tailStart = {};
    tailStart.QuadPart = size.QuadPart - kLogKeepBytes;
    std::string tail(kLogKeepBytes, '\0');
    DWORD read = 0;
    if (!SetFilePointerEx(file, tailStart, nullptr, FILE_BEGIN) ||
        !ReadFile(file, &tail[0], kLogKeepBytes, &read, nullptr)) {
        return;
    }
    tail.resize(read);
    const std::string runStart = std::string(" ") + kRunStartStep + ": " + kRunStartResult;
    size_t keepFrom = tail.size();
    for (size_t line = tail.find('\n'); line != std::string::npos; line = tail.find('\n', line + 1)) {
        const size_t end = tail.find('\n', line + 1);
        if (end != std::string::npos && end >= line + runStart.size() + 2 &&
            tail.compare(end - runStart.size() - 1, runStart.size(), runStart) == 0) {
            keepFrom = line + 1;
            break;
        }
    }
    const LARGE_INTEGER start = {};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return;
    WriteAll(file, tail.substr(keepFrom));
    SetEndOfFile(file);
}

// The log's lock: one byte far past any size the log reaches, locked around every append and
// around the trim, so that no run appends while another rewrites the file.
class LogLock {
public:
    explicit LogLock(HANDLE file) noexcept : m_file(file) {
        m_held = LockFileEx(m_file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &m_range) != FALSE;
    }
    ~LogLock() {
        if (m_held) UnlockFileEx(m_file, 0, 1, 0, &m_range);
    }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;

private:
    HANDLE m_file;
    OVERLAPPED m_range = {0, 0, {{0, kLockOffsetHigh}}, nullptr};
    bool m_held = false;
};

// Opens the log without following a link at its name, where the platform honours that.
tavrene::UniqueHandle OpenLogFile(const std::wstring& path, DWORD access, DWORD disposition) {
    const HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
    return tavrene::UniqueHandle(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

// The final path of what the handle names (\\?\ form); empty when the system cannot tell.
std::wstring FinalPathOf(HANDLE handle) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = GetFinalPathNameByHandleW(handle, &buffer[0], static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::wstring();
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);
    }
    return std::wstring();
}

// True when the opened log is a plain file with one name, reached without a link: a link or
// a second name that another account left at the log's name would take the lines elsewhere.
bool IsLogFileItself(HANDLE file, const std::wstring& path) {
    BY_HANDLE_FILE_INFORMATION information = {};
    if (!GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        information.nNumberOfLinks != 1) {
        return false;
    }
    const size_t separator = path.find_last_of(L'\\');
    const HANDLE opened = CreateFileW(path.substr(0, separator + 1).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    const tavrene::UniqueHandle folder(opened);
    std::wstring expected = FinalPathOf(folder.get());
    const std::wstring actual = FinalPathOf(file);
    if (expected.empty() || actual.empty()) return false;
    if (expected.back() != L'\\') expected += L'\\';
    expected += path.substr(separator + 1);
    return CompareStringOrdinal(expected.c_str(), static_cast<int>(expected.size()), actual.c_str(),
                                static_cast<int>(actual.size()), TRUE) == CSTR_EQUAL;
}

bool SameFile(HANDLE left, HANDLE right) {
    BY_HANDLE_FILE_INFORMATION leftInformation = {};
    BY_HANDLE_FILE_INFORMATION rightInformation = {};
    return GetFileInformationByHandle(left, &leftInformation) &&
           GetFileInformationByHandle(right, &rightInformation) &&
           leftInformation.dwVolumeSerialNumber == rightInformation.dwVolumeSerialNumber &&
           leftInformation.nFileIndexHigh == rightInformation.nFileIndexHigh &&
           leftInformation.nFileIndexLow == rightInformation.nFileIndexLow;
}

}  // namespace

std::wstring UninstallLogPath() {
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) return std::wstring();
    return std::wstring(folder, length) + kLogFileName;
}

std::string Win32ErrorText(unsigned long win32Error) {
    std::string text = "error " + std::to_string(win32Error);
    wchar_t buffer[512] = {};
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
        nullptr, win32Error, 0, buffer, 512, nullptr);
    std::wstring message(buffer, length);
    while (!message.empty() && (message.back() == L' ' || message.back() == L'\r' || message.back() == L'\n')) {
        message.pop_back();
    }
    std::string utf8Message;
    Utf16ToUtf8(message, utf8Message, true);
    if (!utf8Message.empty()) text += " (" + utf8Message + ")";
    return text;
}

UninstallLog::UninstallLog(const char* run) noexcept {
    try {
        m_run = std::string(run) + "[" + std::to_string(GetCurrentProcessId()) + "]";
        const std::wstring path = UninstallLogPath();
        if (path.empty()) return;
        tavrene::UniqueHandle file = OpenLogFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
        if (!file || !IsLogFileItself(file.get(), path)) return;
        // Appends go through a handle that can only append: each line lands whole at the end,
        // whatever another run writes meanwhile.
        tavrene::UniqueHandle append =
            OpenLogFile(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_EXISTING);
        if (!append || !SameFile(file.get(), append.get())) return;
        {
            const LogLock lock(file.get());
            TrimToRecentRuns(file.get());
        }
        m_file = std::move(file);
        m_append = std::move(append);
    } catch (...) {
        m_file.reset();
        m_append.reset();
        return;
    }
    Step(kRunStartStep, kRunStartResult);
}

void UninstallLog::Step(const std::string& step, const std::string& result) noexcept {
    if (!m_append) return;
    try {
        const std::string line = LocalTimeText() + " " + m_run + " " + step + ": " + result + "\r\n";
        const LogLock lock(m_file.get());
        WriteAll(m_append.get(), line);
    } catch (...) {
    }
}

void UninstallLog::Failure(const std::string& step, unsigned long win32Error,
                           const std::string& utf8Path, const std::string& detail) noexcept {
    try {
        std::string result = "failed";
        if (!detail.empty()) result += ", " + detail;
        if (win32Error != 0) result += ", " + Win32ErrorText(win32Error);
        if (!utf8Path.empty()) result += ", at " + utf8Path;
        Step(step, result);
    } catch (...) {
    }
}
