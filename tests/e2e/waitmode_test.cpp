// What a caller that waits sees: "-copy -wait" returns once the uninstall is done, with an exit
// code it can trust (0, 1603, 1618); one uninstall runs at a time; nothing ordinary stops the
// removal, and a failed one can always be run again from the programs list.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <regex>

#include "e2esupport.h"
#include "waitmode.h"

namespace {

using e2e::BaseFolder;
using e2e::Hold;
using e2e::RunTheEntryCommand;
using e2e::InstallState;
using e2e::V2Folder;
using e2e::DeleteRunOnceCommand;
using e2e::RunOnceCommand;
using e2e::RunTheRunOnceCommandAsALogonDoes;
using e2e::RunInAJobEndedAtReturn;

constexpr DWORD kUninstallTimeoutMs = 30000;

std::string LogPath() { return e2e::TempFolder() + "tav_cli_uninstall.log"; }

// Both uninstall entries with their values, as they are now.
e2e::Snapshot EntriesNow() {
    e2e::Snapshot entries;
    e2e::AddKey(entries, HKEY_CURRENT_USER, "HKCU", e2e::kEntryKey);
    e2e::AddKey(entries, HKEY_CURRENT_USER, "HKCU", e2e::kV2EntryKey);
    return entries;
}

// Empties the laid-out base folder but for its uninstall.exe, as a waited uninstall leaves it.
void LeaveTheUninstallerAlone() {
    for (const char* other : {"VantorelClient.exe", "logo.ico", "data", "empty"}) {
        testsupport::RemoveIfPresent(BaseFolder() + "\\" + other);
    }
}

void ExpectLogged(const std::string& pattern) {
    const std::string log = testsupport::ReadFileBytes(LogPath());
    EXPECT_TRUE(std::regex_search(log, std::regex(pattern))) << pattern << "\n" << log;
}

// A stand-in client and a helper in the install folder that both ignore the request to quit:
// about two seconds of the removal's own waits before it deletes anything.
struct ProgramsIgnoringQuit {
    testsupport::StartedProcess client;
    testsupport::StartedProcess helper;
    void Start() {
        ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("VantorelClient.exe", BaseFolder() + "\\tools\\Updater.exe"));
        client = testsupport::StartedProcess::Start(BaseFolder() + "\\VantorelClient.exe", "--ignore-quit",
                                                    BaseFolder());
        helper = testsupport::StartedProcess::Start(BaseFolder() + "\\tools\\Updater.exe", "--ignore-quit",
                                                    BaseFolder());
        ASSERT_TRUE(client.ok() && helper.ok());
        ASSERT_TRUE(client.WaitUntilIdle() && helper.WaitUntilIdle());
    }
};

// With "-wait" (in either order) the first run returns once everything is gone: folders, the
// installed uninstaller, an empty vendor folder, links, entries and scheme, so that ending it
// and everything it started at that moment leaves nothing behind; without "-wait", it returns
// at once with 1, before anything is removed.
TEST(WaitMode, ReturnsTheOutcomeOnceEverythingIsGoneAndWithoutItReturnsAtOnce) {
    struct Case {
        const char* arguments;
        DWORD exitCode;
        bool doneAtReturn;
    };
    for (const Case& c : {Case{"-copy -wait", 0, true}, Case{"-wait -copy", 0, true},
                          Case{"-copy", 1, false}}) {
        SCOPED_TRACE(c.arguments);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        testsupport::RemoveIfPresent(LogPath());

        // Started from the install folder, as a programs list may start it.
        if (c.doneAtReturn) {
            const e2e::RunResult run =
                RunInAJobEndedAtReturn(BaseFolder() + "\\uninstall.exe", c.arguments, BaseFolder());
            ASSERT_TRUE(run.ended);
            EXPECT_EQ(run.exitCode, c.exitCode);
            EXPECT_EQ(InstallState::Now(), InstallState::All(false));
            EXPECT_FALSE(testsupport::PathExists(e2e::RootFolder())) << "the empty vendor folder stays";
            ExpectLogged("copy\\[\\d+\\] result: exit code 0\\r\\n");
            ExpectLogged("removal\\[\\d+\\] uninstaller [^\\r]*\\\\VantorelClient\\\\uninstall\\.exe: moved to "
                         "[^\\r]*\\\\tav_cli_uninstall-[0-9a-f]{32}\\r\\n");
            ExpectLogged("removal\\[\\d+\\] install folder [^\\r]*\\\\VantorelClient: removed\\r\\n"
                         "[^\\r]* removal\\[\\d+\\] vendor folder [^\\r]*\\\\Tavrene: removed\\r\\n"
                         "[^\\r]* removal\\[\\d+\\] run-once cleanup: removed\\r\\n"
                         "[^\\r]* removal\\[\\d+\\] result: success\\r\\n");
        } else {
            const e2e::RunResult run =
                e2e::Run(BaseFolder() + "\\uninstall.exe", c.arguments, BaseFolder(), kUninstallTimeoutMs);
            const InstallState atReturn = InstallState::Now();
            // Read after the state: where the copy had written no line yet, it had removed
            // nothing when the state was taken (it pauses before its first line; a busy machine
            // may let that pause pass before the test looks).
            const std::vector<std::string> linesAfter = e2e::OutcomeLogLines();
            const bool copyBegun =
                e2e::FindLogLine(linesAfter, std::regex("removal\\[\\d+\\] .*")) < linesAfter.size();
            ASSERT_TRUE(run.ended);
            EXPECT_EQ(run.exitCode, c.exitCode);
            if (!copyBegun) {
                EXPECT_EQ(atReturn, InstallState::All(true)) << "the copy pauses before it removes anything";
            }
            ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 15000));
            EXPECT_EQ(InstallState::Now(), InstallState::All(false));
        }
    }
    testsupport::RemoveIfPresent(LogPath());
}

