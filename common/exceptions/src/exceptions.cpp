#include "exceptions.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <ctime>
#include <stdexcept>
#include <string>

#include "../../folders/datafolder.h"
#include "../../folders/trustedfolder.h"

std::string CrashLogTime(int64_t when) {
    // The 64-bit functions: the 32-bit program's time_t ends in 2038.
    const __time64_t seconds = when;
    const std::tm* local = _localtime64(&seconds);
    if (local == nullptr) return std::string();
    char timeText[512] = {};
    std::strftime(timeText, 511, "%c", local);
    return timeText;
}

namespace {

constexpr char kRecordFormat[] = "%s: %s: %s, File: %s Line#:%d Thread:%u\r\n";

// Each line feed as a text-mode stream writes it: a carriage return before it.
std::string AsTextModeBytes(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() + 4);
    for (char character : text) {
        if (character == '\n') bytes += '\r';
        bytes += character;
    }
    return bytes;
}

}  // namespace

void WriteCrashLogLine(uint32_t thread, const char* /*functionName*/, const char* file,
                       int32_t line, const char* text, const char* kind) {
    // Every account may create files in the shared folder; a record goes only into a folder
    // and a file that no other account can have pointed elsewhere.
    const std::wstring folder = WidePath(GetDataDir("", "", "", true, false));
    const tavrene::UniqueHandle log = OpenInTrustedFolderForAppend(folder, L"CrashLog.txt");
    if (!log) return;
    const std::string timeText = CrashLogTime(_time64(nullptr));
    const int length = std::snprintf(nullptr, 0, kRecordFormat, timeText.c_str(), kind, text,
                                     file, static_cast<int>(line), static_cast<unsigned>(thread));
    if (length < 0) return;
    std::string record(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(&record[0], record.size(), kRecordFormat, timeText.c_str(), kind, text, file,
                  static_cast<int>(line), static_cast<unsigned>(thread));
    record.resize(static_cast<size_t>(length));
    const std::string bytes = AsTextModeBytes(record);
    DWORD written = 0;
    WriteFile(log.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

namespace {

[[noreturn]] void EndWithoutDialog() noexcept {
    TerminateProcess(GetCurrentProcess(), kUncaughtExceptionExitCode);
    std::_Exit(static_cast<int>(kUncaughtExceptionExitCode));
}

// A record that cannot be written must not replace the exception being recorded.
void WriteRecordQuietly(uint32_t thread, const char* functionName, const char* file, int32_t line,
                        const char* text, const char* kind) noexcept {
    try {
        WriteCrashLogLine(thread, functionName, file, line, text, kind);
    } catch (...) {
    }
}

}  // namespace

void LogException(const char* functionName, const char* file, int32_t line) {
    const uint32_t thread = GetCurrentThreadId();
    try {
        throw;
    } catch (const std::runtime_error& error) {
        WriteRecordQuietly(thread, functionName, file, line, error.what(), "std::runtime_error");
    } catch (const std::exception& error) {
        WriteRecordQuietly(thread, functionName, file, line, error.what(), "std::exception");
    } catch (...) {
        WriteRecordQuietly(thread, functionName, file, line, "", "CATCH");
    }
}

void EndQuietlyOnUncaughtException() { std::set_terminate(EndWithoutDialog); }
