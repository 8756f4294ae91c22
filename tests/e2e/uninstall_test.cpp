// The whole uninstall as a user starts it: "uninstall.exe -copy" from the install folder,
// then the copy in the temp folder that quits the client and removes the install.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "e2esupport.h"

namespace {

using e2e::BaseFolder;
using e2e::V2Folder;

// The client the uninstall finds running: a build of either bitness, which quits when asked
// or has to be terminated.
struct RunningClient {
    const char* name;
    bool peerBuild;    // the other architecture's stand-in (64-bit beside a 32-bit uninstaller)
    bool ignoresQuit;  // ignores WM_QUIT, so it is terminated (exit code 1)
};

inline void PrintTo(const RunningClient& client, std::ostream* out) { *out << client.name; }

class UninstallWithClient : public ::testing::TestWithParam<RunningClient> {};

TEST_P(UninstallWithClient, FromTheEntryCommandRemovesTheClientAndNothingElse) {
    const RunningClient& running = GetParam();
    const std::string clientSource =
        running.peerBuild ? testsupport::PeerProgramPath("VantorelClient.exe") : std::string();
    if (running.peerBuild && clientSource.empty()) GTEST_SKIP() << testsupport::kNoPeerPrograms;
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll(clientSource));
    e2e::Neighbours neighbours;
    testsupport::RemoveIfPresent(e2e::TempCopyPath());
    const std::string scratch = testsupport::NewScratchFolder("uninstall");
    const std::string record = scratch + "\\client.txt";

    testsupport::StartedProcess client = testsupport::StartedProcess::Start(
        BaseFolder() + "\\VantorelClient.exe",
        std::string(running.ignoresQuit ? "--ignore-quit " : "") + "--exit-code 7 --record \"" +
            record + "\"",
        BaseFolder());
    ASSERT_TRUE(client.ok()) << "error " << client.StartError();
    ASSERT_TRUE(client.WaitUntilIdle());
    BOOL clientIsWow64 = FALSE;
    IsWow64Process(client.Handle(), &clientIsWow64);
    BOOL selfIsWow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &selfIsWow64);
    EXPECT_EQ(clientIsWow64 != selfIsWow64, running.peerBuild) << "the client's bitness";

    const std::string logPath = e2e::TempFolder() + "tav_cli_uninstall.log";
    testsupport::RemoveIfPresent(logPath);
    e2e::Snapshot expected = neighbours.Take();
    for (const std::string& removed :
         {BaseFolder(), V2Folder(), e2e::DesktopLink(), e2e::MenuLink(),
          std::string("HKCU\\") + e2e::kEntryKey, std::string("HKCU\\") + e2e::kV2EntryKey,
          std::string("HKCU\\") + e2e::kSchemeKey}) {
        EXPECT_TRUE(e2e::Forget(expected, removed)) << "not in the snapshot: " << removed;
    }

    testsupport::StartedProcess firstRun =
        testsupport::StartedProcess::Start(BaseFolder() + "\\uninstall.exe", "-copy", BaseFolder());
    ASSERT_TRUE(firstRun.ok()) << "error " << firstRun.StartError();
    ASSERT_TRUE(firstRun.WaitForExit(15000));
    EXPECT_EQ(firstRun.ExitCode(), 1u);
    // The copy it started, found by its lines in the outcome log, to its end.
    std::string seen;
    ASSERT_TRUE(e2e::WaitForCopiedRun(firstRun.Id(), 30000, seen)) << seen;

    // The client was asked to quit, and quit itself or was terminated.
    ASSERT_TRUE(client.WaitForExit(0)) << "the client is still running";
    if (running.ignoresQuit) {
        EXPECT_EQ(client.ExitCode(), 1u) << "terminated";
        EXPECT_PRED1(e2e::IsTerminatedClientRecord, e2e::ReadRecord(record));
    } else {
        EXPECT_EQ(client.ExitCode(), 7u);
        EXPECT_EQ(e2e::ReadRecord(record), "started\nWM_QUIT\nexit quit\n");
    }

    EXPECT_EQ(e2e::InstallState::Now(), e2e::InstallState::All(false));
    // The outcome log holds both runs to their ends; the vendor folder keeps its neighbours.
    const std::string log = testsupport::ReadFileBytes(logPath);
    for (const std::string& step :
         {std::string("copy\\[\\d+\\] result: success"),
          "removal\\[\\d+\\] client VantorelClient: " +
              // a client that quits at once is already gone at the first look-up
              std::string(running.ignoresQuit ? "terminated" : "(quit|not found after the quit request)"),
          std::string("removal\\[\\d+\\] vendor folder [^\\r]*: kept: not empty or not a folder"),
          std::string("removal\\[\\d+\\] result: success")}) {
        EXPECT_TRUE(std::regex_search(log, std::regex(" " + step + "\\r\\n"))) << step << "\n" << log;
    }
    testsupport::RemoveIfPresent(logPath);
    EXPECT_EQ(testsupport::ReadFileBytes(e2e::MadeCopyPath()),
              testsupport::ReadFileBytes(testsupport::TestProgramPath("uninstall.exe")))
        << "the copy stays in its folder under the temp folder";
    EXPECT_EQ(e2e::Differences(expected, neighbours.Take()), "");

    e2e::EndUninstallProcesses();
    testsupport::RemoveIfPresent(scratch);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, UninstallWithClient,
    ::testing::Values(RunningClient{"SameBitnessQuits", false, false},
                      RunningClient{"SameBitnessIgnoresQuit", false, true},
                      RunningClient{"OtherBitnessQuits", true, false},
                      RunningClient{"OtherBitnessIgnoresQuit", true, true}),
    [](const ::testing::TestParamInfo<RunningClient>& info) { return std::string(info.param.name); });

