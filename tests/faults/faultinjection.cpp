// Fault injection for a test build of uninstall.exe (never linked into the shipped program).
// Before WinMain, the program's own import table is patched so that every platform call it
// makes (files, folders, handles, registry, processes, windows, shell folders, COM, the C
// library's file and time calls; the dependency's calls included, as they go through the same
// table; the functions it looks up by name, as ole32's) passes through a hook. The environment
// variable VANTOREL_FAULT_PLAN says what the hooks do:
//   count:PATH       count every call; at exit write to PATH one line per call site,
//                    "site NAME RVA COUNT", then one line per call in order, "call NAME"
//   fail:NAME@RVA#K  the K-th call (from 1) at that site fails with a realistic error
//   fail:NAME#K      the K-th call (from 1) of that function, at any site, fails
//   #K..M, #K..      in place of #K: the K-th to M-th calls fail, or every call from the K-th
//   NAME~TEXT        in place of NAME in a fail plan: only calls whose first argument is a wide
//                    path holding TEXT (any case; no '#' or '@') count and fail, as
//                    "fail:CreateFileW~uninstall.lock#1..2" fails the first two opens of the lock
//   NAME~TEXT$       the same for paths that end with TEXT
//   #K=E             after the calls of a fail plan: the failing calls set the last error E (a
//                    decimal number) in place of the function's usual one; a failing Nt call
//                    returns the status of that error instead (5, 17 and 32 are known; any other
//                    gives STATUS_UNSUCCESSFUL)
//   throw:NAME#K     the K-th call (from 1) of that function, at any site, throws a C++
//                    exception instead of returning (as a failed allocation would)
//   cut:N            the N-th call (from 1) ends the process at once (exit code 99), as a
//                    log-off or power cut would
//   create-at:NAME#K:PATH  just before the K-th call (from 1) of that function, at any site, an
//                    empty file is made at PATH (an existing one is left), as another program
//                    writing into a folder at that moment would; nothing fails
//   move-at:NAME#K:FROM>TO  just before the K-th call (from 1) of that function, at any site, the
//                    file at FROM is moved to TO, as another program moving it away at that
//                    moment would; nothing fails
//   refuse-class-from:N  Get/SetFileInformationByHandle(Ex) refuse every information class from
//                    N on with ERROR_INVALID_PARAMETER, as a system older than those classes
//                    does (14, FileFullDirectoryInfo: Windows 7)
//   out-of-files:K   the K-th NtOpenFile call (from 1) fails with STATUS_TOO_MANY_OPENED_FILES,
//                    as an open does once the process (under Wine, its server) has as many
//                    files open as its limit allows
//   refuse-ignore-readonly  SetFileInformationByHandle refuses the extended disposition with the
//                    flag that deletes a read-only entry as it is
//                    (FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE) with
//                    ERROR_INVALID_PARAMETER, as Windows 10 before 1809 does; the disposition
//                    without that flag passes
//   stale-readonly:TEXT  folder listings (FileIdBothDirectoryInfo) show the read-only attribute
//                    of every entry whose name holds TEXT (any case) the other way round from
//                    the file's, as NTFS shows a name of a file with several whose attribute
//                    was changed through another name; the file itself is not changed
//   wide-ids         every 64-bit file id the program reads (folder listings,
//                    FileInternalInformation, GetFileInformationByHandle) is all ones, as ReFS
//                    and a Dev Drive give it for a file whose id needs 128 bits; FileIdInfo
//                    gives the file's own 128-bit id
// A plan after "first-run:" applies only to a run whose command line holds "-copy", after
// "copy:" only to one without it (the copy the first run starts, which inherits the plan).
// A site is the called function and the address the call returns to, relative to the program.
// Calls that cannot fail in a way a caller could see (memory, locks, thread-local storage, the
// last-error value, Sleep) are not hooked.

#include <windows.h>
#include <winternl.h>
#include <psapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <aclapi.h>
#include <objbase.h>
#include <process.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <stdexcept>
#include <type_traits>