// Sets a folder's times ten minutes and more into the past, as a folder made that long ago has.
bool MakeOlderThanTenMinutes(const std::string& folder) {
    const tavrene::UniqueHandle opened(CreateFileA(folder.c_str(), FILE_WRITE_ATTRIBUTES,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!opened || opened.get() == INVALID_HANDLE_VALUE) return false;
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER time = {};
    time.LowPart = now.dwLowDateTime;
    time.HighPart = now.dwHighDateTime;
    time.QuadPart -= 20ULL * 60 * 10000000;
    const FILETIME past = {time.LowPart, time.HighPart};
    return SetFileTime(opened.get(), &past, &past, &past) != FALSE;
}

// Where the temp folder is on another volume than the install, the installed uninstaller, which
// the waiting caller runs from, cannot leave the install's volume by a move: it stays, alone in
// the base folder, until the caller has ended, and then goes with the folder. Where the caller's
// job ends every process of the uninstall at its return, the per-user run-once command finishes
// it at the next logon. Never a folder beside the install root, which the uninstall does not own.
// A temp folder on another file system than the install's: Wine maps Z: to the Unix root, and
// /dev/shm is a file system of its own on the benches.
constexpr char kOtherVolumeTemp[] = "Z:\\dev\\shm\\vantorel-other-volume-temp";

// Makes kOtherVolumeTemp afresh; why it cannot serve (it lies on the temp folder's volume, or
// cannot be made), empty where it can.
std::string MakeOtherVolumeTemp() {
    const std::string otherTemp = kOtherVolumeTemp;
    testsupport::RemoveIfPresent(otherTemp);
    if (!testsupport::MakeFolders(otherTemp)) return "cannot make " + otherTemp;
    const std::string probe = e2e::TempFolder() + "volume-probe.txt";
    if (!testsupport::WriteFileBytes(probe, "probe")) return "cannot write " + probe;
    const bool moved = MoveFileExA(probe.c_str(), (otherTemp + "\\volume-probe.txt").c_str(), 0) != FALSE;
    const DWORD error = GetLastError();
    testsupport::RemoveIfPresent(probe);
    if (moved || error != ERROR_NOT_SAME_DEVICE) {
        testsupport::RemoveIfPresent(otherTemp);
        return "no second volume here: " + otherTemp + " is on the temp folder's (error " + std::to_string(error) + ")";
    }
    return std::string();
}

TEST(WaitMode, WithTheTempFolderOnAnotherVolumeTheUninstallerGoesOnceTheCallerHasEnded) {
    const std::string otherTemp = kOtherVolumeTemp;
    const std::string noOtherVolume = MakeOtherVolumeTemp();
    if (!noOtherVolume.empty()) GTEST_SKIP() << noOtherVolume;
    enum class Caller { kAlone, kJobEnded, kJobEndedAllowingBreakaway, kJobEndedThenRetried };
    struct Case {
        const char* what;
        Caller caller;
    };
    for (const Case& c : {Case{"the caller alone", Caller::kAlone},
                          Case{"the caller's job ended at its return", Caller::kJobEnded},
                          Case{"the caller's job, which allows breakaway, ended at its return",
                               Caller::kJobEndedAllowingBreakaway},
                          Case{"the caller's job ended at its return, then the quiet command again the same way, "
                               "every copy and cleanup folder ten minutes old",
                               Caller::kJobEndedThenRetried}}) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        DeleteRunOnceCommand();
        const testsupport::TempVariablesOverride temp(e2e::Wide(otherTemp));
        const std::string logPath = otherTemp + "\\tav_cli_uninstall.log";
        testsupport::RemoveIfPresent(logPath);
        const std::string uninstaller = BaseFolder() + "\\uninstall.exe";
        const e2e::RunResult run =
            c.caller == Caller::kAlone
                ? e2e::Run(uninstaller, "-copy -wait", otherTemp, kUninstallTimeoutMs)
                : RunInAJobEndedAtReturn(uninstaller, "-copy -wait", otherTemp,
                                         c.caller == Caller::kJobEndedAllowingBreakaway);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 0u);
        // Everything but the uninstaller the caller runs from is gone at its return.
        InstallState atReturn = InstallState::Now();
        atReturn.baseFolder = false;
        EXPECT_EQ(atReturn, InstallState::All(false));
        // The job's end races the copy's removal once the caller has ended: whatever the copy
        // did not finish, the next logon's run-once command does. A copy out of the job finishes
        // it itself.
        ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 30000));
        if (c.caller == Caller::kJobEndedThenRetried && testsupport::PathExists(uninstaller)) {
            EXPECT_FALSE(RunOnceCommand().empty()) << "the uninstaller stays with no run-once command";
            // The agent's detection still finds the client and runs the quiet command again,
            // ended the same way; a first run's clean-up of old copies spares the command's
            // program.
            for (const std::string& folder : e2e::CopyFolders()) EXPECT_TRUE(MakeOlderThanTenMinutes(folder));
            for (const std::string& folder : e2e::CleanupFolders()) EXPECT_TRUE(MakeOlderThanTenMinutes(folder));
            const e2e::RunResult retry = RunInAJobEndedAtReturn(uninstaller, "-copy -wait", otherTemp);
            ASSERT_TRUE(retry.ended);
            EXPECT_EQ(retry.exitCode, 0u);
            ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 30000));
        }
        const bool jobEnded = c.caller == Caller::kJobEnded || c.caller == Caller::kJobEndedThenRetried;
        bool ranAtLogon = false;
        if (!RunOnceCommand().empty()) {
            EXPECT_TRUE(jobEnded) << "the copy ended without removing its run-once command";
            EXPECT_EQ(e2e::CleanupFolders().size(), 1u) << "the command's program is gone, or another is left";
            EXPECT_EQ(RunTheRunOnceCommandAsALogonDoes(), 0u);
            ranAtLogon = true;
        }
        EXPECT_EQ(InstallState::Now(), InstallState::All(false));
        EXPECT_FALSE(testsupport::PathExists(e2e::RootFolder()));
        EXPECT_TRUE(RunOnceCommand().empty()) << "the run-once command stays";
        const std::string log = testsupport::ReadFileBytes(logPath);
        // Anywhere but between the command's deletion and its folder's, a cut leaves the
        // command, which removes the folder.
        if (jobEnded && !ranAtLogon && e2e::CutBetweenTheCommandAndItsProgram(log)) {
            EXPECT_LE(e2e::CleanupFolders().size(), 1u) << log;
        } else {
            EXPECT_TRUE(e2e::CleanupFolders().empty()) << "the run-once command's program stays\n" << log;
        }
        EXPECT_TRUE(e2e::AsideFolders().empty()) << "a folder was made beside the install root";
        EXPECT_TRUE(std::regex_search(
            log, std::regex("uninstaller [^\\r]*\\\\uninstall\\.exe: stays until the waiting caller has ended \\(not to "
                            "[^\\r]*: error 17 [^\\r]*\\)\\r\\n")))
            << log;
        EXPECT_TRUE(std::regex_search(log, std::regex("removal\\[\\d+\\] run-once cleanup: written\\r\\n"))) << log;
        if (c.caller == Caller::kAlone || c.caller == Caller::kJobEndedAllowingBreakaway) {
            EXPECT_TRUE(std::regex_search(
                log, std::regex("uninstaller [^\\r]*: deleted once the waiting caller had ended\\r\\n[^\\r]*"
                                "install folder [^\\r]*: removed\\r\\n")))
                << log;
        }
    }
    testsupport::RemoveIfPresent(otherTemp);
}

// An exception after the waiting caller has its 0 writes nothing back. Where the uninstaller
// cannot leave the install's volume, the copy deletes it once the caller has ended, then the
// base folder, and deletes the run-once command last; that deletion throws here (injected). The
// client stays gone, the crash log has the record, and the next logon's command removes what is
// left of the uninstall.
TEST(WaitMode, AnExceptionAfterTheCallerHas0WritesNothingBack) {
    if (testsupport::EmulatedBench()) GTEST_SKIP() << e2e::kFaultPlanRowSkipped;
    const std::string otherTemp = kOtherVolumeTemp;
    const std::string noOtherVolume = MakeOtherVolumeTemp();
    if (!noOtherVolume.empty()) GTEST_SKIP() << noOtherVolume;
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall_faults.exe", BaseFolder() + "\\uninstall.exe"));
    DeleteRunOnceCommand();
    const testsupport::TempVariablesOverride temp(e2e::Wide(otherTemp));
    const std::string logPath = otherTemp + "\\tav_cli_uninstall.log";
    const std::string crashLogBefore = testsupport::ReadCrashLog();
    // The first deletion of a value is the earlier name's, as the command is written.
    SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", "copy:throw:RegDeleteValueW#2");
    const e2e::RunResult run =
        e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait", otherTemp, kUninstallTimeoutMs);
    SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", nullptr);
    ASSERT_TRUE(run.ended);
    ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 30000));
    const std::string log = testsupport::ReadFileBytes(logPath);
    EXPECT_EQ(run.exitCode, 0u) << log;
    EXPECT_NE(log.find("deleted once the waiting caller had ended"), std::string::npos) << log;
    EXPECT_FALSE(testsupport::NewCrashLogRecords(crashLogBefore).empty()) << "no exception was thrown\n" << log;
    EXPECT_EQ(log.find("written again"), std::string::npos) << log;
    EXPECT_EQ(InstallState::Now(), InstallState::All(false)) << log;
    ASSERT_FALSE(RunOnceCommand().empty()) << log;

    EXPECT_EQ(RunTheRunOnceCommandAsALogonDoes(), 0u);
    EXPECT_EQ(InstallState::Now(), InstallState::All(false));
    EXPECT_FALSE(testsupport::PathExists(e2e::RootFolder()));
    EXPECT_TRUE(RunOnceCommand().empty());
    EXPECT_TRUE(e2e::CleanupFolders().empty());
    testsupport::RemoveIfPresent(otherTemp);
}

