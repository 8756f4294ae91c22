// Stand-in for the client in tests: a GUI program named like the client whose windows carry
// the client's title. Options:
//   --ignore-quit        keep running when WM_QUIT arrives (must be terminated)
//   --exit-after MS      end on its own after MS milliseconds
//   --exit-on-event NAME end on its own once the named event (made by the test) is set
//   --windows N          open N top-level windows (default 1)
//   --title TEXT         window title (default "Vantorel Client")
//   --record PATH        append "started", one "WM_QUIT" per quit message and "exit REASON"
//   --exit-code N        exit code when it ends on its own or on WM_QUIT (default 0)
//   anything else        recorded as "argument TEXT"
// Without --record, the environment variable STANDIN_RECORD_FILE names the record file.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring g_recordPath;

void Record(const std::wstring& line) {
    if (g_recordPath.empty()) return;
    FILE* file = _wfopen(g_recordPath.c_str(), L"ab");
    if (!file) return;
    std::fputws((line + L"\n").c_str(), file);
    std::fclose(file);
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    int argumentCount = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &argumentCount);
    bool ignoreQuit = false;
    DWORD exitAfterMs = INFINITE;
    HANDLE exitEvent = nullptr;
    int windowCount = 1;
    int exitCode = 0;
    std::wstring title = L"Vantorel Client";
    std::wstring extraArguments;
    for (int i = 1; i < argumentCount; ++i) {
        const std::wstring option = arguments[i];
        const bool hasValue = i + 1 < argumentCount;
        if (option == L"--ignore-quit") ignoreQuit = true;
        else if (option == L"--exit-after" && hasValue) exitAfterMs = std::wcstoul(arguments[++i], nullptr, 10);
        else if (option == L"--exit-on-event" && hasValue)
            exitEvent = OpenEventW(SYNCHRONIZE, FALSE, arguments[++i]);
        else if (option == L"--windows" && hasValue) windowCount = _wtoi(arguments[++i]);
        else if (option == L"--title" && hasValue) title = arguments[++i];
        else if (option == L"--record" && hasValue) g_recordPath = arguments[++i];
        else if (option == L"--exit-code" && hasValue) exitCode = _wtoi(arguments[++i]);
        else extraArguments += L" " + option;
    }
    if (g_recordPath.empty()) {
        wchar_t environmentPath[MAX_PATH] = {};
        const DWORD length =
            GetEnvironmentVariableW(L"STANDIN_RECORD_FILE", environmentPath, MAX_PATH);
        if (length > 0 && length < MAX_PATH) g_recordPath = environmentPath;
    }
    Record(L"started");
    if (!extraArguments.empty()) Record(L"argument" + extraArguments);

    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"StandInClientWindow";
    RegisterClassW(&windowClass);
    for (int i = 0; i < windowCount; ++i) {
        CreateWindowExW(0, windowClass.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 10, 10,
                        200, 100, nullptr, nullptr, instance, nullptr);
    }

    const ULONGLONG deadline = exitAfterMs == INFINITE ? 0 : GetTickCount64() + exitAfterMs;
    for (;;) {
        DWORD waitMs = INFINITE;
        if (deadline != 0) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                Record(L"exit timeout");
                return exitCode;
            }
            waitMs = static_cast<DWORD>(deadline - now);
        }
        const DWORD events = exitEvent != nullptr ? 1 : 0;
        if (MsgWaitForMultipleObjects(events, &exitEvent, FALSE, waitMs, QS_ALLINPUT) == WAIT_OBJECT_0 &&
            events == 1) {
            Record(L"exit event");
            return exitCode;
        }
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                Record(L"WM_QUIT");
                if (!ignoreQuit) {
                    Record(L"exit quit");
                    return exitCode;
                }
                continue;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}
