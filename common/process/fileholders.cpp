// Asking the Restart Manager which programs hold a file open.
#include "fileholders.h"

#include <restartmanager.h>

#include "../win/uniquehandles.h"

namespace tavrene {

namespace {

using RmStartSessionFunction = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
using RmRegisterResourcesFunction = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT,
                                                   LPCWSTR*);
using RmGetListFunction = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, DWORD*);
using RmEndSessionFunction = DWORD(WINAPI*)(DWORD);

// Holders asked for at most: the list is asked again once when it grew meanwhile.
constexpr int kListAttempts = 3;

// The Restart Manager from the system folder, never from the program's own folder or the
// current one; empty when it cannot be loaded.
UniqueModule LoadRestartManager() {
    UniqueModule module(LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (module || GetLastError() != ERROR_INVALID_PARAMETER) return module;
    // A system without the search flags: the system folder's full path.
    wchar_t systemFolder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(systemFolder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return module;
    const std::wstring path = std::wstring(systemFolder, length) + L"\\rstrtmgr.dll";
    module.reset(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    return module;
}

template <class Function>
Function Lookup(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// A Restart Manager session, ended with its owner.
class RestartManagerSession {
public:
    RestartManagerSession(RmStartSessionFunction start, RmEndSessionFunction end) : m_end(end) {
        WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
        m_started = start(&m_handle, 0, key) == ERROR_SUCCESS;
    }
    ~RestartManagerSession() {
        if (m_started) m_end(m_handle);
    }
    RestartManagerSession(const RestartManagerSession&) = delete;
    RestartManagerSession& operator=(const RestartManagerSession&) = delete;

    bool Started() const noexcept { return m_started; }
    DWORD Handle() const noexcept { return m_handle; }

private:
    RmEndSessionFunction m_end;
    DWORD m_handle = 0;
    bool m_started = false;
};

// The path without the "\\?\" prefix ("\\?\UNC\" as "\\"), the form the Restart Manager knows.
std::wstring PlainPath(const std::wstring& path) {
    static const std::wstring kLongPrefix = L"\\\\?\\";
    static const std::wstring kLongUncPrefix = L"\\\\?\\UNC\\";
    if (path.compare(0, kLongUncPrefix.size(), kLongUncPrefix) == 0) {
        return L"\\\\" + path.substr(kLongUncPrefix.size());
    }
    if (path.compare(0, kLongPrefix.size(), kLongPrefix) == 0) return path.substr(kLongPrefix.size());
    return path;
}

}  // namespace

std::vector<FileHolder> ProgramsHoldingFile(const std::wstring& path) {
    std::vector<FileHolder> holders;
    const UniqueModule restartManager = LoadRestartManager();
    if (!restartManager) return holders;
    const auto start = Lookup<RmStartSessionFunction>(restartManager.get(), "RmStartSession");
    const auto registerResources = Lookup<RmRegisterResourcesFunction>(restartManager.get(), "RmRegisterResources");
    const auto getList = Lookup<RmGetListFunction>(restartManager.get(), "RmGetList");
    const auto end = Lookup<RmEndSessionFunction>(restartManager.get(), "RmEndSession");
    if (start == nullptr || registerResources == nullptr || getList == nullptr || end == nullptr) return holders;
    const RestartManagerSession session(start, end);
    if (!session.Started()) return holders;
    const std::wstring file = PlainPath(path);
    LPCWSTR files[] = {file.c_str()};
    if (registerResources(session.Handle(), 1, files, 0, nullptr, 0, nullptr) != ERROR_SUCCESS) return holders;
    std::vector<RM_PROCESS_INFO> listed(4);
    for (int attempt = 1; attempt <= kListAttempts; ++attempt) {
        UINT needed = 0;
        UINT count = static_cast<UINT>(listed.size());
        DWORD rebootReasons = 0;
        const DWORD result = getList(session.Handle(), &needed, &count, listed.data(), &rebootReasons);
        if (result == ERROR_MORE_DATA) {
            listed.resize(needed);
            continue;
        }
        if (result != ERROR_SUCCESS) return holders;
        for (UINT i = 0; i < count && i < listed.size(); ++i) {
            holders.push_back({listed[i].strAppName, listed[i].Process.dwProcessId});
        }
        return holders;
    }
    return holders;
}

}  // namespace tavrene
