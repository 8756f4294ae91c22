#pragma once
// Window enumeration whose callback may throw.

#include <windows.h>

// EnumWindows with a callback that may throw: the first exception stops the enumeration and
// is thrown again here, after EnumWindows has returned, so it never unwinds through the
// system's frames (which a 32-bit build's unwinder cannot cross).
void EnumTopLevelWindows(WNDENUMPROC callback, LPARAM argument);
