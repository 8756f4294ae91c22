// The quit broadcast: the window callback that asks every running client to quit.

#include "clientinstallerwindows.h"

#include <windows.h>
#include <psapi.h>

#include <cctype>
#include <string>

#include "exceptions/src/exceptions.h"
#include "win/uniquehandles.h"
#include "win/windowenumeration.h"

namespace {

// Picks out client windows during a window enumeration and posts a quit to their threads. The
// cheap title test comes first, and only windows that pass it have their process opened and its
// image path searched for the client's name. Each return gives TRUE, so a window that does not
// match, or a process that cannot be opened, does not stop the enumeration.
constexpr int kWindowTextCapacity = 1024;
constexpr DWORD kImagePathCapacity = 1024;
// Compared with the upper-cased title, so new tokens must be in capitals. One match is enough.
const char* const kClientTitleTokens[] = {"VANTOREL", "CLIENT", "TAVRENE"};

std::string UpperCase(std::string text) {
    for (char& character : text) {
        // The inner cast matters: toupper is undefined for the negative values that char can hold
        // for non-ASCII letters.
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    return text;
}

}  // namespace

BOOL CALLBACK SendQuitToClients(HWND window, LPARAM baseExeName) {
    TAV_LOGGED_BODY_BEGIN
    if (!IsWindow(window)) return TRUE;

    char titleBuffer[kWindowTextCapacity] = {};
    GetWindowTextA(window, titleBuffer, kWindowTextCapacity);
    const std::string upperTitle = UpperCase(titleBuffer);
    bool titleNamesClient = false;
    for (const char* token : kClientTitleTokens) {
        if (upperTitle.find(token) != std::string::npos) {
            titleNamesClient = true;
            break;
        }
    }
    if (!titleNamesClient) return TRUE;

    DWORD processId = 0;
    const DWORD threadId = GetWindowThreadProcessId(window, &processId);
    char imagePath[kImagePathCapacity] = {};
    // Held until the message is posted, so the process id cannot be reused in between; the
    // thread is checked to belong to it.
    const tavrene::UniqueHandle process(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    if (!process) return TRUE;
    // The second call returns the path in device form, which still ends in the program's file
    // name.
    if (K32GetModuleFileNameExA(process.get(), nullptr, imagePath, kImagePathCapacity) == 0 &&
        K32GetProcessImageFileNameA(process.get(), imagePath, kImagePathCapacity) == 0) {
        return TRUE;
    }
    const char* clientName = reinterpret_cast<const char*>(baseExeName);
    if (std::string(imagePath).find(clientName) != std::string::npos) {
        PostQuitToThreadOfProcess(threadId, processId);
    }
    return TRUE;
    TAV_LOGGED_BODY_END("SendQuitToClients")
}

WNDENUMPROC ClientInstaller::QuitBroadcastCallback() { return SendQuitToClients; }
