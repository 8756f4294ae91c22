#include "waitmode.h"

#include <windows.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

#include "folders/removetree.h"
#include "folders/trustedfolder.h"
#include "text/textconversion.h"
#include "win/ole32calls.h"

namespace {

constexpr wchar_t kCopyFolderPrefix[] = L"tav_cli_uninstall-";
constexpr wchar_t kCleanupFolderPrefix[] = L"tav_cli_cleanup-";
// The hex digits of a private folder's name.
constexpr size_t kUnguessableNameLength = 32;
// The lock's file, in the user's local application-data folder.
constexpr wchar_t kLockFileName[] = L"Tavrene VantorelClient uninstall.lock";
// Tries at the lock when its holder lets go between a look and an open.
constexpr int kLockAttempts = 3;
// Pauses between opens of the lock's file refused as pending deletion (150 ms in all).
constexpr DWORD kPendingDeletePausesMs[] = {10, 20, 40, 80};
// An earlier copy's folder younger than this may belong to a first run that has not started
// its copy yet.
constexpr ULONGLONG kEarlierCopyMinimumAge100ns = 10ULL * 60 * 10000000;

// The current user's SID as text ("S-1-5-21-..."); empty when the token cannot be read.
std::wstring CurrentUserSidText() {
    HANDLE openedToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &openedToken)) return std::wstring();
    const tavrene::UniqueHandle token(openedToken);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::wstring();
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::wstring();
    wchar_t* sidText = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sidText)) {
        return std::wstring();
    }
    const tavrene::UniqueLocal<wchar_t> owned(sidText);
    return sidText;
}

std::wstring WithSeparator(std::wstring folder) {
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    return folder;
}

// A name no other program can guess: 32 hex digits of a new GUID.
std::wstring UnguessableName() {
    GUID guid = {};
    if (FAILED(tavrene::ole32::CreateGuid(&guid))) return std::wstring();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&guid);
    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring name;
    for (size_t i = 0; i < sizeof(guid); ++i) {
        name += kHex[bytes[i] >> 4];
        name += kHex[bytes[i] & 0xF];
    }
    return name;
}

// True for a name this program gives a private folder: the prefix and 32 lowercase hex digits.
bool IsPrivateFolderName(const wchar_t* name, const wchar_t* prefix) {
    const size_t prefixLength = std::wcslen(prefix);
    if (std::wcsncmp(name, prefix, prefixLength) != 0) return false;
    const wchar_t* digits = name + prefixLength;
    if (std::wcslen(digits) != kUnguessableNameLength) return false;
    for (; *digits != L'\0'; ++digits) {
        if (!((*digits >= L'0' && *digits <= L'9') || (*digits >= L'a' && *digits <= L'f'))) return false;
    }
    return true;
}

std::wstring HandleText(HANDLE handle) {
    return std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
}

// Reads an unsigned number after position; moves position past it. False when there is none.
bool ReadNumber(const std::string& text, size_t& position, unsigned long long& number) {
    while (position < text.size() && text[position] == ' ') ++position;
    if (position >= text.size() || text[position] < '0' || text[position] > '9') return false;
    const char* start = text.c_str() + position;
    char* end = nullptr;
    number = std::strtoull(start, &end, 10);
    position += static_cast<size_t>(end - start);
    return true;
}

// The lock's file as open() opens it (a CreateFileW call); an open refused with
// ERROR_ACCESS_DENIED (a file pending deletion: a holder letting go) is tried again after short
// pauses. Empty when refused, with the last refusal's error in error.
template <class Open>
tavrene::UniqueHandle OpenLockFile(const Open& open, DWORD& error) {
    for (size_t pause = 0;; ++pause) {
        const HANDLE opened = open();
        if (opened != INVALID_HANDLE_VALUE) return tavrene::UniqueHandle(opened);
        error = GetLastError();
        if (error != ERROR_ACCESS_DENIED || pause == std::size(kPendingDeletePausesMs)) {
            return tavrene::UniqueHandle();
        }
        Sleep(kPendingDeletePausesMs[pause]);
    }
}