namespace {

constexpr int kMaxSites = 4096;
constexpr int kMaxCalls = 1 << 20;

enum class Mode { kOff, kCount, kFail, kThrow, kCut, kRefuseClass, kRefuseIgnoreReadOnly, kCreate, kMove, kStaleReadOnly, kWideIds };

struct Site {
    const char* name;
    uintptr_t rva;
    long count;
};

struct Plan {
    Mode mode = Mode::kOff;
    char countPath[MAX_PATH] = {};
    char failName[128] = {};
    uintptr_t failRva = 0;
    bool failAnySite = false;
    long failNameCalls = 0;
    long failOccurrence = 0;
    long lastFailOccurrence = 0;  // the last call that fails (from failOccurrence on)
    char failPath[128] = {};      // text the failing calls' path holds; empty: any call
    DWORD failError = 0;          // the last error the failing calls set; 0: the function's own
    long cutAt = 0;
    int firstRefusedClass = 0;
    bool outOfFiles = false;  // the failing NtOpenFile call answers "too many open files"
    wchar_t createPath[MAX_PATH] = {};  // the file a create-at plan makes, or a move-at plan moves
    wchar_t moveTarget[MAX_PATH] = {};  // where a move-at plan moves it
    char staleName[128] = {};           // the text of the names a stale-readonly plan lists stale
    std::atomic<long> calls{0};
    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    Site sites[kMaxSites] = {};
    int siteCount = 0;
    const char* callOrder[kMaxCalls] = {};
    uintptr_t imageBase = 0;
};

Plan g_plan;
// The system's TerminateProcess, not the hooked one, for the cut.
decltype(&::TerminateProcess) g_terminateProcess = nullptr;
// The system's CreateFileW, not the hooked one, for a create-at plan.
decltype(&::CreateFileW) g_createFile = nullptr;
// The system's MoveFileExW, not the hooked one, for a move-at plan.
decltype(&::MoveFileExW) g_moveFile = nullptr;

// The first argument of a hooked call when it is a wide path; null otherwise.
template <class... Rest>
const wchar_t* PathArgument(const wchar_t* first, Rest...) {
    return first;
}
template <class... Rest>
const wchar_t* PathArgument(Rest...) {
    return nullptr;
}

// True when the plan names no path, or path holds the plan's text (any case; at its end where
// the text ends with '$').
bool PathMatches(const wchar_t* path) {
    if (g_plan.failPath[0] == '\0') return true;
    if (path == nullptr) return false;
    size_t length = std::strlen(g_plan.failPath);
    const bool atEnd = g_plan.failPath[length - 1] == '$';
    if (atEnd) --length;
    for (; *path != L'\0'; ++path) {
        size_t matched = 0;
        while (matched < length && path[matched] != L'\0' &&
               std::towlower(path[matched]) ==
                   std::towlower(static_cast<unsigned char>(g_plan.failPath[matched]))) {
            ++matched;
        }
        if (matched == length && (!atEnd || path[matched] == L'\0')) return true;
    }
    return false;
}

// Counts the call and says whether it must fail; ends the process when it is the cut. path is
// the call's path argument, or null.
bool Reached(const char* name, void* returnAddress, const wchar_t* path) {
    if (g_plan.mode == Mode::kOff || g_plan.mode == Mode::kRefuseClass ||
        g_plan.mode == Mode::kRefuseIgnoreReadOnly || g_plan.mode == Mode::kStaleReadOnly ||
        g_plan.mode == Mode::kWideIds) {
        return false;
    }
    const long call = ++g_plan.calls;
    if (g_plan.mode == Mode::kCut) {
        if (call == g_plan.cutAt) {
            g_terminateProcess(GetCurrentProcess(), 99);
        }
        return false;
    }
    const uintptr_t rva = reinterpret_cast<uintptr_t>(returnAddress) - g_plan.imageBase;
    bool fail = false;
    while (g_plan.lock.test_and_set(std::memory_order_acquire)) {
    }
    if (g_plan.mode == Mode::kCount && call <= kMaxCalls) g_plan.callOrder[call - 1] = name;
    Site* site = nullptr;
    for (int i = 0; i < g_plan.siteCount; ++i) {
        if (g_plan.sites[i].rva == rva && std::strcmp(g_plan.sites[i].name, name) == 0) {
            site = &g_plan.sites[i];
            break;
        }
    }
    if (site == nullptr && g_plan.siteCount < kMaxSites) {
        site = &g_plan.sites[g_plan.siteCount++];
        *site = {name, rva, 0};
    }
    if (site != nullptr) ++site->count;
    if ((g_plan.mode == Mode::kFail || g_plan.mode == Mode::kThrow || g_plan.mode == Mode::kCreate ||
         g_plan.mode == Mode::kMove) &&
        std::strcmp(name, g_plan.failName) == 0 && PathMatches(path)) {
        long occurrence = 0;
        if (g_plan.failAnySite) {
            occurrence = ++g_plan.failNameCalls;
        } else if (site != nullptr && site->rva == g_plan.failRva) {
            occurrence = site->count;
        }
        fail = occurrence >= g_plan.failOccurrence && occurrence <= g_plan.lastFailOccurrence;
    }
    g_plan.lock.clear(std::memory_order_release);
    if (g_plan.mode == Mode::kCreate) {
        if (fail) {
            const HANDLE made = g_createFile(g_plan.createPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
            if (made != INVALID_HANDLE_VALUE) CloseHandle(made);
        }
        return false;
    }
    if (g_plan.mode == Mode::kMove) {
        if (fail) g_moveFile(g_plan.createPath, g_plan.moveTarget, MOVEFILE_COPY_ALLOWED);
        return false;
    }
    return fail;
}

// True for a function of the native API, which answers with a status, not a last error.
constexpr bool IsNtCall(const char* name) { return name[0] == 'N' && name[1] == 't'; }

// The status a native call answers with where the system's Win32 call fails with error.
NTSTATUS NtStatusOf(DWORD error) {
    switch (error) {
    case ERROR_ACCESS_DENIED:
        return static_cast<NTSTATUS>(0xC0000022L);
    case ERROR_NOT_SAME_DEVICE:
        return static_cast<NTSTATUS>(0xC00000D4L);
    case ERROR_SHARING_VIOLATION:
        return static_cast<NTSTATUS>(0xC0000043L);
    default:
        return static_cast<NTSTATUS>(0xC0000001L);
    }
}

// One hook per hooked function: the type of the function, its failure value and error.
template <class Traits, class Function>
struct Hook;

#define TAV_HOOK_BODY                                                          \
    static inline Function real = nullptr;                                     \
    static R WRAPPER_CONVENTION Call(Arguments... arguments) {                  \
        if (Reached(Traits::kName, __builtin_return_address(0),                \
                    PathArgument(arguments...))) {                              \
            if (g_plan.mode == Mode::kThrow) throw std::runtime_error(Traits::kName); \
            if constexpr (std::is_same<Function, decltype(&::NtOpenFile)>::value) {  \
                if (g_plan.outOfFiles) return static_cast<NTSTATUS>(0xC000011FL);    \
            }                                                                       \
            if constexpr (IsNtCall(Traits::kName)) {                                \
                if (g_plan.failError != 0) return (R)(NtStatusOf(g_plan.failError)); \
            }                                                                       \
            if (g_plan.failError != 0) SetLastError(g_plan.failError);          \
            else if (Traits::kError != 0) SetLastError(Traits::kError);         \
            if (Traits::kErrno != 0) errno = Traits::kErrno;                    \
            return (R)(Traits::Failure());                                      \
        }                                                                      \
        return real(arguments...);                                             \
    }

#define WRAPPER_CONVENTION __stdcall
template <class Traits, class R, class... Arguments>
struct Hook<Traits, R(__stdcall*)(Arguments...)> {
    using Function = R(__stdcall*)(Arguments...);
    TAV_HOOK_BODY
};
#undef WRAPPER_CONVENTION
#ifndef _WIN64
#define WRAPPER_CONVENTION __cdecl
template <class Traits, class R, class... Arguments>
struct Hook<Traits, R(__cdecl*)(Arguments...)> {
    using Function = R(__cdecl*)(Arguments...);
    TAV_HOOK_BODY
};
#undef WRAPPER_CONVENTION
#endif

// name, failure value, last error, errno
#define TAV_FAULT_HOOKS(X)                                                             \
    X(CloseHandle, FALSE, ERROR_INVALID_HANDLE, 0)                                     \
    X(CompareStringOrdinal, 0, ERROR_INVALID_PARAMETER, 0)                             \
    X(CopyFileW, FALSE, ERROR_ACCESS_DENIED, 0)                                        \
    X(CreateDirectoryW, FALSE, ERROR_ACCESS_DENIED, 0)                                 \
    X(CreateFileW, INVALID_HANDLE_VALUE, ERROR_SHARING_VIOLATION, 0)                   \
    X(CreateProcessA, FALSE, ERROR_NOT_ENOUGH_MEMORY, 0)                               \
    X(CreateProcessW, FALSE, ERROR_NOT_ENOUGH_MEMORY, 0)                               \
    X(DeleteFileW, FALSE, ERROR_ACCESS_DENIED, 0)                                      \
    X(FindClose, FALSE, ERROR_INVALID_HANDLE, 0)                                       \
    X(FindFirstFileW, INVALID_HANDLE_VALUE, ERROR_ACCESS_DENIED, 0)                    \
    X(FindNextFileW, FALSE, ERROR_ACCESS_DENIED, 0)                                    \
    X(GetEnvironmentVariableA, 0, ERROR_ENVVAR_NOT_FOUND, 0)                           \
    X(GetExitCodeProcess, FALSE, ERROR_ACCESS_DENIED, 0)                               \
    X(GetFileAttributesW, INVALID_FILE_ATTRIBUTES, ERROR_ACCESS_DENIED, 0)             \
    X(GetFileInformationByHandleEx, FALSE, ERROR_ACCESS_DENIED, 0)                     \
    X(GetFinalPathNameByHandleW, 0, ERROR_NOT_ENOUGH_MEMORY, 0)                        \
    X(GetFullPathNameW, 0, ERROR_NOT_ENOUGH_MEMORY, 0)                                 \
    X(GetProcessId, 0, ERROR_INVALID_HANDLE, 0)                                        \
    X(GetTempPathA, 0, ERROR_ACCESS_DENIED, 0)                                         \
    X(GetTempPathW, 0, ERROR_ACCESS_DENIED, 0)                                         \
    X(K32EnumProcesses, FALSE, ERROR_NOT_ENOUGH_MEMORY, 0)                             \
    X(K32GetModuleFileNameExA, 0, ERROR_ACCESS_DENIED, 0)                              \
    X(K32GetProcessImageFileNameA, 0, ERROR_ACCESS_DENIED, 0)                          \
    X(LocalAlloc, nullptr, ERROR_NOT_ENOUGH_MEMORY, 0)                                 \
    X(MultiByteToWideChar, 0, ERROR_NO_UNICODE_TRANSLATION, 0)                         \
    X(NtOpenFile, static_cast<NTSTATUS>(0xC0000043L), 0, 0) /* sharing violation */    \
    X(NtQueryInformationFile, static_cast<NTSTATUS>(0xC0000022L), 0, 0) /* denied */   \
    X(NtSetInformationFile, static_cast<NTSTATUS>(0xC0000043L), 0, 0) /* sharing violation */ \
    X(OpenProcess, nullptr, ERROR_ACCESS_DENIED, 0)                                    \
    X(OpenThread, nullptr, ERROR_ACCESS_DENIED, 0)                                     \
    X(GetProcessIdOfThread, 0, ERROR_INVALID_HANDLE, 0)                                \
    X(QueryFullProcessImageNameW, FALSE, ERROR_ACCESS_DENIED, 0)                       \
    X(RemoveDirectoryW, FALSE, ERROR_DIR_NOT_EMPTY, 0)                                 \
    X(SetFileInformationByHandle, FALSE, ERROR_SHARING_VIOLATION, 0)                   \
    X(TerminateProcess, FALSE, ERROR_ACCESS_DENIED, 0)                                 \
    X(WaitForSingleObject, WAIT_FAILED, ERROR_INVALID_HANDLE, 0)                       \
    X(WideCharToMultiByte, 0, ERROR_NO_UNICODE_TRANSLATION, 0)                         \
    X(AllocateAndInitializeSid, FALSE, ERROR_NOT_ENOUGH_MEMORY, 0)                     \
    X(InitializeSecurityDescriptor, FALSE, ERROR_NOT_ENOUGH_MEMORY, 0)                 \
    X(RegCloseKey, ERROR_INVALID_HANDLE, 0, 0)                                         \
    X(RegCreateKeyExA, ERROR_ACCESS_DENIED, 0, 0)                                      \
    X(RegDeleteKeyExA, ERROR_ACCESS_DENIED, 0, 0)                                      \
    X(RegDeleteTreeA, ERROR_ACCESS_DENIED, 0, 0)                                       \
    X(RegDeleteTreeW, ERROR_ACCESS_DENIED, 0, 0)                                       \
    X(RegDeleteValueW, ERROR_ACCESS_DENIED, 0, 0)                                      \
    X(RegGetValueA, ERROR_ACCESS_DENIED, 0, 0)                                         \
    X(RegOpenKeyExA, ERROR_ACCESS_DENIED, 0, 0)                                        \
    X(RegSetValueExA, ERROR_ACCESS_DENIED, 0, 0)                                       \
    X(RegSetValueExW, ERROR_ACCESS_DENIED, 0, 0)                                       \
    X(SetEntriesInAclW, ERROR_NOT_ENOUGH_MEMORY, 0, 0)                                 \
    X(SetSecurityDescriptorDacl, FALSE, ERROR_NOT_ENOUGH_MEMORY, 0)                    \
    X(SHGetFolderPathA, E_FAIL, 0, 0)                                                  \
    X(SHGetFolderPathW, E_FAIL, 0, 0)                                                  \
    X(SHGetSpecialFolderPathA, FALSE, 0, 0)                                            \
    X(SHGetSpecialFolderPathW, FALSE, 0, 0)                                            \
    X(ShellExecuteExA, FALSE, ERROR_ACCESS_DENIED, 0)                                  \
    X(ShellExecuteExW, FALSE, ERROR_ACCESS_DENIED, 0)                                  \
    X(EnumDesktopWindows, FALSE, ERROR_ACCESS_DENIED, 0)                               \
    X(EnumWindows, FALSE, ERROR_NOT_ENOUGH_MEMORY, 0)                                  \
    X(GetWindowTextA, 0, ERROR_INVALID_WINDOW_HANDLE, 0)                               \
    X(GetWindowThreadProcessId, 0, ERROR_INVALID_WINDOW_HANDLE, 0)                     \
    X(IsWindow, FALSE, 0, 0)                                                           \
    X(PostThreadMessageW, FALSE, ERROR_INVALID_THREAD_ID, 0)                           \
    X(WaitForInputIdle, WAIT_FAILED, ERROR_NOT_GUI_PROCESS, 0)                         \
    X(PathFileExistsA, FALSE, ERROR_ACCESS_DENIED, 0)                                  \
    X(PathIsDirectoryA, FALSE, ERROR_ACCESS_DENIED, 0)                                 \
    X(CoCreateInstance, E_OUTOFMEMORY, 0, 0)                                           \
    X(CoInitialize, E_OUTOFMEMORY, 0, 0)                                               \
    X(fopen, nullptr, 0, EACCES)                                                       \
    X(_localtime64, nullptr, 0, EINVAL)                                                \
    X(_beginthreadex, 0, 0, EAGAIN)

#define TAV_DECLARE_HOOK(name, failure, error, errnoValue)                  \
    struct name##Traits {                                                   \
        static constexpr const char* kName = #name;                         \
        static constexpr DWORD kError = error;                              \
        static constexpr int kErrno = errnoValue;                           \
        static auto Failure() { return failure; }                           \
    };                                                                      \
    using name##Hook = Hook<name##Traits, decltype(&::name)>;
TAV_FAULT_HOOKS(TAV_DECLARE_HOOK)

struct HookEntry {
    const char* name;
    void* wrapper;
    void** real;
};

#define TAV_HOOK_ENTRY(name, failure, error, errnoValue)                                   \
    {#name, reinterpret_cast<void*>(&name##Hook::Call),                                   \
     reinterpret_cast<void**>(&name##Hook::real)},
const HookEntry kHookEntries[] = {TAV_FAULT_HOOKS(TAV_HOOK_ENTRY)};

// A file information call of a system that lacks the newer classes.
template <class HookType>
BOOL WINAPI RefuseNewerClasses(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                               DWORD size) {
    if (static_cast<int>(infoClass) >= g_plan.firstRefusedClass) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return HookType::real(file, infoClass, info, size);
}

// A file information call of Windows 10 before 1809, which refuses the flag that deletes a
// read-only entry as it is.
BOOL WINAPI RefuseIgnoreReadOnly(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                 DWORD size) {
    constexpr int kFileDispositionInfoEx = 21;
    if (static_cast<int>(infoClass) == kFileDispositionInfoEx && size >= sizeof(DWORD) &&
        (static_cast<const FILE_DISPOSITION_INFO_EX*>(info)->Flags &
         FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return SetFileInformationByHandleHook::real(file, infoClass, info, size);
}

// True when the name (length characters) holds text (any case).
bool NameHolds(const wchar_t* name, size_t length, const char* text) {
    const size_t textLength = std::strlen(text);
    for (size_t start = 0; start + textLength <= length; ++start) {
        size_t matched = 0;
        while (matched < textLength &&
               std::towlower(name[start + matched]) == std::towlower(static_cast<unsigned char>(text[matched]))) {
            ++matched;
        }
        if (matched == textLength) return true;
    }
    return false;
}

// Every entry of a folder listing's buffer, as the system filled it.
template <class Visit>
void ForEachListed(LPVOID info, Visit visit) {
    for (auto* entry = static_cast<FILE_ID_BOTH_DIR_INFO*>(info);;
         entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<unsigned char*>(entry) +
                                                          entry->NextEntryOffset)) {
        visit(*entry);
        if (entry->NextEntryOffset == 0) break;
    }
}

bool IsListingClass(FILE_INFO_BY_HANDLE_CLASS infoClass) {
    return infoClass == FileIdBothDirectoryInfo || infoClass == FileIdBothDirectoryRestartInfo;
}

// A file information call whose listings show the read-only attribute of the names the plan
// names the other way round.
BOOL WINAPI StaleReadOnlyListings(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                  DWORD size) {
    const BOOL done = GetFileInformationByHandleExHook::real(file, infoClass, info, size);
    if (!done || !IsListingClass(infoClass)) return done;
    ForEachListed(info, [](FILE_ID_BOTH_DIR_INFO& entry) {
        if (NameHolds(entry.FileName, entry.FileNameLength / sizeof(wchar_t), g_plan.staleName)) {
            entry.FileAttributes ^= FILE_ATTRIBUTE_READONLY;
        }
    });
    return done;
}

// The file information calls of a volume whose 64-bit ids are all ones.
BOOL WINAPI WideIdListings(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size) {
    const BOOL done = GetFileInformationByHandleExHook::real(file, infoClass, info, size);
    if (!done || !IsListingClass(infoClass)) return done;
    ForEachListed(info, [](FILE_ID_BOTH_DIR_INFO& entry) { entry.FileId.QuadPart = -1; });
    return done;
}

NTSTATUS NTAPI WideIdInternalInformation(HANDLE file, PIO_STATUS_BLOCK io, PVOID info, ULONG size,
                                         FILE_INFORMATION_CLASS infoClass) {
    constexpr int kFileInternalInformation = 6;
    const NTSTATUS status = NtQueryInformationFileHook::real(file, io, info, size, infoClass);
    if (status >= 0 && static_cast<int>(infoClass) == kFileInternalInformation && size >= sizeof(LARGE_INTEGER)) {
        static_cast<LARGE_INTEGER*>(info)->QuadPart = -1;
    }
    return status;
}

decltype(&::GetFileInformationByHandle) g_getFileInformationByHandle = nullptr;

BOOL WINAPI WideIdByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    const BOOL done = g_getFileInformationByHandle(file, information);
    if (done) information->nFileIndexHigh = information->nFileIndexLow = 0xFFFFFFFF;
    return done;
}

// Imports patched by a plan only, never counted or failed.
const HookEntry kPlanOnlyHooks[] = {
    {"GetFileInformationByHandle", reinterpret_cast<void*>(&WideIdByHandle),
     reinterpret_cast<void**>(&g_getFileInformationByHandle)},
};

// The hook to put in place of an import: the refusing one where the plan asks for it.
void* Wrapper(const HookEntry& hook) {
    if (g_plan.mode == Mode::kStaleReadOnly && std::strcmp(hook.name, "GetFileInformationByHandleEx") == 0) {
        return reinterpret_cast<void*>(&StaleReadOnlyListings);
    }
    if (g_plan.mode == Mode::kWideIds) {
        if (std::strcmp(hook.name, "GetFileInformationByHandleEx") == 0) {
            return reinterpret_cast<void*>(&WideIdListings);
        }
        if (std::strcmp(hook.name, "NtQueryInformationFile") == 0) {
            return reinterpret_cast<void*>(&WideIdInternalInformation);
        }
    }
    if (g_plan.mode == Mode::kRefuseIgnoreReadOnly) {
        return std::strcmp(hook.name, "SetFileInformationByHandle") == 0
                   ? reinterpret_cast<void*>(&RefuseIgnoreReadOnly)
                   : hook.wrapper;
    }
    if (g_plan.mode != Mode::kRefuseClass) return hook.wrapper;
    if (std::strcmp(hook.name, "GetFileInformationByHandleEx") == 0) {
        return reinterpret_cast<void*>(&RefuseNewerClasses<GetFileInformationByHandleExHook>);
    }
    if (std::strcmp(hook.name, "SetFileInformationByHandle") == 0) {
        return reinterpret_cast<void*>(&RefuseNewerClasses<SetFileInformationByHandleHook>);
    }
    return hook.wrapper;
}

const HookEntry* FindHook(const char* name) {
    for (const HookEntry& entry : kHookEntries) {
        if (std::strcmp(entry.name, name) == 0) return &entry;
    }
    if (g_plan.mode == Mode::kWideIds) {
        for (const HookEntry& entry : kPlanOnlyHooks) {
            if (std::strcmp(entry.name, name) == 0) return &entry;
        }
    }
    return nullptr;
}

// The system's GetProcAddress, for the lookups the program makes by name.
decltype(&::GetProcAddress) g_getProcAddress = nullptr;

// A function the program looks up by name (ole32's, which it loads where it needs them) passes
// through its hook as an imported one does.
FARPROC WINAPI HookedGetProcAddress(HMODULE module, LPCSTR name) {
    const FARPROC found = g_getProcAddress(module, name);
    if (found == nullptr || IS_INTRESOURCE(name)) return found;
    const HookEntry* hook = FindHook(name);
    if (hook == nullptr) return found;
    if (*hook->real == nullptr) *hook->real = reinterpret_cast<void*>(found);
    return reinterpret_cast<FARPROC>(Wrapper(*hook));
}

// Points every hooked import of this program at its hook, and its GetProcAddress at the one
// above.
void PatchImports() {
    auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
    g_plan.imageBase = reinterpret_cast<uintptr_t>(base);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         module->Name != 0; ++module) {
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            const char* name = reinterpret_cast<const char*>(byName->Name);
            void* replacement = nullptr;
            if (std::strcmp(name, "GetProcAddress") == 0) {
                g_getProcAddress = reinterpret_cast<decltype(&::GetProcAddress)>(slots->u1.Function);
                replacement = reinterpret_cast<void*>(&HookedGetProcAddress);
            } else if (const HookEntry* hook = FindHook(name)) {
                *hook->real = reinterpret_cast<void*>(slots->u1.Function);
                replacement = Wrapper(*hook);
            } else {
                continue;
            }
            DWORD protection = 0;
            VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &protection);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), protection, &protection);
        }
    }
}