// The run-once cleanup removes what a waited uninstall cut off at its end leaves (the base
// folder holding this very uninstaller alone, no entry) and touches nothing of an install that
// is there again (an entry present), nor a base folder that holds another uninstall.exe.
TEST(WaitMode, TheRunOnceCleanupRemovesOnlyWhatAWaitedUninstallLeft) {
    struct Case {
        const char* what;
        bool entry;
        const char* uninstallerBytes;  // null: the built uninstaller's
        bool removed;
    };
    for (const Case& c : {Case{"the uninstaller left alone", false, nullptr, true},
                          Case{"an entry present", true, nullptr, false},
                          Case{"another uninstall.exe", false, "other bytes", false}}) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutBaseFolder());
        if (c.entry) {
            ASSERT_NO_FATAL_FAILURE(install.LayOutRegistrations());
        }
        if (c.uninstallerBytes != nullptr) {
            ASSERT_TRUE(testsupport::WriteFileBytes(BaseFolder() + "\\uninstall.exe", c.uninstallerBytes));
        }
        LeaveTheUninstallerAlone();
        e2e::Snapshot expected = e2e::Neighbours::Take();
        if (c.removed) {
            ASSERT_TRUE(e2e::Forget(expected, e2e::RootFolder()));
        }
        const e2e::RunResult run = e2e::Run(testsupport::TestProgramPath("uninstall.exe"), "-leftover",
                                            e2e::TempFolder(), kUninstallTimeoutMs);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 0u) << "nothing is left for it to do: 0, so that the system deletes its command";
        EXPECT_EQ(e2e::Differences(expected, e2e::Neighbours::Take()), "");
    }
}

// The quiet command where an uninstall left only its uninstaller, with no entry and no run-once
// command (the command given up, or deleted by hand): the copy writes the run-once command before
// it answers 0, so that the 0 holds whatever then keeps it from removing the folder (a scanner
// holding the uninstaller until the copy has ended; the caller's job ending every process at its
// return, which may come before or after the copy's removal). The next logon's command then
// removes it.
TEST(WaitMode, OnlyALeftUninstallerIsRemovedOnceTheCallerHasEndedOrAtTheNextLogon) {
    enum class Obstacle { kScanner, kJobEnded };
    for (const Obstacle obstacle : {Obstacle::kScanner, Obstacle::kJobEnded}) {
        SCOPED_TRACE(obstacle == Obstacle::kScanner ? "a scanner holds the uninstaller" : "the caller's job ended");
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutBaseFolder());
        LeaveTheUninstallerAlone();
        DeleteRunOnceCommand();
        testsupport::RemoveIfPresent(LogPath());
        const std::string uninstaller = BaseFolder() + "\\uninstall.exe";
        tavrene::UniqueHandle scanner;
        if (obstacle == Obstacle::kScanner) {
            // Read as a scanner reads: the copy sees the file's bytes, but cannot delete it.
            scanner.reset(CreateFileW(e2e::Wide(uninstaller).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
            ASSERT_NE(scanner.get(), INVALID_HANDLE_VALUE);
        }
        const e2e::RunResult run = obstacle == Obstacle::kScanner
                                       ? e2e::Run(uninstaller, "-copy -wait", e2e::TempFolder(), kUninstallTimeoutMs)
                                       : RunInAJobEndedAtReturn(uninstaller, "-copy -wait", e2e::TempFolder());
        ASSERT_TRUE(run.ended);
        ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 30000));
        scanner.reset();
        const std::string log = testsupport::ReadFileBytes(LogPath());
        EXPECT_EQ(run.exitCode, 0u) << log;
        EXPECT_NE(log.find("] uninstall entries: not present: only the uninstaller an uninstall left to the end is there"),
                  std::string::npos)
            << log;
        if (obstacle == Obstacle::kScanner) {
            ASSERT_FALSE(RunOnceCommand().empty()) << "the uninstaller stays with no run-once command\n" << log;
        }
        bool ranAtLogon = false;
        if (!RunOnceCommand().empty()) {
            EXPECT_EQ(RunTheRunOnceCommandAsALogonDoes(), 0u);
            ranAtLogon = true;
        }
        EXPECT_FALSE(testsupport::PathExists(e2e::RootFolder())) << log;
        EXPECT_TRUE(RunOnceCommand().empty());
        if (!ranAtLogon && e2e::CutBetweenTheCommandAndItsProgram(log)) {
            EXPECT_LE(e2e::CleanupFolders().size(), 1u) << log;
        } else {
            EXPECT_TRUE(e2e::CleanupFolders().empty()) << log;
        }
    }
}

// The run-once command's program, in a cleanup folder of the local application-data folder, and
// the command itself ("!": kept until it has run to success), as an uninstall ended at its end
// leaves them; program is the test program copied there.
void PlantRunOnceCleanup(const char* program, const std::string& folder) {
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram(program, folder + "\\tav_cli_uninstall.exe"));
    e2e::SetString(HKEY_CURRENT_USER, e2e::Utf8(e2e::kRunOnceKey), e2e::Utf8(e2e::kRunOnceValue),
                   "\"" + folder + "\\tav_cli_uninstall.exe\" -leftover");
}

// When the run-once key was last written.
ULONGLONG RunOnceKeyWritten() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, e2e::kRunOnceKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
    FILETIME written = {};
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     &written);
    RegCloseKey(key);
    return (static_cast<ULONGLONG>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
}

// A run-once command the copy cannot delete (the key refuses it) keeps its program: the next
// logon runs it, and it removes what is left of it. The refusal is injected.
TEST(WaitMode, ARunOnceCommandThatCannotBeDeletedKeepsItsProgramForTheNextLogon) {
    if (testsupport::EmulatedBench()) GTEST_SKIP() << e2e::kFaultPlanRowSkipped;
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    DeleteRunOnceCommand();
    testsupport::RemoveIfPresent(LogPath());
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall_faults.exe", BaseFolder() + "\\uninstall.exe"));
    // The first deletion of a value is the earlier name's, as the command is written.
    SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", "copy:fail:RegDeleteValueW#2..");
    const e2e::RunResult run =
        e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder(), kUninstallTimeoutMs);
    SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", nullptr);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 30000));
    ExpectLogged("removal\\[\\d+\\] run-once cleanup: failed, not removed, error 5 [^\\r]*\\r\\n");
    ASSERT_FALSE(RunOnceCommand().empty());
    EXPECT_EQ(e2e::CleanupFolders().size(), 1u) << "the command's program went while the command stays";
    EXPECT_EQ(RunTheRunOnceCommandAsALogonDoes(), 0u);
    EXPECT_EQ(InstallState::Now(), InstallState::All(false));
    EXPECT_TRUE(RunOnceCommand().empty());
    EXPECT_TRUE(e2e::CleanupFolders().empty()) << testsupport::ReadFileBytes(LogPath());
}

