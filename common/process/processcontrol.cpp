#include "processcontrol.h"

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <cctype>
#include <vector>

#include "../text/textconversion.h"
#include "../win/uniquehandles.h"

namespace tavrene {

namespace {

constexpr DWORD kSnapshotCapacity = 1024;
constexpr DWORD kImagePathCapacity = 1024;
// The longest path the system can name, with its terminating NUL.
constexpr DWORD kLongestPath = 32768;
constexpr DWORD kInputIdleTimeoutMs = 10000;

// Only the first count entries of ids are filled in; the rest are uninitialized.
struct ProcessSnapshot {
    DWORD ids[kSnapshotCapacity];
    DWORD count;
};

// The system reports bytes, not entries: 40 bytes are 10 ids of 4 bytes. On failure count stays
// unset, so callers must not read the snapshot.
bool TakeSnapshot(ProcessSnapshot& snapshot) {
    DWORD bytes = 0;
    if (!K32EnumProcesses(snapshot.ids, sizeof(snapshot.ids), &bytes)) return false;
    snapshot.count = bytes / sizeof(DWORD);
    return true;
}

// The file name of the process's image, which any bitness can read with limited query rights,
// from its Win32 path or, where the system gives none (an image on a volume without a drive
// path), its native one; false when it cannot be asked.
bool ReadImageFileName(HANDLE process, std::wstring& imageName) {
    wchar_t buffer[kImagePathCapacity];
    for (const DWORD form : {DWORD(0), DWORD(PROCESS_NAME_NATIVE)}) {
        DWORD length = kImagePathCapacity;
        if (!QueryFullProcessImageNameW(process, form, buffer, &length) || length == 0) continue;
        const std::wstring path(buffer, length);
        imageName = path.substr(path.find_last_of(L"\\/") + 1);
        if (!imageName.empty()) return true;
    }
    return false;
}

// Opens the process with extraRights on top of the rights to name it and reads its image's file
// name, one request each: the main module's base name, which the process's memory holds, took
// several reads of it (under Wine 0.7 to 0.9 ms a process, against 0.15 to 0.2 ms for the image's
// name), and a 32-bit caller cannot read it from a 64-bit process at all. An empty handle when it
// cannot be opened or named, so a process that refuses extraRights is not named at all.
UniqueHandle OpenNamedProcess(DWORD processId, DWORD extraRights, std::wstring& imageName) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | extraRights, FALSE, processId));
    if (process && ReadImageFileName(process.get(), imageName)) return process;
    return UniqueHandle();
}

// Works byte by byte. The cast to unsigned char is needed because toupper is undefined for
// negative values, which bytes of non-ASCII UTF-8 text can be where char is signed.
std::string UpperCase(std::string text) {
    for (char& character : text) {
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    return text;
}

}  // namespace

bool ListRunningProcesses(std::vector<ListedProcess>& processes) {
    processes.clear();
    std::vector<DWORD> ids(kSnapshotCapacity);
    DWORD bytes = 0;
    for (;;) {
        const DWORD capacity = static_cast<DWORD>(ids.size() * sizeof(DWORD));
        if (!K32EnumProcesses(ids.data(), capacity, &bytes)) return false;
        if (bytes < capacity) break;
        ids.resize(ids.size() * 2);  // the list may have been cut: ask again with more room
    }
    ids.resize(bytes / sizeof(DWORD));
    std::vector<wchar_t> buffer(kLongestPath);
    for (const DWORD id : ids) {
        const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
        if (!process) continue;
        ListedProcess listed{id, std::wstring(), std::wstring()};
        DWORD length = kLongestPath;
        if (QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &length) && length != 0) {
            listed.image.assign(buffer.data(), length);
            listed.name = listed.image.substr(listed.image.find_last_of(L"\\/") + 1);
        }
        if (listed.name.empty() && !ReadImageFileName(process.get(), listed.name)) continue;
        processes.push_back(std::move(listed));
    }
    return true;
}

