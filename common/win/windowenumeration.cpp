#include "windowenumeration.h"

#include <exception>

#include "uniquehandles.h"

namespace {

struct WindowEnumeration {
    WNDENUMPROC callback;
    LPARAM argument;
    std::exception_ptr failure;
    bool reachedAny;
};

BOOL CALLBACK CallCatchingFailure(HWND window, LPARAM enumerationAddress) {
    WindowEnumeration& enumeration = *reinterpret_cast<WindowEnumeration*>(enumerationAddress);
    enumeration.reachedAny = true;
    try {
        return enumeration.callback(window, enumeration.argument);
    } catch (...) {
        enumeration.failure = std::current_exception();
        return FALSE;
    }
}

}  // namespace

void EnumTopLevelWindows(WNDENUMPROC callback, LPARAM argument) {
    WindowEnumeration enumeration{callback, argument, nullptr, false};
    // The top-level windows of this thread's desktop, the ones EnumWindows lists. EnumWindows
    // first has the system set up this thread's desktop window, which under Wine 8 loads the
    // display driver and the theme (about 20 ms); the desktop's own list needs neither. Where
    // the desktop's list is refused (its handle lacks the right to read its windows) and no
    // window was reached, EnumWindows lists them.
    const HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
    if (desktop == nullptr ||
        (!EnumDesktopWindows(desktop, CallCatchingFailure, reinterpret_cast<LPARAM>(&enumeration)) &&
         !enumeration.reachedAny)) {
        EnumWindows(CallCatchingFailure, reinterpret_cast<LPARAM>(&enumeration));
    }
    if (enumeration.failure) std::rethrow_exception(enumeration.failure);
}

bool PostQuitToThreadOfProcess(DWORD threadId, DWORD processId) {
    // GetProcessIdOfThread returns 0 on failure, so a zero processId would match a failed lookup.
    if (threadId == 0 || processId == 0) return false;
    const tavrene::UniqueHandle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId));
    if (!thread || GetProcessIdOfThread(thread.get()) != processId) return false;
    return PostThreadMessageW(threadId, WM_QUIT, 0, 0) != FALSE;
}