// A run-once cleanup that fails (a scanner holds the uninstaller at logon, another uninstall
// holds the lock, the base folder cannot be listed) neither writes nor deletes its command: it
// answers 1, the system keeps a "!" command for the next logon, whose run removes everything
// once the obstacle is gone, the command's program and its folder included. Its tenth failed
// run gives up with 0, so that no command runs at every logon for ever.
TEST(WaitMode, ARunOnceCleanupThatFailsRunsAgainAtTheNextLogonWithoutWritingItsKey) {
    enum class Obstacle { kScanner, kLock, kUnlistable };
    struct Case {
        const char* what;
        Obstacle obstacle;
        int earlierFailures;
        const char* logged;
    };
    const std::string cleanupFolder = e2e::LocalAppData() + "\\tav_cli_cleanup-00112233445566778899aabbccddeeff";
    for (const Case& c :
         {Case{"a scanner holds the uninstaller", Obstacle::kScanner, 0,
               "leftover\\[\\d+\\] install folder [^\\r]*VantorelClient: failed, [^\\r]*\\r\\n"},
          Case{"another uninstall holds the lock", Obstacle::kLock, 0,
               "leftover\\[\\d+\\] lock: another uninstall of the client is running; nothing was touched\\r\\n"},
          Case{"the base folder cannot be listed", Obstacle::kUnlistable, 0,
               "leftover\\[\\d+\\] install folder [^\\r]*VantorelClient: kept: cannot be listed[^\\r]*\\r\\n"
               "[^\\r]*result: failure: the install folders cannot be looked at\\r\\n"},
          Case{"a scanner holds the uninstaller at the tenth logon", Obstacle::kScanner, 9,
               "leftover\\[\\d+\\] run-once cleanup: given up after 10 failed runs\\r\\n"}}) {
        SCOPED_TRACE(c.what);
        if (c.obstacle == Obstacle::kUnlistable && testsupport::EmulatedBench()) {
            std::cout << "[ SKIPPED  ] " << c.what << ": " << e2e::kFaultPlanRowSkipped << "\n";
            continue;
        }
        const char* program = c.obstacle == Obstacle::kUnlistable ? "uninstall_faults.exe" : "uninstall.exe";
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutBaseFolder());
        ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram(program, BaseFolder() + "\\uninstall.exe"));
        LeaveTheUninstallerAlone();
        DeleteRunOnceCommand();
        testsupport::RemoveIfPresent(LogPath());
        ASSERT_NO_FATAL_FAILURE(PlantRunOnceCleanup(program, cleanupFolder));
        if (c.earlierFailures > 0) {
            ASSERT_TRUE(testsupport::WriteFileBytes(cleanupFolder + "\\tries", std::string(c.earlierFailures, 'x')));
        }
        const std::wstring command = RunOnceCommand();
        tavrene::UniqueHandle obstacle;
        if (c.obstacle == Obstacle::kScanner) {
            // Read as a scanner reads: the cleanup sees the file's bytes, but cannot delete it.
            obstacle.reset(CreateFileW(e2e::Wide(BaseFolder() + "\\uninstall.exe").c_str(), GENERIC_READ,
                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        } else if (c.obstacle == Obstacle::kLock) {
            obstacle.reset(CreateFileW(UninstallLockPath().c_str(), GENERIC_READ | DELETE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        } else {
            SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", "fail:FindFirstFileW~VantorelClient\\*#1..");
        }
        ASSERT_TRUE(c.obstacle == Obstacle::kUnlistable || (obstacle && obstacle.get() != INVALID_HANDLE_VALUE));
        const ULONGLONG writtenBefore = RunOnceKeyWritten();
        const DWORD failed = RunTheRunOnceCommandAsALogonDoes();
        SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", nullptr);
        ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 30000));
        ExpectLogged(c.logged);
        EXPECT_TRUE(testsupport::PathExists(BaseFolder() + "\\uninstall.exe"));
        obstacle.reset();
        if (c.earlierFailures + 1 >= 10) {
            EXPECT_EQ(failed, 0u) << "a cleanup that keeps failing runs at every logon for ever";
            EXPECT_TRUE(RunOnceCommand().empty());
            EXPECT_FALSE(testsupport::PathExists(cleanupFolder)) << "the given-up command's program stays";
            continue;
        }
        EXPECT_EQ(failed, 1u);
        ExpectLogged("leftover\\[\\d+\\] run-once cleanup: runs again at the next logon\\r\\n");
        EXPECT_EQ(RunOnceCommand(), command) << "the system keeps a failed \"!\" command as it is";
        EXPECT_EQ(RunOnceKeyWritten(), writtenBefore) << "the cleanup wrote to the key it was started from";
        EXPECT_TRUE(testsupport::PathExists(cleanupFolder + "\\tav_cli_uninstall.exe"));

        EXPECT_EQ(RunTheRunOnceCommandAsALogonDoes(), 0u);
        EXPECT_FALSE(testsupport::PathExists(e2e::RootFolder()));
        EXPECT_TRUE(RunOnceCommand().empty()) << "the run-once command stays";
        EXPECT_FALSE(testsupport::PathExists(cleanupFolder)) << "the command's program stays";
    }
    testsupport::RemoveIfPresent(cleanupFolder);
    testsupport::RemoveIfPresent(LogPath());
}

// The move of the installed uninstaller out of the base folder: refused for a moment, it is
// tried again; refused as another volume, it stays alone in the base folder until the caller has
// ended (or, the caller's job ending every process at its return, until the run-once command
// runs); refused for good, the caller gets 1603 with the uninstaller and the entries as they
// were, and the entry's command completes the uninstall. The moves are refused by injection.
TEST(WaitMode, TheUninstallerMovedOutOfTheBaseFolderMakesZeroMeanGone) {
    if (testsupport::EmulatedBench()) GTEST_SKIP() << e2e::kFaultPlanRowSkipped;
    struct Case {
        const char* what;
        const char* plan;
        DWORD exitCode;
        const char* logged;  // the log's pattern of what became of the uninstaller
    };
    for (const Case& c :
         {Case{"refused twice for a sharing violation", "copy:fail:NtSetInformationFile#1..2=32", 0,
               "moved to [^\\r]*\\\\Temp\\\\tav_cli_uninstall-[0-9a-f]{32}\\r\\n"},
          Case{"refused as another volume", "copy:fail:NtSetInformationFile#1=17", 0,
               "stays until the waiting caller has ended \\(not to [^\\r]*: error 17 [^\\r]*\\)\\r\\n"},
          Case{"refused for good", "copy:fail:NtSetInformationFile#1..=5", 1603, "failed, not moved, error 5 "}}) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        DeleteRunOnceCommand();
        testsupport::RemoveIfPresent(LogPath());
        ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall_faults.exe", BaseFolder() + "\\uninstall.exe"));
        const std::string uninstaller = testsupport::ReadFileBytes(BaseFolder() + "\\uninstall.exe");
        const e2e::Snapshot entries = EntriesNow();

        SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", c.plan);
        const e2e::RunResult run = RunInAJobEndedAtReturn(BaseFolder() + "\\uninstall.exe", "-copy -wait", BaseFolder());
        SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", nullptr);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, c.exitCode);
        ExpectLogged(std::string("uninstaller [^\\r]*\\\\VantorelClient\\\\uninstall\\.exe: ") + c.logged);
        EXPECT_TRUE(e2e::AsideFolders().empty()) << "a folder was made beside the install root";
        if (c.exitCode == 0) {
            InstallState atReturn = InstallState::Now();
            atReturn.baseFolder = false;  // the uninstaller the caller ran from may be left to the end
            EXPECT_EQ(atReturn, InstallState::All(false));
            ExpectLogged("removal\\[\\d+\\] result: success\\r\\n");
            ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 30000));
            if (!RunOnceCommand().empty()) {
                EXPECT_EQ(RunTheRunOnceCommandAsALogonDoes(), 0u);
            }
            EXPECT_EQ(InstallState::Now(), InstallState::All(false));
            EXPECT_FALSE(testsupport::PathExists(e2e::RootFolder()));
            EXPECT_TRUE(RunOnceCommand().empty());
            continue;
        }
        const e2e::Snapshot after = EntriesNow();
        EXPECT_EQ(e2e::Differences(entries, after), "");
        EXPECT_TRUE(testsupport::ReadFileBytes(BaseFolder() + "\\uninstall.exe") == uninstaller)
            << "the installed uninstall.exe is gone or changed";
        EXPECT_TRUE(RunOnceCommand().empty()) << "a run-once command outlives a failed uninstall";
        ExpectLogged("removal\\[\\d+\\] uninstall entries: written again\\r\\n");
        EXPECT_EQ(RunTheEntryCommand("QuietUninstallString"), 0u);
        EXPECT_EQ(InstallState::Now(), InstallState::All(false));
    }
    testsupport::RemoveIfPresent(LogPath());
}

