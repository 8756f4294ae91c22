#pragma once
// Crash log: one record per exception that leaves a wrapped operation.

#include <cstdint>
#include <string>

// Records the exception in hand; call only from inside a catch handler. Never throws on
// a failed write: the record is then lost.
void LogException(const char* functionName, const char* file, int32_t line);

// Appends one record to CrashLog.txt in the data folder; writes nothing when it cannot open it.
void WriteCrashLogLine(uint32_t thread, const char* functionName, const char* file,
                       int32_t line, const char* text, const char* kind);

// The record's time field: the local time of when (seconds since 1970) in the C locale's "%c"
// form; empty when the system cannot convert it.
std::string CrashLogTime(int64_t when);

// Exit code of a process that an uncaught exception ends: 3, as the C runtime's abort gives.
constexpr unsigned kUncaughtExceptionExitCode = 3;

// Makes an exception that nothing catches end the process at once with
// kUncaughtExceptionExitCode, without the runtime's error dialog: a program without a window
// must never wait for a person. Records are written by the catch sites before that.
void EndQuietlyOnUncaughtException();

// Wraps an operation's whole body: whatever leaves it is logged at this catch site under
// the operation's qualified name and thrown on unchanged.
#define TAV_LOGGED_BODY_BEGIN try {
#define TAV_LOGGED_BODY_END(qualifiedName)               \
    }                                                    \
    catch (...) {                                        \
        LogException(qualifiedName, __FILE__, __LINE__); \
        throw;                                           \
    }
// The same for a body whose caller must get an answer whatever happens: whatever leaves it is
// logged, and failureResult is returned instead.
#define TAV_LOGGED_BODY_END_RETURNING(qualifiedName, failureResult) \
    }                                                               \
    catch (...) {                                                   \
        LogException(qualifiedName, __FILE__, __LINE__);            \
        return failureResult;                                       \
    }
