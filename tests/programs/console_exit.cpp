// Console test program: waits the given milliseconds, then ends with the given exit code.
// Usage: console_exit.exe EXIT_CODE [DELAY_MS]

#include <windows.h>

#include <cstdlib>

int main(int argumentCount, char** arguments) {
    const unsigned long exitCode = argumentCount > 1 ? std::strtoul(arguments[1], nullptr, 10) : 0;
    if (argumentCount > 2) Sleep(std::strtoul(arguments[2], nullptr, 10));
    return static_cast<int>(exitCode);
}