// The folders earlier versions moved an installed uninstaller aside into, beside the install
// root, go at a later first run once ten minutes old, and nothing else there: neither a folder
// of another name nor a file of a folder's name.
TEST(WaitMode, AFirstRunRemovesTheFoldersEarlierVersionsMovedTheUninstallerInto) {
    const std::string localAppData = e2e::LocalAppData();
    const std::string aside = localAppData + "\\tav_cli_uninstall-00112233445566778899aabbccddeeff";
    const std::string otherFolder = localAppData + "\\tav_cli_uninstall-kept";
    const std::string fileOfAFoldersName = localAppData + "\\tav_cli_uninstall-0123456789abcdef0123456789abcdef";
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall.exe", aside + "\\uninstall.exe"));
    ASSERT_NO_FATAL_FAILURE(e2e::WriteFile(otherFolder + "\\kept.txt", "kept"));
    ASSERT_TRUE(testsupport::WriteFileBytes(fileOfAFoldersName, "kept"));
    ASSERT_TRUE(MakeOlderThanTenMinutes(aside));
    ASSERT_TRUE(MakeOlderThanTenMinutes(otherFolder));
    const e2e::RunResult run =
        e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder(), kUninstallTimeoutMs);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_FALSE(testsupport::PathExists(aside));
    EXPECT_EQ(testsupport::ReadFileBytes(otherFolder + "\\kept.txt"), "kept");
    EXPECT_EQ(testsupport::ReadFileBytes(fileOfAFoldersName), "kept");
    testsupport::RemoveIfPresent(otherFolder);
    testsupport::RemoveIfPresent(fileOfAFoldersName);
    testsupport::RemoveIfPresent(LogPath());
}

// Whatever keeps the base folder or an entry from going fails a waiting run with 1603 and leaves
// both entries with the values they had and the installed uninstaller in its place, so that the
// entry's command completes the uninstall once the obstacle is gone: a file written into the
// base folder after the folders' removal (injected at the scheme's delete: seen before the
// entries go), one written after that check (injected at the first entry's delete: the
// uninstaller is moved back), either entry's delete refused, an exception at the move (after the
// entries went).
TEST(WaitMode, ABaseFolderOrAnEntryThatStaysKeepsTheEntriesAndTheUninstaller) {
    if (testsupport::EmulatedBench()) GTEST_SKIP() << e2e::kFaultPlanRowSkipped;
    enum class Obstacle { kLateFile, kEntry, kException };
    struct Case {
        const char* what;
        Obstacle obstacle;
        const char* plan;
        const char* logged;
    };
    const std::string lateFile = BaseFolder() + "\\late.txt";
    const std::string beforeTheCheck = "copy:create-at:RegDeleteTreeW#1:" + lateFile;
    const std::string afterTheCheck = "copy:create-at:RegDeleteKeyExA#1:" + lateFile;
    for (const Case& c :
         {Case{"a file written into the base folder before the check", Obstacle::kLateFile, beforeTheCheck.c_str(),
               "install folder [^\\r]*\\\\VantorelClient: kept: it holds late\\.txt besides uninstall\\.exe\\r\\n"},
          Case{"a file written into the base folder after the check", Obstacle::kLateFile, afterTheCheck.c_str(),
               "install folder [^\\r]*\\\\VantorelClient: kept: not empty or not a folder\\r\\n[^\\r]* "
               "removal\\[\\d+\\] uninstaller [^\\r]*: moved back\\r\\n[^\\r]* removal\\[\\d+\\] uninstall entries: "
               "written again\\r\\n"},
          Case{"the older entry's delete refused", Obstacle::kEntry, "copy:fail:RegDeleteKeyExA#1",
               "uninstall entries: failed, Tavrene VantorelClient_V2: error 5 [^\\r]*\\r\\n"},
          Case{"the client's entry's delete refused", Obstacle::kEntry, "copy:fail:RegDeleteKeyExA#2",
               "uninstall entries: failed, Tavrene VantorelClient: error 5 [^\\r]*\\r\\n[^\\r]* removal\\[\\d+\\] "
               "uninstall entries: written again\\r\\n"},
          Case{"an exception at the move", Obstacle::kException, "copy:throw:NtSetInformationFile#1",
               "uninstall entries: removed\\r\\n[^\\r]* removal\\[\\d+\\] uninstall entries: written again\\r\\n"
               "[^\\r]* removal\\[\\d+\\] run-once cleanup: removed\\r\\n"
               "[^\\r]* removal\\[\\d+\\] result: failure: NtSetInformationFile\\r\\n"}}) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        testsupport::RemoveIfPresent(LogPath());
        ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall_faults.exe", BaseFolder() + "\\uninstall.exe"));
        const std::string uninstaller = testsupport::ReadFileBytes(BaseFolder() + "\\uninstall.exe");
        const e2e::Snapshot entries = EntriesNow();

        SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", c.plan);
        const e2e::RunResult run = RunInAJobEndedAtReturn(BaseFolder() + "\\uninstall.exe", "-copy -wait",
                                                          e2e::TempFolder());
        SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", nullptr);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 1603u);
        const e2e::Snapshot after = EntriesNow();
        EXPECT_EQ(e2e::Differences(entries, after), "");
        EXPECT_TRUE(testsupport::ReadFileBytes(BaseFolder() + "\\uninstall.exe") == uninstaller)
            << "the installed uninstall.exe is gone or changed";
        EXPECT_FALSE(InstallState::Now().v2Folder);
        ExpectLogged(c.logged);
        ExpectLogged("copy\\[\\d+\\] result: exit code 1603\\r\\n");

        if (c.obstacle == Obstacle::kLateFile) {
            EXPECT_TRUE(testsupport::PathExists(lateFile)) << "the plan wrote no file";
            testsupport::RemoveIfPresent(lateFile);
        }
        EXPECT_EQ(RunTheEntryCommand("QuietUninstallString"), 0u);
        EXPECT_EQ(InstallState::Now(), InstallState::All(false));
    }
    testsupport::RemoveIfPresent(LogPath());
}

// A file in the older folder held for good fails the run: 1603, the log names the file, the
// entry stays and still starts an uninstaller (the base folder's uninstaller outlives the older
// folder); once the file is let go, the entry's command completes the uninstall.
TEST(WaitMode, AFileHeldForGoodFailsWith1603AndTheEntryStillUninstallsOnceItIsFreed) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    testsupport::RemoveIfPresent(LogPath());
    tavrene::UniqueHandle held = Hold(V2Folder() + "\\old.dat");
    ASSERT_TRUE(held);

    const e2e::RunResult run =
        e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder(), kUninstallTimeoutMs);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 1603u);
    ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 15000));
    const InstallState after = InstallState::Now();
    EXPECT_TRUE(after.entry && after.v2Entry && after.scheme && after.desktopLink) << after;
    EXPECT_TRUE(testsupport::PathExists(BaseFolder() + "\\uninstall.exe"));
    ExpectLogged("install folder [^\\r]*\\\\VantorelClient_V2: failed, cannot (open|delete file), error 32 "
                 "[^\\r]*, at [^\\r]*\\\\old\\.dat\\r\\n");
    ExpectLogged("copy\\[\\d+\\] result: exit code 1603\\r\\n");

    held.reset();
    EXPECT_EQ(RunTheEntryCommand("QuietUninstallString"), 0u);
    EXPECT_EQ(InstallState::Now(), InstallState::All(false));
    testsupport::RemoveIfPresent(LogPath());
}