// True when the folder lists an entry at path (also one pending deletion); false when it lists
// none or cannot be listed.
bool NameIsListed(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
}

}  // namespace

namespace {

// The user's local application-data folder; empty when the shell cannot name it.
std::wstring LocalAppDataFolder() {
    wchar_t localAppData[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, localAppData) != S_OK) {
        return std::wstring();
    }
    return localAppData;
}

// Makes a new folder named prefix and an unguessable name under parent, that only the current
// user, SYSTEM and the administrators can use; empty when it cannot be made.
std::wstring CreatePrivateFolder(const std::wstring& parent, const wchar_t* prefix) {
    const std::wstring user = CurrentUserSidText();
    if (user.empty()) return std::wstring();
    // Protected: nothing is inherited from a temp folder that every account may write to.
    const std::wstring descriptorText =
        L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + L")";
    void* descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptorText.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return std::wstring();
    }
    const tavrene::UniqueLocal<void> ownedDescriptor(descriptor);
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
    const std::wstring name = UnguessableName();
    if (name.empty()) return std::wstring();
    const std::wstring folder = WithSeparator(parent) + prefix + name;
    // Fails for a name that exists in any form: only a folder made here is ever used.
    if (!CreateDirectoryW(folder.c_str(), &attributes)) return std::wstring();
    return folder;
}

}  // namespace

std::wstring CreatePrivateCopyFolder(const std::wstring& tempFolder) {
    return CreatePrivateFolder(tempFolder, kCopyFolderPrefix);
}

std::wstring CreateCleanupFolder() {
    const std::wstring localAppData = LocalAppDataFolder();
    if (localAppData.empty()) return std::wstring();
    return CreatePrivateFolder(localAppData, kCleanupFolderPrefix);
}

bool IsCleanupFolder(const std::wstring& folder) {
    const std::wstring parent = WithSeparator(LocalAppDataFolder());
    const size_t nameStart = folder.find_last_of(L'\\');
    if (parent.size() < 2 || nameStart == std::wstring::npos || nameStart + 1 != parent.size() ||
        CompareStringOrdinal(folder.c_str(), static_cast<int>(parent.size()), parent.c_str(),
                             static_cast<int>(parent.size()), TRUE) != CSTR_EQUAL) {
        return false;
    }
    return IsPrivateFolderName(folder.c_str() + nameStart + 1, kCleanupFolderPrefix);
}

std::vector<std::wstring> CleanupFolders() {
    std::vector<std::wstring> folders;
    const std::wstring localAppData = LocalAppDataFolder();
    if (localAppData.empty()) return folders;
    const std::wstring base = WithSeparator(localAppData);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((base + kCleanupFolderPrefix + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return folders;
    const tavrene::UniqueFindHandle searchOwner(search);
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            IsPrivateFolderName(found.cFileName, kCleanupFolderPrefix)) {
            folders.push_back(base + found.cFileName);
        }
    } while (FindNextFileW(search, &found));
    return folders;
}

size_t CleanupFolderPathLength() {
    const std::wstring localAppData = LocalAppDataFolder();
    if (localAppData.empty()) return 0;
    return WithSeparator(localAppData).size() + std::wcslen(kCleanupFolderPrefix) + kUnguessableNameLength;
}

std::wstring ThisProgramPath() {
    std::wstring program(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, &program[0], static_cast<DWORD>(program.size()));
        if (length == 0) return std::wstring();
        if (length < program.size()) {
            program.resize(length);
            return program;
        }
        program.resize(program.size() * 2);
    }
}

std::string CopyFolderOfThisProgram() {
    const std::wstring program = ThisProgramPath();
    const size_t separator = program.find_last_of(L'\\');
    if (separator == std::wstring::npos) return std::string();
    const std::wstring folder = program.substr(0, separator);
    const size_t nameStart = folder.find_last_of(L'\\');
    if (nameStart == std::wstring::npos ||
        folder.compare(nameStart + 1, std::wcslen(kCopyFolderPrefix), kCopyFolderPrefix) != 0) {
        return std::string();
    }
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD tempLength = GetTempPathW(MAX_PATH + 1, temp);
    if (tempLength == 0 || tempLength > MAX_PATH) return std::string();
    const std::wstring tempFolder = WithSeparator(std::wstring(temp, tempLength));
    const std::wstring parent = folder.substr(0, nameStart + 1);
    if (CompareStringOrdinal(parent.c_str(), static_cast<int>(parent.size()), tempFolder.c_str(),
                             static_cast<int>(tempFolder.size()), TRUE) != CSTR_EQUAL) {
        return std::string();
    }
    std::string utf8Folder;
    return Utf16ToUtf8(folder, utf8Folder, false) ? utf8Folder : std::string();
}