uint32_t LastListedOfName(const std::vector<ListedProcess>& processes, const std::string& imageName) {
    uint32_t last = 0;
    for (const ListedProcess& process : processes) {
        if (ImageNameMatches(process.name, imageName)) last = process.id;
    }
    return last;
}

// Letter case aside, ".exe" may be missing on either side: "notepad" matches "Notepad.exe" and the
// reverse, but "note" matches neither.
bool ImageNameMatches(const std::wstring& imageName, const std::string& wantedName) {
    std::string image;
    Utf16ToUtf8(imageName, image, false);
    const std::string upperImage = UpperCase(image);
    const std::string upperWanted = UpperCase(wantedName);
    return upperImage == upperWanted || upperImage + ".EXE" == upperWanted ||
           upperImage == upperWanted + ".EXE";
}

std::string BuildCommandLine(const std::string& program, const std::string& arguments) {
    // The size check keeps a lone quote character from counting as both the opening and the
    // closing one.
    const bool alreadyQuoted = program.size() >= 2 && program.front() == '"' && program.back() == '"';
    // Without quotes, a path such as C:\My Tools\a.exe could be split at its space when
    // CreateProcessW looks for the program in the command line.
    const bool needsQuotes = program.find(' ') != std::string::npos && !alreadyQuoted;
    std::string commandLine = needsQuotes ? '"' + program + '"' : program;
    commandLine += ' ';
    commandLine += arguments;
    return commandLine;
}

// Two entries A=1 and B=2 become "A=1", NUL, "B=2", NUL, NUL: each entry ends with its own NUL and
// one more closes the block.
std::string BuildEnvironmentBlock(const EnvironmentMap& environment) {
    std::string block;
    for (const auto& entry : environment) {
        block += entry.first;
        block += '=';
        block += entry.second;
        block += '\0';
    }
    block += '\0';
    return block;
}

int32_t ProcessControl::LaunchProcess(const std::string& program, uint32_t* processId,
                                      const std::string& arguments,
                                      const std::string& workingFolder,
                                      const EnvironmentMap& environment, bool detached) {
    // Every text is UTF-8 and goes to the wide functions; one that is not UTF-8 starts nothing.
    std::wstring commandLine;
    // Program and arguments are also kept apart, because the shell fallback takes them as separate
    // fields.
    std::wstring wideProgram;
    std::wstring wideArguments;
    std::wstring wideFolder;
    std::wstring environmentBlock;
    if (!Utf8ToUtf16(BuildCommandLine(program, arguments), commandLine, false) ||
        !Utf8ToUtf16(program, wideProgram, false) || !Utf8ToUtf16(arguments, wideArguments, false) ||
        !Utf8ToUtf16(workingFolder, wideFolder, false) ||
        (!environment.empty() &&
         !Utf8ToUtf16(BuildEnvironmentBlock(environment), environmentBlock, false))) {
        *processId = 0;
        return kProcessFailure;
    }
    // A null folder starts the program in the caller's current folder.
    const wchar_t* folder = wideFolder.empty() ? nullptr : wideFolder.c_str();

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    UniqueHandle process;
    // CreateProcessW may write into the command line, so it gets the string's own buffer, not a
    // constant. The Unicode flag must go with the block, which is UTF-16; without entries a null
    // block lets the program inherit the caller's environment.
    if (CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE,
                       (detached ? DETACHED_PROCESS : 0) |
                           (environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT),
                       environment.empty() ? nullptr : &environmentBlock[0], folder, &startup,
                       &created)) {
        process.reset(created.hProcess);
        const UniqueHandle thread(created.hThread);
        *processId = created.dwProcessId;
    } else {
        // Reached when CreateProcessW fails, for instance on a document, which the shell can open
        // with its associated program. The environment and detached are not used on this path.
        SHELLEXECUTEINFOW shell = {};
        shell.cbSize = sizeof(shell);
        // The first flag makes the shell hand back a process handle, which is then ours to close;
        // the second suppresses its error boxes.
        shell.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
        shell.lpVerb = L"open";
        shell.lpFile = wideProgram.c_str();
        shell.lpParameters = wideArguments.c_str();
        shell.lpDirectory = folder;
        shell.nShow = SW_SHOW;
        const BOOL opened = ShellExecuteExW(&shell);
        process.reset(shell.hProcess);
        *processId = shell.hProcess ? GetProcessId(shell.hProcess) : 0;
        if (!opened) return kProcessFailure;
    }
    // The shell can succeed without starting a new process; there is then no handle, and the id
    // reported is 0.
    if (!process) return kProcessFailure;
    // Success means the program became ready for input within 10 seconds. Otherwise the call
    // fails, yet the program is not ended and its id has already been stored.
    return WaitForInputIdle(process.get(), kInputIdleTimeoutMs) == 0 ? kProcessSuccess
                                                                     : kProcessFailure;
}