// A second waiting uninstall started once the first holds the lock touches nothing and returns
// 1618; the first completes. The first is kept busy by a client and a helper that ignore the
// request to quit; the second is started from outside the install folders, as an installer's own
// copy would be. On a busy machine the second may come to the lock only after the first has
// completed: it then finds nothing installed and answers 0, which is right too.
TEST(WaitMode, ASecondUninstallWhileOneRunsReturns1618AndTheFirstCompletes) {
    // The first uninstall is busy for about two seconds of the product's own waits; under
    // software emulation the second one's start alone takes longer, so it would always see the
    // first completed.
    if (testsupport::EmulatedBench()) GTEST_SKIP() << "needs native speed; the x86_64 halves run it";
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    const std::string elsewhere = testsupport::NewScratchFolder("second");
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall.exe", elsewhere + "\\uninstall.exe"));
    testsupport::RemoveIfPresent(LogPath());
    ProgramsIgnoringQuit programs;
    ASSERT_NO_FATAL_FAILURE(programs.Start());

    testsupport::StartedProcess first = testsupport::StartedProcess::Start(
        BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder());
    ASSERT_TRUE(first.ok()) << "error " << first.StartError();
    ASSERT_TRUE(e2e::WaitForLogLine(e2e::RemovalHoldsTheLockLine(), 15000))
        << "the first uninstall's copy never held the lock\n" << testsupport::ReadFileBytes(LogPath());

    DWORD secondId = 0;
    const DWORD second = [&] {
        testsupport::StartedProcess run =
            testsupport::StartedProcess::Start(elsewhere + "\\uninstall.exe", "-copy -wait", elsewhere);
        secondId = run.Id();
        return run.ok() && run.WaitForExit(kUninstallTimeoutMs) ? run.ExitCode() : STILL_ACTIVE;
    }();
    ASSERT_TRUE(first.WaitForExit(kUninstallTimeoutMs));
    EXPECT_EQ(first.ExitCode(), 0u);
    ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 15000));
    EXPECT_EQ(InstallState::Now(), InstallState::All(false));

    const std::vector<std::string> lines = e2e::OutcomeLogLines();
    const std::string secondRun = "copy\\[" + std::to_string(secondId) + "\\] ";
    const size_t firstDone = e2e::FindLogLine(lines, std::regex("removal\\[\\d+\\] result: success"));
    const size_t secondStarted = e2e::FindLogLine(lines, std::regex(secondRun + "run: started"));
    if (second == 1618u) {
        // The second's first run saw the lock itself; its copy would have, had it come to that.
        ExpectLogged("(copy|removal)\\[\\d+\\] lock: another uninstall of the client is running; "
                     "nothing was touched\\r\\n");
        ExpectLogged("copy\\[" + std::to_string(secondId) + "\\] result: exit code 1618\\r\\n");
    } else {
        EXPECT_EQ(second, 0u) << "1618, or 0 once the first had completed";
        // The second began only once the first had completed, and found nothing to remove.
        EXPECT_LT(firstDone, secondStarted) << testsupport::ReadFileBytes(LogPath());
        ExpectLogged("copy\\[" + std::to_string(secondId) +
                     "\\] client: not installed: no uninstall entry and no install folder\\r\\n");
    }
    testsupport::RemoveIfPresent(elsewhere);
    testsupport::RemoveIfPresent(LogPath());
}

// A copy that ends without an outcome (killed here while it waits for the client) gives 1603
// at once: the first run notices its end, not a timer.
TEST(WaitMode, ACopyKilledMidRemovalGives1603AtOnce) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    testsupport::RemoveIfPresent(LogPath());
    testsupport::StartedProcess client =
        testsupport::StartedProcess::Start(BaseFolder() + "\\VantorelClient.exe", "--ignore-quit", BaseFolder());
    ASSERT_TRUE(client.ok()) << "error " << client.StartError();
    ASSERT_TRUE(client.WaitUntilIdle());

    testsupport::StartedProcess first = testsupport::StartedProcess::Start(
        BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder());
    ASSERT_TRUE(first.ok()) << "error " << first.StartError();
    // Killed once it holds the lock and waits for the client, which ignores the request to quit.
    ASSERT_TRUE(e2e::WaitForLogLine(e2e::RemovalHoldsTheLockLine(), 15000))
        << "the copy never held the lock\n" << testsupport::ReadFileBytes(LogPath());
    const uint32_t copyId = e2e::FindProcess(e2e::kCopyImageName);
    ASSERT_NE(copyId, 0u) << "the copy ended while it waited for the client";
    const tavrene::UniqueHandle copy(OpenProcess(PROCESS_TERMINATE, FALSE, copyId));
    ASSERT_TRUE(copy);
    ASSERT_TRUE(TerminateProcess(copy.get(), 9));
    const ULONGLONG killed = GetTickCount64();
    ASSERT_TRUE(first.WaitForExit(5000));
    EXPECT_LT(GetTickCount64() - killed, static_cast<ULONGLONG>(testsupport::ScaledMs(2000)));
    EXPECT_EQ(first.ExitCode(), 1603u);
    EXPECT_TRUE(InstallState::Now().entry);
}

// Clears the read-only attribute of everything under folder (test clean-up of a failed case).
void MakeWritable(const std::string& folder) {
    SetFileAttributesA(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = entry.cFileName;
        if (name == "." || name == "..") continue;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) MakeWritable(folder + "\\" + name);
        SetFileAttributesA((folder + "\\" + name).c_str(), FILE_ATTRIBUTE_NORMAL);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
}

// Read-only, hidden and system files and read-only folders are removed, the base folder itself
// read-only too (Explorer gives a folder it customises that attribute; Wine keeps no read-only
// attribute on a folder, so there only Windows can show that one); a read-only installed
// uninstaller neither stops this uninstall nor, after a reinstall, the next one.
TEST(WaitMode, ReadOnlyHiddenAndSystemEntriesAreRemovedUninstallAfterUninstall) {
    for (const char* round : {"first install", "reinstall"}) {
        SCOPED_TRACE(round);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        ASSERT_NO_FATAL_FAILURE(e2e::WriteFile(BaseFolder() + "\\data\\hidden.bin", "h"));
        ASSERT_NO_FATAL_FAILURE(e2e::WriteFile(V2Folder() + "\\system.bin", "s"));
        struct Marked {
            std::string path;
            DWORD attributes;
        };
        for (const Marked& marked : {Marked{BaseFolder() + "\\uninstall.exe", FILE_ATTRIBUTE_READONLY},
                                     Marked{BaseFolder() + "\\logo.ico", FILE_ATTRIBUTE_READONLY},
                                     Marked{BaseFolder() + "\\data\\hidden.bin", FILE_ATTRIBUTE_HIDDEN},
                                     Marked{V2Folder() + "\\system.bin",
                                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY},
                                     Marked{BaseFolder() + "\\data\\cache", FILE_ATTRIBUTE_READONLY},
                                     Marked{BaseFolder(), FILE_ATTRIBUTE_READONLY}}) {
            ASSERT_TRUE(SetFileAttributesA(marked.path.c_str(), marked.attributes)) << marked.path;
        }
        const e2e::RunResult run = e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait",
                                            e2e::TempFolder(), kUninstallTimeoutMs);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 0u);
        ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 15000));
        EXPECT_EQ(InstallState::Now(), InstallState::All(false));
        MakeWritable(BaseFolder());
        MakeWritable(V2Folder());
    }
}

// The lock an uninstall holds while it runs, in the user's local application-data folder.
std::string LockPath() { return e2e::LocalAppData() + "\\Tavrene VantorelClient uninstall.lock"; }