std::wstring InstallRootParent(const std::string& utf8BaseFolder) {
    std::wstring baseFolder;
    if (!Utf8ToUtf16(utf8BaseFolder, baseFolder, false)) return std::wstring();
    while (!baseFolder.empty() && baseFolder.back() == L'\\') baseFolder.pop_back();
    const size_t root = baseFolder.find_last_of(L'\\');
    if (root == std::wstring::npos || root == 0) return std::wstring();
    const size_t parent = baseFolder.find_last_of(L'\\', root - 1);
    if (parent == std::wstring::npos || parent == 0) return std::wstring();
    return baseFolder.substr(0, parent);
}

void RemoveEarlierCopyFolders(const std::wstring& folder) {
    const std::wstring base = WithSeparator(folder);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((base + kCopyFolderPrefix + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    const tavrene::UniqueFindHandle searchOwner(search);
    FILETIME nowTime = {};
    GetSystemTimeAsFileTime(&nowTime);
    const ULONGLONG now = (static_cast<ULONGLONG>(nowTime.dwHighDateTime) << 32) | nowTime.dwLowDateTime;
    std::vector<std::wstring> folders;
    do {
        const ULONGLONG created = (static_cast<ULONGLONG>(found.ftCreationTime.dwHighDateTime) << 32) |
                                  found.ftCreationTime.dwLowDateTime;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
            IsPrivateFolderName(found.cFileName, kCopyFolderPrefix) &&
            created + kEarlierCopyMinimumAge100ns < now) {
            folders.push_back(base + found.cFileName);
        }
    } while (FindNextFileW(search, &found));
    for (const std::wstring& folder : folders) {
        std::string utf8Folder;
        if (!Utf16ToUtf8(folder, utf8Folder, false)) continue;
        try {
            RemoveTree(utf8Folder, 1);
        } catch (...) {
            // A copy still running, or another account's folder: it stays.
        }
    }
}

OutcomeReceiver::OutcomeReceiver() noexcept {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, sizeof(DWORD))) return;
    m_read.reset(read);
    m_write.reset(write);
    if (!SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        m_write.reset();
        return;
    }
    HANDLE self = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                        SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0)) {
        m_self.reset(self);
    }
}

std::wstring OutcomeReceiver::CopyArguments() const {
    std::wstring callerSwitch;
    Utf8ToUtf16(kCallerSwitch, callerSwitch, false);
    return callerSwitch + L" " + std::to_wstring(GetCurrentProcessId()) + L" " +
           HandleText(m_write.get()) + L" " + HandleText(m_self.get());
}

DWORD OutcomeReceiver::WaitForOutcome() noexcept {
    DWORD outcome = 0;
    DWORD received = 0;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&outcome);
    while (received < sizeof(outcome)) {
        DWORD read = 0;
        // Fails with ERROR_BROKEN_PIPE as soon as the copy's process ends without reporting.
        if (!ReadFile(m_read.get(), bytes + received, sizeof(outcome) - received, &read, nullptr) ||
            read == 0) {
            return kExitFailed;
        }
        received += read;
    }
    if (outcome != kExitCompleted && outcome != kExitFailed && outcome != kExitAnotherUninstallRunning) {
        return kExitFailed;
    }
    return outcome;
}