int32_t ProcessControl::WaitForProcessExit(uint32_t processId, uint32_t* exitCode,
                                           uint32_t timeoutMs) {
    const UniqueHandle process(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, processId));
    if (!process) return kProcessFailure;
    // The wait's result is not needed: the exit code read next tells whether the process has
    // ended. A timeout therefore still returns success, with kExitCodeStillRunning as the exit
    // code.
    WaitForSingleObject(process.get(), timeoutMs);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return kProcessFailure;
    *exitCode = code == STILL_ACTIVE ? kExitCodeStillRunning : code;
    return kProcessSuccess;
}

// When the launch reports failure there is no wait and exitCode is left as it was.
int32_t ProcessControl::LaunchProcessAndWait(const std::string& program, uint32_t* exitCode,
                                             const std::string& arguments,
                                             const std::string& workingFolder,
                                             const EnvironmentMap& environment, bool detached,
                                             uint32_t timeoutMs) {
    uint32_t processId = 0;
    if (LaunchProcess(program, &processId, arguments, workingFolder, environment, detached) != 0) {
        return kProcessFailure;
    }
    return WaitForProcessExit(processId, exitCode, timeoutMs) == 0 ? kProcessSuccess
                                                                    : kProcessFailure;
}

int32_t ProcessControl::TerminateProcessById(uint32_t processId) {
    const UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, processId));
    if (!process) return kProcessFailure;
    // Ending is only requested here: TerminateProcess can return before the process is gone. Its
    // exit code becomes 1.
    return TerminateProcess(process.get(), 1) ? kProcessSuccess : kProcessFailure;
}

// Fails only when the processes cannot be listed. No match, or a process that cannot be opened or
// ended, still gives success.
int32_t ProcessControl::TerminateProcessesByName(const std::string& imageName) {
    ProcessSnapshot snapshot;
    if (!TakeSnapshot(snapshot)) return kProcessFailure;
    // Each one is ended through the handle its name was read with: its id may have been
    // reused by then.
    for (DWORD i = 0; i < snapshot.count; ++i) {
        std::wstring name;
        const UniqueHandle process = OpenNamedProcess(snapshot.ids[i], PROCESS_TERMINATE, name);
        if (process && ImageNameMatches(name, imageName)) TerminateProcess(process.get(), 1);
    }
    return kProcessSuccess;
}

int32_t ProcessControl::KillProcess(uint32_t processId) { return TerminateProcessById(processId); }

// An id not in the list is reported as not running, with success; state is left untouched when the
// list cannot be taken.
int32_t ProcessControl::GetProcessState(uint32_t processId, uint32_t* state) {
    ProcessSnapshot snapshot;
    if (!TakeSnapshot(snapshot)) return kProcessFailure;
    *state = kProcessNotRunning;
    for (DWORD i = 0; i < snapshot.count; ++i) {
        if (snapshot.ids[i] == processId) *state = kProcessRunning;
    }
    return kProcessSuccess;
}

int32_t ProcessControl::FindProcessByName(const std::string& imageName, uint32_t* processId) {
    *processId = 0;
    std::vector<ListedProcess> processes;
    if (!ListRunningProcesses(processes)) return kProcessFailure;
    *processId = LastListedOfName(processes, imageName);
    return kProcessSuccess;
}

}  // namespace tavrene