// True while the lock's file is listed (a held lock is a file that goes as its holder closes it).
bool LockListed() {
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(LockPath().c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
}

// What is at the lock's name decides what an uninstall's lock does: nothing, or a file left
// behind by a run that was cut off, is taken, and gone once let go; while it is held every
// other take is refused as busy (also a third one after a take-over) and HeldByAnother says so;
// a file another program holds without sharing is busy; a second name of another file, or a
// link to one, is neither taken nor deleted (the removal runs unlocked), and neither is the file.
TEST(WaitMode, TheLockIsTakenByOneAtATimeAndNeverDeletesALinkOrASecondName) {
    enum class AtTheName { kNothing, kLeftBehind, kHeldWithoutSharing, kSecondName, kLink };
    struct Case {
        const char* what;
        AtTheName at;
        bool held;
        bool busy;
    };
    const std::string other = testsupport::NewScratchFolder("lock-other") + "\\other.txt";
    // A Unix link from the fixtures (Wine's CreateSymbolicLink makes none), in an
    // application-data folder of its own.
    const std::string linkFixtures = "C:\\vantorel-e2e-links";
    for (const Case& c : {Case{"nothing", AtTheName::kNothing, true, false},
                          Case{"a file left behind", AtTheName::kLeftBehind, true, false},
                          Case{"a file held without sharing", AtTheName::kHeldWithoutSharing, false, true},
                          Case{"a second name of another file", AtTheName::kSecondName, false, false},
                          Case{"a link to another file", AtTheName::kLink, false, false}}) {
        SCOPED_TRACE(c.what);
        testsupport::RemoveIfPresent(LockPath());
        ASSERT_TRUE(testsupport::WriteFileBytes(other, "kept"));
        tavrene::UniqueHandle holder;
        std::unique_ptr<testsupport::ShellFolderOverride> linkAppData;
        switch (c.at) {
        case AtTheName::kNothing:
            break;
        case AtTheName::kLeftBehind:
            ASSERT_TRUE(testsupport::WriteFileBytes(LockPath(), "left"));
            break;
        case AtTheName::kHeldWithoutSharing:
            ASSERT_TRUE(testsupport::WriteFileBytes(LockPath(), "left"));
            holder.reset(CreateFileA(LockPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_NE(holder.get(), INVALID_HANDLE_VALUE);
            break;
        case AtTheName::kSecondName:
            ASSERT_TRUE(CreateHardLinkA(LockPath().c_str(), other.c_str(), nullptr));
            break;
        case AtTheName::kLink:
            linkAppData.reset(
                new testsupport::ShellFolderOverride("Local AppData", linkFixtures + "\\lock-link-appdata"));
            ASSERT_TRUE(linkAppData->Set());
            ASSERT_EQ(testsupport::ReadFileBytes(LockPath()), "kept")
                << "no link fixture at " << LockPath() << " (tests/e2e/run-with-link-fixtures.sh makes it)";
            break;
        }
        EXPECT_EQ(UninstallLock::HeldByAnother(), c.busy);
        {
            const UninstallLock lock;
            EXPECT_EQ(lock.Held(), c.held);
            EXPECT_EQ(lock.Busy(), c.busy);
            if (lock.Held()) {
                const UninstallLock another;
                EXPECT_TRUE(another.Busy());
                EXPECT_FALSE(another.Held());
                EXPECT_TRUE(UninstallLock::HeldByAnother());
            }
        }
        switch (c.at) {
        case AtTheName::kNothing:
        case AtTheName::kLeftBehind:
            EXPECT_FALSE(LockListed()) << "the lock's file outlived its holder";
            EXPECT_FALSE(UninstallLock::HeldByAnother());
            break;
        case AtTheName::kHeldWithoutSharing:
            holder.reset();
            EXPECT_EQ(testsupport::ReadFileBytes(LockPath()), "left");
            break;
        case AtTheName::kSecondName:
            EXPECT_EQ(testsupport::ReadFileBytes(LockPath()), "kept");
            EXPECT_EQ(testsupport::ReadFileBytes(other), "kept");
            break;
        case AtTheName::kLink:
            EXPECT_EQ(testsupport::ReadFileBytes(LockPath()), "kept") << "the link stays";
            EXPECT_EQ(testsupport::ReadFileBytes(linkFixtures + "\\lock-target.txt"), "kept");
            break;
        }
        if (c.at != AtTheName::kLink) testsupport::RemoveIfPresent(LockPath());
    }
    testsupport::RemoveIfPresent(other.substr(0, other.find_last_of('\\')));
}

// A second waiting uninstall started from the entry's own command while the first runs, at
// several moments after the first took the lock, gets 1618, and the first completes with 0: the
// second is itself a program running from the install folder, and is never ended for it. The
// first waits about a second for a client that ignores the request to quit before it lists the
// folders' programs, and about a second more for a helper that ignores it too; the outcome
// log's lock, held by the test, keeps the second's first run alive for two seconds from its
// start, so it is running when that list is taken, whichever moment it started at. On a busy
// machine the second's first run may come to the lock only once the first has completed: it
// then finds nothing installed and answers 0, also right; what is never right is an end forced
// on it (any other code).
TEST(WaitMode, ASecondUninstallFromTheEntryWhileOneRunsGets1618AndTheFirstCompletes) {
    if (testsupport::EmulatedBench()) GTEST_SKIP() << "needs native speed; the x86_64 halves run it";
    for (const DWORD offsetMs : {100u, 350u, 650u, 1000u}) {
        SCOPED_TRACE("second started " + std::to_string(offsetMs) + " ms after the first took the lock");
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        testsupport::RemoveIfPresent(LogPath());
        e2e::OutcomeLogLockHold logLock;
        ASSERT_TRUE(logLock.Held());
        ProgramsIgnoringQuit programs;
        ASSERT_NO_FATAL_FAILURE(programs.Start());

        testsupport::StartedProcess first = testsupport::StartedProcess::Start(
            BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder());
        ASSERT_TRUE(first.ok()) << "error " << first.StartError();
        const ULONGLONG deadline = GetTickCount64() + testsupport::ScaledMs(15000);
        while (!LockListed() && GetTickCount64() < deadline) Sleep(5);
        ASSERT_TRUE(LockListed()) << "the first uninstall never took the lock";
        Sleep(offsetMs);

        const DWORD second = RunTheEntryCommand("QuietUninstallString");
        EXPECT_TRUE(second == 1618u || second == 0u) << second << ": ended by the first";
        ASSERT_TRUE(first.WaitForExit(kUninstallTimeoutMs));
        EXPECT_EQ(first.ExitCode(), 0u);
        EXPECT_EQ(InstallState::Now(), InstallState::All(false));
    }
    testsupport::RemoveIfPresent(LogPath());
}

// In wait mode a link that cannot be removed (read-only here) fails the run with 1603 and keeps
// both entries and the installed uninstaller, so that the entry's command can run again; once
// the link can go, it completes the uninstall.
TEST(WaitMode, ALinkLeftKeepsTheEntriesAndTheEntrysCommandCompletesOnceItCanGo) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    testsupport::RemoveIfPresent(LogPath());
    ASSERT_TRUE(SetFileAttributesA(e2e::DesktopLink().c_str(), FILE_ATTRIBUTE_READONLY));

    const e2e::RunResult run =
        e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder(), kUninstallTimeoutMs);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 1603u);
    ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 15000));
    const InstallState after = InstallState::Now();
    EXPECT_TRUE(after.entry && after.v2Entry && after.desktopLink && !after.v2Folder) << after;
    EXPECT_TRUE(testsupport::PathExists(BaseFolder() + "\\uninstall.exe"));
    ExpectLogged("removal\\[\\d+\\] links: desktop link failed, [^\\r]*\\r\\n");
    ExpectLogged("removal\\[\\d+\\] result: failure: links or registrations were left\\r\\n");

    ASSERT_TRUE(SetFileAttributesA(e2e::DesktopLink().c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(RunTheEntryCommand("QuietUninstallString"), 0u);
    EXPECT_EQ(InstallState::Now(), InstallState::All(false));
    testsupport::RemoveIfPresent(LogPath());
}

// Another program holding the outcome log's lock for good costs the uninstall about two seconds
// per run, not its end: the lines are dropped and the uninstall completes.
TEST(WaitMode, AnOutcomeLogLockedForGoodDoesNotStopTheUninstall) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    testsupport::RemoveIfPresent(LogPath());
    ASSERT_TRUE(testsupport::WriteFileBytes(LogPath(), "kept"));
    e2e::OutcomeLogLockHold logLock;
    ASSERT_TRUE(logLock.Held());

    const e2e::RunResult run =
        e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder(), 15000);
    ASSERT_TRUE(run.ended) << "the uninstall waited for the log's lock";
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_EQ(InstallState::Now(), InstallState::All(false));
    logLock.Release();
    EXPECT_EQ(testsupport::ReadFileBytes(LogPath()), "kept");
    testsupport::RemoveIfPresent(LogPath());
}

