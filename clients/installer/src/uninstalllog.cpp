#include "uninstalllog.h"

#include <windows.h>

#include <cstdio>

#include "text/textconversion.h"

namespace {

constexpr wchar_t kLogFileName[] = L"tav_cli_uninstall.log";
// Marks the first line of every run; the log is only ever cut before such a line.
constexpr char kRunStartStep[] = "run";
constexpr char kRunStartResult[] = "started";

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
        const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        m_file.reset(file);
        TrimToRecentRuns(file);
    } catch (...) {
        m_file.reset();
        return;
    }
    Step(kRunStartStep, kRunStartResult);
}

void UninstallLog::Step(const std::string& step, const std::string& result) noexcept {
    if (!m_file) return;
    try {
        const LARGE_INTEGER none = {};
        if (!SetFilePointerEx(m_file.get(), none, nullptr, FILE_END)) return;
        WriteAll(m_file.get(), LocalTimeText() + " " + m_run + " " + step + ": " + result + "\r\n");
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