// A second run started by hand from the install folder pauses and asks the client to quit
// (terminating it); its own working folder keeps the base folder from being removed, so it
// removes nothing at all: both folders, the links, the scheme and the entries stay, and the
// log says why.
TEST(Uninstall, SecondRunStartedByHandFromTheInstallFolder) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    testsupport::RemoveIfPresent(e2e::OutcomeLogPath());
    const std::string scratch = testsupport::NewScratchFolder("byhand");
    const std::string record = scratch + "\\client.txt";
    testsupport::StartedProcess client = testsupport::StartedProcess::Start(
        BaseFolder() + "\\VantorelClient.exe", "--ignore-quit --record \"" + record + "\"",
        BaseFolder());
    ASSERT_TRUE(client.ok()) << "error " << client.StartError();
    ASSERT_TRUE(client.WaitUntilIdle());

    const e2e::RunResult run = e2e::Run(BaseFolder() + "\\uninstall.exe", "", BaseFolder());
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 1u);
    // The pause, then about a second of waiting for the client that ignores the request.
    EXPECT_GE(run.elapsedMs, 2000u);
    ASSERT_TRUE(client.WaitForExit(0));
    EXPECT_EQ(client.ExitCode(), 1u) << "terminated";
    EXPECT_PRED1(e2e::IsTerminatedClientRecord, e2e::ReadRecord(record));
    EXPECT_TRUE(testsupport::PathExists(BaseFolder() + "\\uninstall.exe"));
    EXPECT_EQ(e2e::FindProcess(e2e::kCopyImageName), 0u) << "a run without -copy copies nothing";

    EXPECT_EQ(e2e::InstallState::Now(), e2e::InstallState::All(true));
    const std::string log = testsupport::ReadFileBytes(e2e::OutcomeLogPath());
    EXPECT_TRUE(std::regex_search(log, std::regex("install folder [^\r]*\\\\VantorelClient: failed, cannot open, "
                                                  "error 32 [^\r]*, nothing removed, at [^\r]*\\\\VantorelClient\r\n")))
        << log;
    testsupport::RemoveIfPresent(scratch);
}

}  // namespace

namespace {

// A folder name the system fails to give (here through the fault build, which makes the K-th
// such call fail) must not become another, empty or blank, path or a shorter folder list: the
// run removes nothing, where it once skipped the folder as missing and removed the entries.
// The first application-data look-up names the lock's folder, the second the base folder and
// the third the older folder.
TEST(Uninstall, AFolderNameThatCannotBeGivenStopsTheRemovalBeforeAnythingGoes) {
    if (testsupport::EmulatedBench()) GTEST_SKIP() << e2e::kFaultPlanRowSkipped;
    for (const char* plan : {"fail:SHGetFolderPathW#2", "fail:SHGetFolderPathW#3"}) {
        SCOPED_TRACE(plan);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        const e2e::RunResult run = e2e::RunWithFaultPlan(plan);
        ASSERT_TRUE(run.ended);
        EXPECT_TRUE(run.exitCode == 1u || run.exitCode == 3u) << run.exitCode;
        EXPECT_EQ(e2e::InstallState::Now(), e2e::InstallState::All(true));
    }
}

}  // namespace