// A waiting run that finds no entry and no install folder answers 0 only once the links and the
// scheme are gone too: left behind (written again from outside, or by an earlier version), they
// are removed, and nothing else is touched.
TEST(WaitMode, NothingInstalledButLinksOrTheSchemeRemovesThemBeforeItAnswers0) {
    struct Case {
        const char* what;
        bool links;
        bool scheme;
    };
    for (const Case& c : {Case{"the links and the scheme", true, true}, Case{"the scheme alone", false, true},
                          Case{"nothing at all", false, false}}) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        if (c.links) {
            ASSERT_NO_FATAL_FAILURE(install.LayOutLinks());
        }
        if (c.scheme) {
            e2e::SetString(HKEY_CURRENT_USER, e2e::kSchemeKey, "URL Protocol", "");
        }
        e2e::Snapshot expected = e2e::Neighbours::Take();
        for (const std::string& gone : {e2e::DesktopLink(), e2e::MenuLink(), std::string("HKCU\\") + e2e::kSchemeKey}) {
            e2e::Forget(expected, gone);
        }
        testsupport::RemoveIfPresent(LogPath());
        const e2e::RunResult run = e2e::Run(testsupport::TestProgramPath("uninstall.exe"), "-copy -wait",
                                            e2e::TempFolder(), kUninstallTimeoutMs);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 0u);
        EXPECT_EQ(InstallState::Now(), InstallState::All(false));
        EXPECT_EQ(e2e::Differences(expected, e2e::Neighbours::Take()), "");
        ExpectLogged("copy\\[\\d+\\] client: not installed: no uninstall entry and no install folder\\r\\n");
        EXPECT_TRUE(e2e::CopyFolders().empty()) << "a copy was made with nothing to remove";
    }
    testsupport::RemoveIfPresent(LogPath());
}

// Whatever happens to a waiting first run or its copy, the caller gets 0, 1603 or 1618: the
// copy that cannot be made, an exception in either run, a copy cut off, another uninstall
// holding the lock; a lock left by an uninstall that was cut off is taken over. The lock's
// create refused with access denied (error 5), as Windows refuses it while the file is pending
// deletion, is tried again: still refused with a file there, another uninstall holds it (1618,
// nothing touched); refused twice, then answered, the left file is taken over; refused with
// nothing there, the removal runs unlocked. Wine answers that create otherwise, so the refusal
// is injected. A start of the copy that broke off on its way (seen under Wine on a loaded
// machine) is tried again. The installed uninstaller is the fault-injection build here, so the
// plan reaches both runs.
TEST(WaitMode, AWaitingCallerGetsOnly0Or1603Or1618) {
    if (testsupport::EmulatedBench()) GTEST_SKIP() << e2e::kFaultPlanRowSkipped;
    enum class Lock { kFree, kHeld, kLeftBehind };
    struct Case {
        const char* what;
        const char* plan;
        Lock lock;
        DWORD exitCode;
        bool crashRecord;
        bool lockStays;  // the file at the lock's name is there after the run
    };
    constexpr char kLockRefused[] = "copy:fail:CreateFileW~uninstall.lock#1..=5";
    constexpr char kLockRefusedTwice[] = "copy:fail:CreateFileW~uninstall.lock#1..2=5";
    for (const Case& c :
         {Case{"the copy cannot be made", "first-run:fail:CopyFileW#1", Lock::kFree, 1603, false, false},
          Case{"the copy cannot be started", "first-run:fail:CreateProcessW#1..", Lock::kFree, 1603, false, false},
          Case{"the copy's start broken off once (its process ended as it was set up)",
               "first-run:fail:CreateProcessW#1=1359", Lock::kFree, 0, false, false},
          Case{"the copy's program held by a scanner at the first two starts",
               "first-run:fail:CreateProcessW#1..2=32", Lock::kFree, 0, false, false},
          Case{"an exception in the first run", "first-run:throw:CopyFileW#1", Lock::kFree, 1603, true, false},
          Case{"an exception in the copy", "copy:throw:RegDeleteKeyExA#1", Lock::kFree, 1603, true, false},
          Case{"the copy cut off", "copy:cut:60", Lock::kFree, 1603, false, false},
          Case{"another uninstall holds the lock", "", Lock::kHeld, 1618, false, true},
          Case{"a lock left behind", "", Lock::kLeftBehind, 0, false, false},
          Case{"the lock's create refused as pending deletion", kLockRefused, Lock::kLeftBehind, 1618, false, true},
          Case{"the lock's create refused twice, then answered", kLockRefusedTwice, Lock::kLeftBehind, 0, false,
               false},
          Case{"the lock's create refused with nothing there", kLockRefused, Lock::kFree, 0, false, false}}) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        testsupport::RemoveIfPresent(LogPath());
        ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall_faults.exe", BaseFolder() + "\\uninstall.exe"));
        tavrene::UniqueHandle lock;
        if (c.lock != Lock::kFree) {
            const HANDLE opened = CreateFileA(LockPath().c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(opened, INVALID_HANDLE_VALUE);
            lock.reset(opened);
            if (c.lock == Lock::kLeftBehind) lock.reset();
        }
        const std::string crashLogBefore = testsupport::ReadCrashLog();
        SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", c.plan[0] != '\0' ? c.plan : nullptr);
        const e2e::RunResult run =
            e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder(), kUninstallTimeoutMs);
        SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", nullptr);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, c.exitCode);
        ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 15000));
        // A copy that was never started leaves neither its file nor its folder behind.
        if (std::string(c.plan).find("first-run:fail:") == 0 && c.exitCode != 0) {
            EXPECT_EQ(e2e::CopyFolders(), std::vector<std::string>());
        }
        if (c.crashRecord) {
            EXPECT_FALSE(testsupport::NewCrashLogRecords(crashLogBefore).empty());
        }
        const InstallState after = InstallState::Now();
        if (c.exitCode == 0) {
            EXPECT_EQ(after, InstallState::All(false));
        } else {
            EXPECT_TRUE(after.entry && testsupport::PathExists(BaseFolder() + "\\uninstall.exe")) << after;
        }
        EXPECT_EQ(LockListed(), c.lockStays);
        if (c.exitCode == kExitAnotherUninstallRunning) {
            EXPECT_EQ(after, InstallState::All(true));
            ExpectLogged("(copy|removal)\\[\\d+\\] lock: another uninstall of the client is running; nothing was "
                         "touched\\r\\n");
        }
        if (c.lock == Lock::kHeld) {
            // A copy that meets the held lock itself (the programs list's run asks nothing
            // first) touches nothing either.
            testsupport::RemoveIfPresent(LogPath());
            const e2e::RunResult click =
                e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy", e2e::TempFolder(), kUninstallTimeoutMs);
            ASSERT_TRUE(click.ended);
            ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 15000));
            EXPECT_EQ(InstallState::Now(), InstallState::All(true));
            ExpectLogged("removal\\[\\d+\\] lock: another uninstall of the client is running; nothing was "
                         "touched\\r\\n");
        }
        lock.reset();
        testsupport::RemoveIfPresent(LockPath());
    }
}

}  // namespace
