#pragma once
// Window enumeration whose callback may throw; the quit request to a window's thread.

#include <windows.h>

// The top-level windows of this thread's desktop, the ones EnumWindows lists, with a callback
// that may throw: the first exception stops the enumeration and is thrown again here, after the
// system's enumeration has returned, so it never unwinds through the system's frames (which a
// 32-bit build's unwinder cannot cross).
void EnumTopLevelWindows(WNDENUMPROC callback, LPARAM argument);

// Posts WM_QUIT to the thread through a handle held open while it is checked and the message is
// posted, so a reused id cannot take the message; false when the thread cannot be opened, is not
// a thread of processId, or the post fails.
bool PostQuitToThreadOfProcess(DWORD threadId, DWORD processId);
