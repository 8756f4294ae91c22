// An install folder moved to another place with a link left in its place, as users and
// disk-space tools do: the uninstall removes what the link leads to as the install folder and
// then the link; a link that leads anywhere but to the client's install folder fails the run
// before anything is removed.

#include <gtest/gtest.h>

#include <regex>

#include "e2esupport.h"

namespace {

using e2e::BaseFolder;
using e2e::InstallState;
using e2e::V2Folder;

constexpr char kFixtures[] = "C:\\vantorel-e2e-links";
constexpr DWORD kUninstallTimeoutMs = 30000;

// The linked install folders are removed where they lead, and the links with them: the waiting
// caller hears 0 only once nothing of the client is left there.
TEST(MovedFolder, AnInstallFolderMovedElsewhereIsRemovedWhereItLeadsAndTheLinkWithIt) {
    ASSERT_TRUE(testsupport::PathExists(std::string(kFixtures) + "\\moved-disk"))
        << "no link fixtures: run this program through ctest (tests/e2e/run-with-link-fixtures.sh)";
    struct Case {
        const char* what;
        const char* appData;
        const char* target;
    };
    for (const Case& c : {Case{"the base folder", "moved-base-appdata", "moved-disk\\base\\VantorelClient"},
                          Case{"the older folder", "moved-v2-appdata", "moved-disk\\v2\\VantorelClient_V2"}}) {
        SCOPED_TRACE(c.what);
        const std::string target = std::string(kFixtures) + "\\" + c.target;
        const testsupport::ShellFolderOverride appData("Local AppData", std::string(kFixtures) + "\\" + c.appData);
        ASSERT_TRUE(appData.Set());
        e2e::Install install;
        // Made again where an earlier clean-up went through the link.
        ASSERT_TRUE(testsupport::MakeFolders(target));
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        ASSERT_TRUE(testsupport::PathExists(target + "\\old.dat") || testsupport::PathExists(target + "\\uninstall.exe"))
            << "the install was not laid out through the link";
        testsupport::RemoveIfPresent(e2e::OutcomeLogPath());

        const e2e::RunResult run =
            e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder(), kUninstallTimeoutMs);
        ASSERT_TRUE(run.ended);
        const std::string log = testsupport::ReadFileBytes(e2e::OutcomeLogPath());
        EXPECT_EQ(run.exitCode, 0u) << log;
        EXPECT_FALSE(testsupport::PathExists(target)) << "the client's files stay where the link led";
        EXPECT_EQ(InstallState::Now(), InstallState::All(false)) << log;
        EXPECT_NE(log.find("a link to \\\\?\\" + target + ": removed there, then the link"), std::string::npos) << log;
    }
}

// A base folder whose link leads to a folder that is not the client's install (another name,
// no uninstaller of the entry's): 1603 before anything is removed, the link and what it leads
// to as they were, the entries there to run again; the log names the link and its target.
TEST(MovedFolder, ALinkToAnythingElseFailsTheRunBeforeAnythingIsRemoved) {
    const std::string elsewhere = std::string(kFixtures) + "\\moved-disk\\elsewhere";
    ASSERT_TRUE(testsupport::PathExists(std::string(kFixtures) + "\\moved-elsewhere-appdata"))
        << "no link fixtures: run this program through ctest (tests/e2e/run-with-link-fixtures.sh)";
    const testsupport::ShellFolderOverride appData("Local AppData", std::string(kFixtures) + "\\moved-elsewhere-appdata");
    ASSERT_TRUE(appData.Set());
    e2e::Install install;
    // Made again where an earlier clean-up went through the link.
    ASSERT_TRUE(testsupport::MakeFolders(elsewhere));
    ASSERT_TRUE(testsupport::WriteFileBytes(elsewhere + "\\keep.txt", "not the client"));
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    const std::map<std::string, std::string> before = e2e::SnapshotTree(elsewhere);
    testsupport::RemoveIfPresent(e2e::OutcomeLogPath());

    const e2e::RunResult run =
        e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder(), kUninstallTimeoutMs);
    ASSERT_TRUE(run.ended);
    const std::string log = testsupport::ReadFileBytes(e2e::OutcomeLogPath());
    EXPECT_EQ(run.exitCode, 1603u) << log;
    EXPECT_TRUE(e2e::SnapshotTree(elsewhere) == before) << "what the link leads to changed";
    EXPECT_EQ(InstallState::Now(), InstallState::All(true));
    EXPECT_NE(log.find("install folder " + BaseFolder() + ": failed, a link to \\\\?\\" + elsewhere +
                       ", not a folder named VantorelClient, nothing removed"),
              std::string::npos)
        << log;
}

// Once the uninstaller has left the base folder and the entries have gone, a link in the base
// folder's place that cannot be removed (another program holds it open: its delete is refused by
// injection, Wine's links being Unix links) writes nothing back: the caller gets 0, the link is
// tried again once the caller has ended and then left to the run-once command, which removes it
// at the next logon.
TEST(MovedFolder, ALinkThatCannotGoAfterTheUninstallerLeftIsLeftToTheEndAndNothingIsWrittenBack) {
    if (testsupport::EmulatedBench()) GTEST_SKIP() << e2e::kFaultPlanRowSkipped;
    const std::string target = std::string(kFixtures) + "\\moved-disk\\held\\VantorelClient";
    ASSERT_TRUE(testsupport::PathExists(std::string(kFixtures) + "\\moved-held-appdata"))
        << "no link fixtures: run this program through ctest (tests/e2e/run-with-link-fixtures.sh)";
    const testsupport::ShellFolderOverride appData("Local AppData", std::string(kFixtures) + "\\moved-held-appdata");
    ASSERT_TRUE(appData.Set());
    e2e::Install install;
    ASSERT_TRUE(testsupport::MakeFolders(target));
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall_faults.exe", BaseFolder() + "\\uninstall.exe"));
    e2e::DeleteRunOnceCommand();
    testsupport::RemoveIfPresent(e2e::OutcomeLogPath());

    // The opens of the link's own path: two looks at it, then the delete's.
    SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", "copy:fail:CreateFileW~moved-held-appdata\\Tavrene\\VantorelClient$#3..");
    const e2e::RunResult run =
        e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder(), kUninstallTimeoutMs);
    SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", nullptr);
    ASSERT_TRUE(run.ended);
    ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 30000));
    const std::string log = testsupport::ReadFileBytes(e2e::OutcomeLogPath());
    EXPECT_EQ(run.exitCode, 0u) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("removal\\[\\d+\\] link [^\\r]*\\\\VantorelClient: failed, [^\\r]*\\r\\n")))
        << log;
    EXPECT_EQ(log.find("written again"), std::string::npos) << log;
    EXPECT_FALSE(testsupport::PathExists(target)) << "the client's files stay where the link led";
    InstallState state = InstallState::Now();
    state.baseFolder = false;  // the link, left to the end
    EXPECT_EQ(state, InstallState::All(false)) << log;
    ASSERT_FALSE(e2e::RunOnceCommand().empty()) << "the link stays with no run-once command\n" << log;

    EXPECT_EQ(e2e::RunTheRunOnceCommandAsALogonDoes(), 0u);
    EXPECT_EQ(InstallState::Now(), InstallState::All(false)) << testsupport::ReadFileBytes(e2e::OutcomeLogPath());
    EXPECT_TRUE(e2e::RunOnceCommand().empty());
    EXPECT_TRUE(e2e::CleanupFolders().empty());
}

}  // namespace