namespace {

// Deletes that a holding program refuses (here through the fault build, which makes the delete
// marks or the opens fail with a sharing violation): refused a few times in a row, each is tried
// again after a short pause and the uninstall completes; refused for good, the run stops once
// its pauses (about two seconds in all) are spent, with the install in place as before. An open
// refused for want of open files costs no pause: the removal holds fewer and goes on.
TEST(Uninstall, RefusedDeletesAreTriedAgainWithinABoundedTime) {
    if (testsupport::EmulatedBench()) GTEST_SKIP() << e2e::kFaultPlanRowSkipped;
    struct Case {
        const char* plan;
        e2e::InstallState after;
        DWORD atLeastMs;  // the pause before the removal and the pauses between attempts
        DWORD atMostMs;
        const char* logged;  // the base folder's line in the outcome log, after the folder
    };
    const Case cases[] = {
        // the first file's two marks (POSIX, then the legacy form) refused twice: 50 + 100 ms
        {"fail:SetFileInformationByHandle#1..4", e2e::InstallState::All(false), 1150, 2500,
         ": emptied but for uninstall.exe after 150 ms of pauses for files another program held\r\n"},
        // the first folder's opens (with no sharing, then with sharing) refused twice, as a
        // scanner holding it would: 50 + 100 ms
        {"fail:NtOpenFile#1..4", e2e::InstallState::All(false), 1150, 2500,
         ": emptied but for uninstall.exe after 150 ms of pauses for files another program held\r\n"},
        // out of open files while taking the second entry: the removal holds no more, lets go
        // of what it held to check it only, and goes on
        {"out-of-files:6", e2e::InstallState::All(false), 1000, 2500,
         ": emptied but for uninstall.exe\r\n"},
        {"fail:SetFileInformationByHandle#1..", e2e::InstallState::All(true), 3000, 4500,
         ": failed, cannot delete file, error 32 \\([^)]+\\), holder unknown, nothing removed, at [^\r]+\r\n"},
    };
    const std::string logPath = e2e::TempFolder() + "tav_cli_uninstall.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        testsupport::RemoveIfPresent(logPath);
        const e2e::RunResult run = e2e::RunWithFaultPlan(c.plan);
        const std::string log = testsupport::ReadFileBytes(logPath);
        EXPECT_TRUE(std::regex_search(log, std::regex("install folder [^\r]*\\\\VantorelClient" +
                                                      std::string(c.logged))))
            << log;
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 1u);
        EXPECT_EQ(e2e::InstallState::Now(), c.after);
        EXPECT_GE(run.elapsedMs, c.atLeastMs);
        EXPECT_LT(run.elapsedMs, testsupport::ScaledMs(c.atMostMs));
    }
}

