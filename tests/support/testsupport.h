#pragma once
// Helpers shared by the tests: an installer with its state exposed, test program paths,
// files, registry keys and processes.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clientinstallerwindows.h"
#include "win/uniquehandles.h"

// A ClientInstaller whose flags and error string a test can reach.
class TestInstaller : public ClientInstaller {
public:
    const std::string& ErrorString() const { return m_errorString; }
    bool LocalInstall() const { return m_localInstall; }
    bool UseZedAddress() const { return m_useZedAddress; }
    void SetLocalInstall(bool value) { m_localInstall = value; }
    void SetUseZedAddress(bool value) { m_useZedAddress = value; }
};

namespace testsupport {

// Every path these helpers take and give is UTF-8.

// Folder of the running test executable, without a trailing backslash.
std::string TestProgramFolder();
// Full path of a test program built beside the test executable, e.g. "VantorelClient.exe".
std::string TestProgramPath(const std::string& fileName);

// Full path of the other architecture's build of a test program (a 64-bit one in the 32-bit
// run and the reverse), from VANTOREL_PEER_PROGRAMS; empty when that is not set.
std::string PeerProgramPath(const std::string& fileName);
// Why a case that needs the other architecture's programs is skipped: the bench runs no
// 32-bit code here, and scripts/run-tests.sh runs these cases where it does.
constexpr const char* kNoPeerPrograms =
    "no programs of the other bitness on this bench (VANTOREL_PEER_PROGRAMS is not set)";
// The bitness of this test build, 32 or 64.
constexpr int kOwnBits = sizeof(void*) * 8;
constexpr int kPeerBits = kOwnBits == 32 ? 64 : 32;

// How much slower than real hardware this bench runs: VANTOREL_TIME_SCALE (a number from 1
// to 100), 1 when unset or unreadable. Software-emulated benches set it.
double TimeScale();
// A wait bound or an upper time bound scaled for the bench (INFINITE and 0 stay as they are).
DWORD ScaledMs(DWORD ms);
// The Wine this test entry is for (VANTOREL_EXPECTED_WINE: 8 or 10), 0 when not given.
int BenchWine();
// True when the tests run under Wine, whatever the bench says.
bool RunningUnderWine();
// True on a software-emulated bench (VANTOREL_BENCH_EMULATED=1).
bool EmulatedBench();
// True where the long suites take their smaller sample sets over the same phases: on the
// emulated bench, and where VANTOREL_FEWER_SAMPLES=1 asks for it (a bench that shares the
// processor with the emulated machine and whose other Wine runs the full sets).
bool FewerSamples();

// The SID of the user this process runs as, as text ("S-1-5-21-..."); empty when unreadable.
std::string CurrentUserSid();

// Text in the ANSI code page as UTF-16; empty when it cannot be converted.
std::wstring AnsiToWide(const std::string& text);
// UTF-8 as UTF-16 and back; empty when the text is ill-formed.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

// Whole file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
// Writes (replaces) a file; false on failure.
bool WriteFileBytes(const std::string& path, const std::string& bytes);
bool PathExists(const std::string& path);
// Creates every level of a folder path; true when it exists afterwards.
bool MakeFolders(const std::string& path);
// Removes a folder tree or file if present (test clean-up; follows no links).
void RemoveIfPresent(const std::string& path);
// A new empty folder under the user's temp folder, unique per call.
std::string NewScratchFolder(const std::string& stem);

// The machine-wide crash log path and its current content.
std::string CrashLogPath();
std::string ReadCrashLog();
// Crash log records (lines ending in "\r\r\n") appended since the given content was read.
std::vector<std::string> NewCrashLogRecords(const std::string& before);

// Deletes an HKCU/HKLM key tree if present.
void DeleteRegistryTree(HKEY root, const std::string& path);
// REG_SZ/REG_DWORD raw read: false when missing.
bool ReadRegistryValue(HKEY root, const std::string& path, const std::string& name, DWORD& type,
                       std::string& data);
// A REG_SZ or REG_EXPAND_SZ value read in its UTF-16 form, as UTF-8 text (unexpanded); false when
// missing, of another type or not convertible.
bool ReadRegistryText(HKEY root, const std::string& path, const std::string& name, std::string& text);

// CreateProcessW for a test's own start of a program, tried again (three tries in all, 100 ms
// more pause before each) where the start broke off on its way: Wine 8 answers
// ERROR_INTERNAL_ERROR when the new process ended while it was being set up, which a loaded
// machine shows now and then. False with CreateProcessW's last error when no try started it.
bool CreateProcessTryingAgain(std::wstring commandLine, BOOL inheritHandles, DWORD flags,
                              const wchar_t* folder, STARTUPINFOW* startup, PROCESS_INFORMATION* created);

// A process the test started; terminated (if still running) when the owner goes away.
class StartedProcess {
public:
    StartedProcess() = default;
    StartedProcess(StartedProcess&&) = default;
    // Ends the process held so far (as the destructor does) before taking the other one.
    StartedProcess& operator=(StartedProcess&& other) noexcept;
    ~StartedProcess();
    // Starts program with the given argument text; ok() tells whether it started.
    static StartedProcess Start(const std::string& program, const std::string& arguments,
                                const std::string& workingFolder = std::string());
    bool ok() const { return static_cast<bool>(m_process); }
    // The Win32 error of a start that failed (0 when it started).
    DWORD StartError() const { return m_startError; }
    uint32_t Id() const { return m_id; }
    HANDLE Handle() const { return m_process.get(); }
    // Waits for the end; false when it is still running after timeoutMs (scaled for the bench).
    bool WaitForExit(DWORD timeoutMs);
    // Exit code (STILL_ACTIVE while running).
    DWORD ExitCode() const;
    // Waits until the process is ready for input (its windows exist).
    bool WaitUntilIdle(DWORD timeoutMs = 10000);

private:
    void EndIfRunning() noexcept;