WaitingCaller::WaitingCaller(const std::string& commandLine) noexcept {
    const size_t found = commandLine.find(kCallerSwitch);
    if (found == std::string::npos) return;
    m_present = true;
    size_t position = found + sizeof(kCallerSwitch) - 1;
    unsigned long long processId = 0;
    unsigned long long pipe = 0;
    unsigned long long process = 0;
    if (!ReadNumber(commandLine, position, processId) || !ReadNumber(commandLine, position, pipe) ||
        !ReadNumber(commandLine, position, process) || processId == 0 || processId > MAXDWORD) {
        return;
    }
    const HANDLE pipeHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(pipe));
    const HANDLE processHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(process));
    // Only handles this process really inherited from that first run are taken.
    if (pipeHandle == nullptr || processHandle == nullptr || pipeHandle == processHandle ||
        GetFileType(pipeHandle) != FILE_TYPE_PIPE ||
        GetProcessId(processHandle) != static_cast<DWORD>(processId)) {
        return;
    }
    m_processId = static_cast<DWORD>(processId);
    m_pipe.reset(pipeHandle);
    m_process.reset(processHandle);
}

std::wstring WaitingCaller::ProgramPath() const {
    if (!m_process) return std::wstring();
    std::wstring path(32768, L'\0');
    DWORD length = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(m_process.get(), 0, &path[0], &length)) return std::wstring();
    path.resize(length);
    return path;
}

bool WaitingCaller::Report(DWORD exitCode) noexcept {
    if (!m_pipe) return false;
    m_reported = true;
    DWORD written = 0;
    const bool sent = WriteFile(m_pipe.get(), &exitCode, sizeof(exitCode), &written, nullptr) &&
                      written == sizeof(exitCode);
    m_pipe.reset();
    return sent;
}

std::wstring UninstallLockPath() {
    const std::wstring localAppData = LocalAppDataFolder();
    if (localAppData.empty()) return std::wstring();
    return WithSeparator(localAppData) + kLockFileName;
}

UninstallLock::UninstallLock() noexcept {
    try {
        const std::wstring path = UninstallLockPath();
        if (path.empty()) return;
        // No sharing: while the handle is open, every other open of the file fails, whichever
        // session or process asks. The file is deleted as its handle closes, however the process
        // ends; one found there (left by a run cut off before that mark existed, or a holder
        // that has just let go) is taken over.
        for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
            DWORD error = 0;
            m_file = OpenLockFile(
                [&path] {
                    return CreateFileW(path.c_str(), GENERIC_READ | DELETE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
                },
                error);
            if (m_file) {
                m_held = true;
                return;
            }
            if (error == ERROR_ACCESS_DENIED) {
                // Still refused: a file there is pending deletion while another uninstall holds
                // it; with nothing there, the folder makes no lock and the removal runs unlocked.
                m_busy = NameIsListed(path);
                return;
            }
            if (error != ERROR_FILE_EXISTS) return;
            // Looked at first through a handle that deletes nothing (attributes only, so that
            // a holder's no-sharing handle does not refuse it), then reopened through that
            // handle, not the name: the handle that deletes on close is the checked file.
            const tavrene::UniqueHandle checked = OpenLockFile(
                [&path] {
                    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
                },
                error);
            if (!checked) {
                if (error == ERROR_FILE_NOT_FOUND) continue;  // let go meanwhile
                m_busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
                return;
            }
            // Never deleted when it is a link, what a link names or a second name: the
            // removal then runs unlocked.
            if (!IsPlainFileAt(checked.get(), path)) return;
            const HANDLE opened = ReOpenFile(checked.get(), GENERIC_READ | DELETE, 0,
                                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE);
            if (opened == INVALID_HANDLE_VALUE) {
                error = GetLastError();
                m_busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
                return;
            }
            m_file.reset(opened);
            m_held = true;
            return;
        }
    } catch (...) {
        m_file.reset();
        m_held = false;
    }
}

bool UninstallLock::HeldByAnother() noexcept {
    try {
        const std::wstring path = UninstallLockPath();
        if (path.empty()) return false;
        // The holder shares nothing: an open for reading fails while it holds the file (denied
        // while the file is pending deletion, marked by a holder that still has it), and
        // succeeds on a file nobody holds.
        DWORD error = 0;
        const tavrene::UniqueHandle opened = OpenLockFile(
            [&path] {
                return CreateFileW(path.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            },
            error);
        if (opened) return false;
        return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
    } catch (...) {
        return false;
    }
}