// An empty folder whose delete mark the system refuses for another reason than its contents
// (here the vendor folder's last mark, refused with access denied by the fault build) is logged
// with that error, not as "not empty or not a folder"; the run goes on as before. The calls are
// counted in a run of the same install first, so the mark refused is the run's last.
TEST(Uninstall, AnEmptyFoldersRefusedMarkIsLoggedWithItsError) {
    if (testsupport::EmulatedBench()) GTEST_SKIP() << e2e::kFaultPlanRowSkipped;
    const std::string countPath = e2e::TempFolder() + "fault-counts-vendor.txt";
    size_t marks = 0;
    {
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        DeleteFileA(countPath.c_str());
        const e2e::RunResult run = e2e::RunWithFaultPlan("count:" + countPath);
        ASSERT_TRUE(run.ended);
        ASSERT_FALSE(testsupport::PathExists(e2e::RootFolder())) << "the vendor folder was not removed";
        std::istringstream calls(testsupport::ReadFileBytes(countPath));
        for (std::string line; std::getline(calls, line);) {
            if (line == "call SetFileInformationByHandle" || line == "call SetFileInformationByHandle\r") ++marks;
        }
        DeleteFileA(countPath.c_str());
    }
    ASSERT_GT(marks, 0u);
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    testsupport::RemoveIfPresent(e2e::OutcomeLogPath());
    const e2e::RunResult run =
        e2e::RunWithFaultPlan("fail:SetFileInformationByHandle#" + std::to_string(marks) + "..=5");
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 1u);
    const std::string log = testsupport::ReadFileBytes(e2e::OutcomeLogPath());
    EXPECT_TRUE(std::regex_search(log, std::regex("vendor folder [^\r]*\\\\Tavrene: failed, kept: cannot remove folder, "
                                                  "error 5 \\([^)]*\\), at [^\r]*\\\\Tavrene\r\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("removal\\[\\d+\\] result: success\r\n"))) << log;
    EXPECT_TRUE(testsupport::PathExists(e2e::RootFolder()));
    EXPECT_FALSE(testsupport::PathExists(BaseFolder()));
}

// Without "-wait", a link or the URI scheme that stays keeps the base folder's uninstaller and
// both entries, so that the entry's command completes the uninstall once it can go; an entry
// whose delete is refused stops the entries' removal there, so the client's entry, which holds
// the commands, stays whichever of the two is refused. The link is read-only; the deletes are
// refused by injection.
TEST(Uninstall, ALinkTheSchemeOrAnEntryLeftKeepsWhatTheEntrysCommandNeeds) {
    if (testsupport::EmulatedBench()) GTEST_SKIP() << e2e::kFaultPlanRowSkipped;
    enum class Left { kLink, kScheme, kOlderEntry, kClientEntry };
    struct Case {
        const char* what;
        Left left;
        const char* plan;
        const char* logged;
    };
    const std::string logPath = e2e::TempFolder() + "tav_cli_uninstall.log";
    for (const Case& c :
         {Case{"a read-only link", Left::kLink, "", "links: desktop link failed, [^\r]*\r\n"},
          Case{"the scheme's delete refused", Left::kScheme, "fail:RegDeleteTreeW#1",
               "URI scheme: failed, vantorellaunch: error 5 [^\r]*\r\n"},
          Case{"the older entry's delete refused", Left::kOlderEntry, "fail:RegDeleteKeyExA#1",
               "uninstall entries: failed, Tavrene VantorelClient_V2: error 5 [^\r]*\r\n"},
          Case{"the client's entry's delete refused", Left::kClientEntry, "fail:RegDeleteKeyExA#2",
               "uninstall entries: failed, Tavrene VantorelClient: error 5 [^\r]*\r\n"}}) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        testsupport::RemoveIfPresent(logPath);
        if (c.left == Left::kLink) {
            ASSERT_TRUE(SetFileAttributesA(e2e::DesktopLink().c_str(), FILE_ATTRIBUTE_READONLY));
        }
        const e2e::RunResult run = e2e::RunWithFaultPlan(c.plan);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 1u);
        const e2e::InstallState after = e2e::InstallState::Now();
        const std::string log = testsupport::ReadFileBytes(logPath);
        EXPECT_TRUE(std::regex_search(log, std::regex(c.logged))) << log;
        EXPECT_TRUE(std::regex_search(log, std::regex("result: failure: links or registrations were left\r\n"))) << log;
        EXPECT_FALSE(after.v2Folder);
        EXPECT_TRUE(after.entry) << after;
        EXPECT_EQ(after.v2Entry, c.left != Left::kClientEntry) << after;
        if (c.left == Left::kOlderEntry || c.left == Left::kClientEntry) {
            EXPECT_FALSE(after.baseFolder || after.desktopLink || after.menuLink || after.scheme) << after;
            continue;
        }
        EXPECT_EQ(after.desktopLink, c.left == Left::kLink) << after;
        EXPECT_EQ(after.scheme, c.left == Left::kScheme) << after;
        EXPECT_TRUE(testsupport::PathExists(BaseFolder() + "\\uninstall.exe"));
        if (c.left == Left::kLink) {
            ASSERT_TRUE(SetFileAttributesA(e2e::DesktopLink().c_str(), FILE_ATTRIBUTE_NORMAL));
        }
        EXPECT_EQ(e2e::RunTheEntryCommand("QuietUninstallString"), 0u);
        EXPECT_EQ(e2e::InstallState::Now(), e2e::InstallState::All(false));
    }
    testsupport::RemoveIfPresent(logPath);
}

}  // namespace

namespace {

// Windows 7 has no full directory listing classes (FileFullDirectoryInfo and its restart form,
// from Windows 8 on) and refuses them with ERROR_INVALID_PARAMETER, as the fault build does
// here: the removal lists with the class Windows 7 has. Refusing that one too, or the class
// that tells a folder from a link, stops the removal before anything goes.
TEST(Uninstall, ASystemWithoutTheNewerInformationClassesStillRemovesEverything) {
    if (testsupport::EmulatedBench()) GTEST_SKIP() << e2e::kFaultPlanRowSkipped;
    struct Case {
        const char* plan;
        bool removed;
    };
    for (const Case& c : {Case{"refuse-class-from:14", true}, Case{"refuse-class-from:10", false},
                          Case{"refuse-class-from:9", false}}) {
        SCOPED_TRACE(c.plan);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        const e2e::RunResult run = e2e::RunWithFaultPlan(c.plan);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 1u);
        EXPECT_EQ(e2e::InstallState::Now(), e2e::InstallState::All(!c.removed));
    }
}

}  // namespace
