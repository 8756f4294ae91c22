// GUI test program whose entry point lets an exception escape, as uninstall.exe's would:
// the record is written at the catch site, then the process must end without a dialog.

#include <windows.h>

#include <stdexcept>

#include "exceptions/src/exceptions.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    EndQuietlyOnUncaughtException();
    TAV_LOGGED_BODY_BEGIN
    throw std::runtime_error("nothing catches this");
    TAV_LOGGED_BODY_END("WinMain")
}
