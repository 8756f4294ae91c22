// A stand-in for the system's Restart Manager (built as rstrtmgr.dll), which a test puts in the
// system folder in place of the system's own. Asked about the file VANTOREL_RM_HELD_FILE names,
// it answers the holders VANTOREL_RM_HOLDERS lists ("<process id>:<name>", several joined by
// "|"); asked about any other file, or without those variables, it names none. It has the
// marker DLL's entry (marker_dll.cpp), so it also records its loading. It imports kernel32
// alone and has no C runtime.

#include <windows.h>
#include <restartmanager.h>

namespace {

constexpr DWORD kSessionHandle = 0x52534D;
constexpr DWORD kTextLength = 8192;

bool g_started = false;
bool g_heldFileRegistered = false;
// Global rather than on the stack: a frame this large would need the C runtime's stack probe.
wchar_t g_text[kTextLength];

// The environment variable's value in g_text; false when unset or too long.
bool ReadVariable(const wchar_t* name) {
    const DWORD length = GetEnvironmentVariableW(name, g_text, kTextLength);
    return length > 0 && length < kTextLength;
}

// The holders VANTOREL_RM_HOLDERS lists, written to holders (room for capacity of them) when it
// is not null; their count. An entry without a ':' is not counted.
UINT ListHolders(RM_PROCESS_INFO* holders, UINT capacity) {
    if (!ReadVariable(L"VANTOREL_RM_HOLDERS")) return 0;
    UINT count = 0;
    for (const wchar_t* entry = g_text; *entry != L'\0';) {
        const wchar_t* end = entry;
        while (*end != L'\0' && *end != L'|') ++end;
        const wchar_t* colon = entry;
        DWORD processId = 0;
        while (colon < end && *colon >= L'0' && *colon <= L'9') processId = processId * 10 + (*colon++ - L'0');
        if (colon < end && *colon == L':') {
            if (holders != nullptr && count < capacity) {
                RM_PROCESS_INFO& holder = holders[count];
                const wchar_t* name = colon + 1;
                int nameLength = static_cast<int>(end - name);
                if (nameLength > CCH_RM_MAX_APP_NAME) nameLength = CCH_RM_MAX_APP_NAME;
                holder.Process.dwProcessId = processId;
                holder.Process.ProcessStartTime.dwLowDateTime = 0;
                holder.Process.ProcessStartTime.dwHighDateTime = 0;
                lstrcpynW(holder.strAppName, name, nameLength + 1);
                holder.strServiceShortName[0] = L'\0';
                holder.ApplicationType = RmUnknownApp;
                holder.AppStatus = RmStatusRunning;
                holder.TSSessionId = 0;
                holder.bRestartable = FALSE;
            }
            ++count;
        }
        entry = *end == L'|' ? end + 1 : end;
    }
    return count;
}

}  // namespace

// Starts the one session this stand-in has; fails with ERROR_INVALID_PARAMETER for flags or
// without a handle to fill.
extern "C" __declspec(dllexport) DWORD WINAPI RmStartSession(DWORD* pSessionHandle, DWORD dwSessionFlags,
                                                            WCHAR strSessionKey[]) {
    if (pSessionHandle == nullptr || dwSessionFlags != 0) return ERROR_INVALID_PARAMETER;
    if (strSessionKey != nullptr) {
        for (size_t i = 0; i < CCH_RM_SESSION_KEY; ++i) strSessionKey[i] = L'0';
        strSessionKey[CCH_RM_SESSION_KEY] = L'\0';
    }
    *pSessionHandle = kSessionHandle;
    g_started = true;
    g_heldFileRegistered = false;
    return ERROR_SUCCESS;
}

// Notes whether the held file is among the files; fails with ERROR_INVALID_HANDLE outside the
// session.
extern "C" __declspec(dllexport) DWORD WINAPI RmRegisterResources(DWORD dwSessionHandle, UINT nFiles,
                                                                 LPCWSTR rgsFileNames[], UINT /*nApplications*/,
                                                                 RM_UNIQUE_PROCESS /*rgApplications*/[],
                                                                 UINT /*nServices*/,
                                                                 LPCWSTR /*rgsServiceNames*/[]) {
    if (!g_started || dwSessionHandle != kSessionHandle) return ERROR_INVALID_HANDLE;
    if (nFiles != 0 && rgsFileNames == nullptr) return ERROR_INVALID_PARAMETER;
    if (!ReadVariable(L"VANTOREL_RM_HELD_FILE")) return ERROR_SUCCESS;
    for (UINT i = 0; i < nFiles; ++i) {
        if (rgsFileNames[i] != nullptr && lstrcmpiW(rgsFileNames[i], g_text) == 0) g_heldFileRegistered = true;
    }
    return ERROR_SUCCESS;
}

// The listed holders once the held file is registered, none otherwise; ERROR_MORE_DATA (with
// the count needed) when they do not fit, ERROR_INVALID_HANDLE outside the session.
extern "C" __declspec(dllexport) DWORD WINAPI RmGetList(DWORD dwSessionHandle, UINT* pnProcInfoNeeded,
                                                       UINT* pnProcInfo, RM_PROCESS_INFO rgAffectedApps[],
                                                       LPDWORD lpdwRebootReasons) {
    if (!g_started || dwSessionHandle != kSessionHandle) return ERROR_INVALID_HANDLE;
    if (pnProcInfoNeeded == nullptr || pnProcInfo == nullptr || lpdwRebootReasons == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const UINT needed = g_heldFileRegistered ? ListHolders(nullptr, 0) : 0;
    *pnProcInfoNeeded = needed;
    *lpdwRebootReasons = RmRebootReasonNone;
    if (*pnProcInfo < needed) {
        *pnProcInfo = 0;
        return ERROR_MORE_DATA;
    }
    if (needed != 0 && rgAffectedApps == nullptr) return ERROR_INVALID_PARAMETER;
    *pnProcInfo = needed == 0 ? 0 : ListHolders(rgAffectedApps, needed);
    return ERROR_SUCCESS;
}

// Ends the session; fails with ERROR_INVALID_HANDLE for any other handle.
extern "C" __declspec(dllexport) DWORD WINAPI RmEndSession(DWORD dwSessionHandle) {
    if (!g_started || dwSessionHandle != kSessionHandle) return ERROR_INVALID_HANDLE;
    g_started = false;
    g_heldFileRegistered = false;
    return ERROR_SUCCESS;
}