    tavrene::UniqueHandle m_process;
    uint32_t m_id = 0;
    DWORD m_startError = 0;
};

// Starts the stand-in client from the given folder copy and waits until its windows exist.
StartedProcess StartStandInClient(const std::string& clientExePath, const std::string& options);

// Ends every process of the stand-in client's image name (clean-up between tests).
void EndAllStandInClients();

// Sets TMP and TEMP of this process (the temp folder comes from them; started programs inherit
// them) for the owner's lifetime, then puts both back.
class TempVariablesOverride {
public:
    explicit TempVariablesOverride(const std::wstring& folder);
    ~TempVariablesOverride();
    TempVariablesOverride(const TempVariablesOverride&) = delete;
    TempVariablesOverride& operator=(const TempVariablesOverride&) = delete;

private:
    struct Saved {
        const wchar_t* name;
        bool had;
        std::wstring value;
    };
    Saved m_saved[2] = {{L"TMP", false, L""}, {L"TEMP", false, L""}};
};

// Points a shell folder ("Local AppData", "Desktop", "Programs"; under HKEY_LOCAL_MACHINE
// "Common AppData") elsewhere for the owner's lifetime, then puts the original value back.
class ShellFolderOverride {
public:
    ShellFolderOverride(const std::string& valueName, const std::string& path,
                        HKEY root = HKEY_CURRENT_USER);
    ShellFolderOverride(const std::string& valueName, const std::wstring& path,
                        HKEY root = HKEY_CURRENT_USER);
    ~ShellFolderOverride();
    ShellFolderOverride(const ShellFolderOverride&) = delete;
    ShellFolderOverride& operator=(const ShellFolderOverride&) = delete;

    // True when the new value was written.
    bool Set() const { return m_set; }

private:
    std::string m_valueName;
    HKEY m_root;
    bool m_set = false;
    bool m_hadValue = false;
    DWORD m_type = 0;
    std::string m_data;
};

}  // namespace testsupport
