#include "exceptions.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <ctime>
#include <stdexcept>
#include <string>

#include "../../folders/datafolder.h"

std::string CrashLogTime(int64_t when) {
    // The 64-bit functions: the 32-bit program's time_t ends in 2038.
    const __time64_t seconds = when;
    const std::tm* local = _localtime64(&seconds);
    if (local == nullptr) return std::string();
    char timeText[512] = {};
    std::strftime(timeText, 511, "%c", local);
    return timeText;
}

void WriteCrashLogLine(uint32_t thread, const char* /*functionName*/, const char* file,
                       int32_t line, const char* text, const char* kind) {
    const std::string logPath = GetDataDir("", "", "", true, false) + "/CrashLog.txt";
    FILE* log = std::fopen(logPath.c_str(), "a");
    const std::string timeText = CrashLogTime(_time64(nullptr));
    if (log == nullptr) return;
    std::fprintf(log, "%s: %s: %s, File: %s Line#:%d Thread:%u\r\n", timeText.c_str(), kind, text,
                 file, static_cast<int>(line), static_cast<unsigned>(thread));
    std::fclose(log);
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
