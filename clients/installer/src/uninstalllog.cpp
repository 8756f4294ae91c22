#include "uninstalllog.h"

#include <windows.h>

#include <cstdio>

#include "folders/fileid.h"
#include "folders/ntfile.h"
#include "folders/trustedfolder.h"
#include "text/textconversion.h"

namespace {

constexpr wchar_t kLogFileName[] = L"tav_cli_uninstall.log";
// Marks the first line of every run; the log is only ever cut before such a line.
constexpr char kRunStartStep[] = "run";
constexpr char kRunStartResult[] = "started";
// Where the lock byte lies: far beyond any size the log reaches.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
// How long a line waits for the log's lock before it is dropped, and how often it asks.
constexpr DWORD kLockWaitMs = 2000;
constexpr DWORD kLockPollMs = 20;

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
// around the trim, so that no run appends while another rewrites the file. Another program
// may hold that byte for good: the lock is waited for up to waitMs, never longer.
class LogLock {
public:
    LogLock(HANDLE file, DWORD waitMs) noexcept : m_file(file) {
        const ULONGLONG deadline = GetTickCount64() + waitMs;
        for (;;) {
            OVERLAPPED range = m_range;
            m_held = LockFileEx(m_file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                                &range) != FALSE;
            if (m_held || GetLastError() != ERROR_LOCK_VIOLATION || GetTickCount64() >= deadline) break;
            Sleep(kLockPollMs);
        }
    }
    ~LogLock() {
        if (m_held) UnlockFileEx(m_file, 0, 1, 0, &m_range);
    }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
    bool Held() const noexcept { return m_held; }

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

// True when the opened log is a plain file with one name, reached without a link, owned by the
// user, SYSTEM or the administrators: a link or a second name that another account left at the
// log's name would take the lines elsewhere, and a file of its own it could lock or rewrite.
bool IsLogFileItself(HANDLE file, const std::wstring& path) {
    return IsPlainFileAt(file, path) && HasTrustedOwner(file);
}

bool SameFile(HANDLE left, HANDLE right) {
    BY_HANDLE_FILE_INFORMATION leftInformation = {};
    BY_HANDLE_FILE_INFORMATION rightInformation = {};
    if (!GetFileInformationByHandle(left, &leftInformation) || !GetFileInformationByHandle(right, &rightInformation) ||
        leftInformation.dwVolumeSerialNumber != rightInformation.dwVolumeSerialNumber ||
        leftInformation.nFileIndexHigh != rightInformation.nFileIndexHigh ||
        leftInformation.nFileIndexLow != rightInformation.nFileIndexLow) {
        return false;
    }
    // All ones (ReFS, a Dev Drive) names no one file: the 128-bit ids tell.
    if (!tavrene::ntfile::IdBeyond64Bits((static_cast<ULONGLONG>(leftInformation.nFileIndexHigh) << 32) |
                                         leftInformation.nFileIndexLow)) {
        return true;
    }
    FileKey leftId;
    FileKey rightId;
    return tavrene::ntfile::WideFileId(left, leftId) && tavrene::ntfile::WideFileId(right, rightId) && leftId == rightId;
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
            // Left untrimmed when another program keeps the lock.
            const LogLock lock(file.get(), kLockWaitMs);
            if (lock.Held()) TrimToRecentRuns(file.get());
            m_lockRefused = !lock.Held();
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
        // Once a wait was in vain, the next lines do not wait again until one gets through.
        const LogLock lock(m_file.get(), m_lockRefused ? 0 : kLockWaitMs);
        if (!lock.Held()) {
            m_lockRefused = true;
            ++m_droppedLines;
            return;
        }
        m_lockRefused = false;
        if (m_droppedLines != 0) {
            WriteAll(m_append.get(), LocalTimeText() + " " + m_run + " outcome log: " +
                                         std::to_string(m_droppedLines) +
                                         " line(s) dropped: another program held the log's lock\r\n");
            m_droppedLines = 0;
        }
        WriteAll(m_append.get(), line);
    } catch (...) {
    }
}

void UninstallLog::Failure(const std::string& step, unsigned long win32Error,
                           const std::string& utf8Path, const std::string& detail,
                           const std::string& context) noexcept {
    try {
        std::string result = "failed";
        if (!detail.empty()) result += ", " + detail;
        if (win32Error != 0) result += ", " + Win32ErrorText(win32Error);
        if (!context.empty()) result += ", " + context;
        if (!utf8Path.empty()) result += ", at " + utf8Path;
        Step(step, result);
    } catch (...) {
    }
}
