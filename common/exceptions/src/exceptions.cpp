#include "exceptions.h"

#include <windows.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

#include "../../folders/datafolder.h"

void WriteCrashLogLine(uint32_t thread, const char* /*functionName*/, const char* file,
                       int32_t line, const char* text, const char* kind) {
    const std::string logPath = GetDataDir("", "", "", true, false) + "/CrashLog.txt";
    FILE* log = std::fopen(logPath.c_str(), "a");

    char timeText[512] = {};
    const std::time_t now = std::time(nullptr);
    std::strftime(timeText, 511, "%c", std::localtime(&now));

    if (log == nullptr) return;
    std::fprintf(log, "%s: %s: %s, File: %s Line#:%d Thread:%u\r\n", timeText, kind, text, file,
                 static_cast<int>(line), static_cast<unsigned>(thread));
    std::fclose(log);
}

namespace {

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