// Reads the calls that fail from the text after the plan's '#' ("K", "K..M" or "K..", then
// "=E" or nothing), and the path text after the name's '~'.
bool ReadFailingOccurrences(const char* plan) {
    const char* hash = std::strrchr(plan, '#');
    if (hash == nullptr) return false;
    char* end = nullptr;
    g_plan.failOccurrence = std::strtol(hash + 1, &end, 10);
    g_plan.lastFailOccurrence = g_plan.failOccurrence;
    if (std::strncmp(end, "..", 2) == 0) {
        end += 2;
        g_plan.lastFailOccurrence =
            *end == '\0' || *end == '=' ? LONG_MAX : std::strtol(end, &end, 10);
    }
    if (*end == '=') {
        g_plan.failError = std::strtoul(end + 1, &end, 10);
        if (g_plan.failError == 0) return false;
    }
    if (char* tilde = std::strchr(g_plan.failName, '~')) {
        std::strncpy(g_plan.failPath, tilde + 1, sizeof(g_plan.failPath) - 1);
        *tilde = '\0';
        if (g_plan.failPath[0] == '\0') return false;
    }
    return *end == '\0' && g_plan.failOccurrence > 0 &&
           g_plan.lastFailOccurrence >= g_plan.failOccurrence;
}

// Reads the plan from the environment; false when there is none or it cannot be read.
bool ReadPlan() {
    char plan[512] = {};
    const DWORD length = GetEnvironmentVariableA("VANTOREL_FAULT_PLAN", plan, sizeof(plan));
    if (length == 0 || length >= sizeof(plan)) return false;
    const char* text = plan;
    const bool firstRun = std::strstr(GetCommandLineA(), "-copy") != nullptr;
    for (const auto& scope : {std::make_pair("first-run:", true), std::make_pair("copy:", false)}) {
        if (std::strncmp(text, scope.first, std::strlen(scope.first)) == 0) {
            if (firstRun != scope.second) return false;
            text += std::strlen(scope.first);
        }
    }
    if (std::strncmp(text, "count:", 6) == 0) {
        std::strncpy(g_plan.countPath, text + 6, MAX_PATH - 1);
        g_plan.mode = Mode::kCount;
        return true;
    }
    if (std::strncmp(text, "cut:", 4) == 0) {
        g_terminateProcess = reinterpret_cast<decltype(&::TerminateProcess)>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "TerminateProcess")));
        g_plan.cutAt = std::strtol(text + 4, nullptr, 10);
        g_plan.mode = Mode::kCut;
        return g_plan.cutAt > 0 && g_terminateProcess != nullptr;
    }
    if (std::sscanf(text, "out-of-files:%ld", &g_plan.failOccurrence) == 1) {
        std::strcpy(g_plan.failName, "NtOpenFile");
        g_plan.lastFailOccurrence = g_plan.failOccurrence;
        g_plan.failAnySite = true;
        g_plan.outOfFiles = true;
        g_plan.mode = Mode::kFail;
        return g_plan.failOccurrence > 0;
    }
    if (std::sscanf(text, "create-at:%127[^#]#%ld:", g_plan.failName, &g_plan.failOccurrence) == 2) {
        const char* path = std::strchr(std::strchr(text, '#'), ':');
        g_createFile = reinterpret_cast<decltype(&::CreateFileW)>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateFileW")));
        g_plan.lastFailOccurrence = g_plan.failOccurrence;
        g_plan.failAnySite = true;
        g_plan.mode = Mode::kCreate;
        return path != nullptr && path[1] != '\0' && g_createFile != nullptr && g_plan.failOccurrence > 0 &&
               MultiByteToWideChar(CP_ACP, 0, path + 1, -1, g_plan.createPath, MAX_PATH) > 0;
    }
    if (std::sscanf(text, "move-at:%127[^#]#%ld:", g_plan.failName, &g_plan.failOccurrence) == 2) {
        const char* from = std::strchr(std::strchr(text, '#'), ':');
        const char* to = from != nullptr ? std::strchr(from, '>') : nullptr;
        g_moveFile = reinterpret_cast<decltype(&::MoveFileExW)>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "MoveFileExW")));
        g_plan.lastFailOccurrence = g_plan.failOccurrence;
        g_plan.failAnySite = true;
        g_plan.mode = Mode::kMove;
        if (to == nullptr || to == from + 1 || to[1] == '\0' || g_moveFile == nullptr || g_plan.failOccurrence <= 0) {
            return false;
        }
        const int sourceLength = static_cast<int>(to - (from + 1));
        return sourceLength < MAX_PATH &&
               MultiByteToWideChar(CP_ACP, 0, from + 1, sourceLength, g_plan.createPath, MAX_PATH - 1) > 0 &&
               MultiByteToWideChar(CP_ACP, 0, to + 1, -1, g_plan.moveTarget, MAX_PATH) > 0;
    }
    if (std::strncmp(text, "stale-readonly:", 15) == 0) {
        std::strncpy(g_plan.staleName, text + 15, sizeof(g_plan.staleName) - 1);
        g_plan.mode = Mode::kStaleReadOnly;
        return g_plan.staleName[0] != '\0';
    }
    if (std::strcmp(text, "wide-ids") == 0) {
        g_plan.mode = Mode::kWideIds;
        return true;
    }
    if (std::strcmp(text, "refuse-ignore-readonly") == 0) {
        g_plan.mode = Mode::kRefuseIgnoreReadOnly;
        return true;
    }
    if (std::sscanf(text, "refuse-class-from:%d", &g_plan.firstRefusedClass) == 1) {
        g_plan.mode = Mode::kRefuseClass;
        return g_plan.firstRefusedClass > 0;
    }
    unsigned long long rva = 0;
    if (std::sscanf(text, "fail:%127[^@]@%llx#%ld", g_plan.failName, &rva,
                    &g_plan.failOccurrence) == 3) {
        g_plan.failRva = static_cast<uintptr_t>(rva);
        g_plan.mode = Mode::kFail;
        return ReadFailingOccurrences(text);
    }
    if (std::sscanf(text, "throw:%127[^#]#%ld", g_plan.failName, &g_plan.failOccurrence) == 2) {
        g_plan.failAnySite = true;
        g_plan.mode = Mode::kThrow;
        return ReadFailingOccurrences(text);
    }
    if (std::sscanf(text, "fail:%127[^#]#%ld", g_plan.failName, &g_plan.failOccurrence) == 2) {
        g_plan.failAnySite = true;
        g_plan.mode = Mode::kFail;
        return ReadFailingOccurrences(text);
    }
    return false;
}

// Writes the counts of a counting run; hooks pass everything through from here on.
void WriteCounts() {
    if (g_plan.mode != Mode::kCount) return;
    g_plan.mode = Mode::kOff;
    FILE* out = std::fopen(g_plan.countPath, "w");
    if (out == nullptr) return;
    for (int i = 0; i < g_plan.siteCount; ++i) {
        std::fprintf(out, "site %s %llx %ld\n", g_plan.sites[i].name,
                     static_cast<unsigned long long>(g_plan.sites[i].rva), g_plan.sites[i].count);
    }
    const long calls = g_plan.calls.load() < kMaxCalls ? g_plan.calls.load() : kMaxCalls;
    for (long i = 0; i < calls; ++i) std::fprintf(out, "call %s\n", g_plan.callOrder[i]);
    std::fclose(out);
}

struct FaultInjection {
    FaultInjection() {
        if (!ReadPlan()) return;
        PatchImports();
        std::atexit(WriteCounts);
    }
};

FaultInjection g_faultInjection;

}  // namespace
