/*
 * Runs EnumWindows through a catching callback that carries an exception past the system call in a
 * struct on the caller's stack, and posts WM_QUIT to a thread once its process is confirmed.
 */
#include "windowenumeration.h"

#include <exception>

#include "uniquehandles.h"

namespace {

struct WindowEnumeration {
    WNDENUMPROC callback;
    LPARAM argument;
    std::exception_ptr failure;
};

BOOL CALLBACK CallCatchingFailure(HWND window, LPARAM enumerationAddress) {
    WindowEnumeration& enumeration = *reinterpret_cast<WindowEnumeration*>(enumerationAddress);
    try {
        // A FALSE returned here also ends the enumeration but leaves failure null, so nothing is
        // rethrown.
        return enumeration.callback(window, enumeration.argument);
    } catch (...) {
        enumeration.failure = std::current_exception();
        return FALSE;
    }
}

}  // namespace

void EnumTopLevelWindows(WNDENUMPROC callback, LPARAM argument) {
    WindowEnumeration enumeration{callback, argument, nullptr};
    EnumWindows(CallCatchingFailure, reinterpret_cast<LPARAM>(&enumeration));
    if (enumeration.failure) std::rethrow_exception(enumeration.failure);
}

bool PostQuitToThreadOfProcess(DWORD threadId, DWORD processId) {
    // GetProcessIdOfThread returns 0 on failure, so a zero processId would match a failed lookup.
    if (threadId == 0 || processId == 0) return false;
    const tavrene::UniqueHandle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId));
    if (!thread || GetProcessIdOfThread(thread.get()) != processId) return false;
    return PostThreadMessageW(threadId, WM_QUIT, 0, 0) != FALSE;
}
