#pragma once
// Finding, starting, waiting for and terminating processes by image name or id.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavrene {

constexpr int32_t kProcessSuccess = 0;
constexpr int32_t kProcessFailure = static_cast<int32_t>(0x80000000u);

// Exit code reported for a process that is still running (STILL_ACTIVE).
constexpr uint32_t kExitCodeStillRunning = 254;
// Process states written by GetProcessState.
constexpr uint32_t kProcessRunning = 0;
constexpr uint32_t kProcessNotRunning = 5;

using EnvironmentMap = std::map<std::string, std::string>;

// The process operations; every one returns 0 or 0x80000000. Not deleted through this type.
class IProcessControl {
public:
    // Starts a program, every text UTF-8 (shell fallback when CreateProcessW fails); fails when
    // a text is not UTF-8, or unless the program reaches input idle within 10 s.
    virtual int32_t LaunchProcess(const std::string& program, uint32_t* processId,
                                  const std::string& arguments, const std::string& workingFolder,
                                  const EnvironmentMap& environment, bool detached) = 0;
    // Waits up to timeoutMs and reads the exit code (254 while still running); fails when
    // the process cannot be opened or read.
    virtual int32_t WaitForProcessExit(uint32_t processId, uint32_t* exitCode,
                                       uint32_t timeoutMs) = 0;
    // LaunchProcess, then WaitForProcessExit; fails when either does.
    virtual int32_t LaunchProcessAndWait(const std::string& program, uint32_t* exitCode,
                                         const std::string& arguments,
                                         const std::string& workingFolder,
                                         const EnvironmentMap& environment, bool detached,
                                         uint32_t timeoutMs) = 0;
    // Terminates one process with exit code 1; fails when it cannot be opened or ended.
    virtual int32_t TerminateProcessById(uint32_t processId) = 0;
    // Terminates, with exit code 1, every process of that image name wherever its file lies,
    // each through the handle its name was read with; fails only when processes cannot be
    // listed.
    virtual int32_t TerminateProcessesByName(const std::string& imageName) = 0;
    // Same as TerminateProcessById.
    virtual int32_t KillProcess(uint32_t processId) = 0;
    // Writes 0 when the id is running, 5 when not; fails when processes cannot be listed.
    virtual int32_t GetProcessState(uint32_t processId, uint32_t* state) = 0;
    // Writes the id of the last listed process of that image name, or 0; fails when
    // processes cannot be listed.
    virtual int32_t FindProcessByName(const std::string& imageName, uint32_t* processId) = 0;

protected:
    ~IProcessControl() = default;
};

// The process operations on the Win32 process and process-status functions.
class ProcessControl : public IProcessControl {
public:
    int32_t LaunchProcess(const std::string& program, uint32_t* processId,
                          const std::string& arguments, const std::string& workingFolder,
                          const EnvironmentMap& environment, bool detached) override;
    int32_t WaitForProcessExit(uint32_t processId, uint32_t* exitCode,
                               uint32_t timeoutMs) override;
    int32_t LaunchProcessAndWait(const std::string& program, uint32_t* exitCode,
                                 const std::string& arguments, const std::string& workingFolder,
                                 const EnvironmentMap& environment, bool detached,
                                 uint32_t timeoutMs) override;
    int32_t TerminateProcessById(uint32_t processId) override;
    int32_t TerminateProcessesByName(const std::string& imageName) override;
    int32_t KillProcess(uint32_t processId) override;
    int32_t GetProcessState(uint32_t processId, uint32_t* state) override;
    int32_t FindProcessByName(const std::string& imageName, uint32_t* processId) override;
};

// True when an image name (UTF-16, as Windows reports it) names the wanted program, with or
// without ".exe", in any letter case.
bool ImageNameMatches(const std::wstring& imageName, const std::string& wantedName);

// A running process as a list of them names it: its id, its image's Win32 path (empty where the
// system gives none: an image on a volume without a drive path) and its image's file name.
struct ListedProcess {
    uint32_t id;
    std::wstring image;
    std::wstring name;
};

// Lists the running processes, each named through a handle with limited query rights (one
// request for its image's path), in list order; one that cannot be opened or named is left
// out. False when processes cannot be listed.
bool ListRunningProcesses(std::vector<ListedProcess>& processes);

// The id of the last listed process of that image name (as ImageNameMatches compares), or 0.
uint32_t LastListedOfName(const std::vector<ListedProcess>& processes, const std::string& imageName);

// The command line LaunchProcess passes: program, a blank, arguments; a program holding a
// blank is quoted unless it already is.
std::string BuildCommandLine(const std::string& program, const std::string& arguments);

// The environment block for a non-empty map: name=value NUL per entry, then a final NUL.
std::string BuildEnvironmentBlock(const EnvironmentMap& environment);

}  // namespace tavrene
