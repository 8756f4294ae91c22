// A file of the client with more than one name, as an updater leaves it when it hard-links
// unchanged files between the install folders: the uninstall removes every name inside the
// install folders, and a name outside keeps the file, its bytes and its read-only attribute.

#include <gtest/gtest.h>

#include "e2esupport.h"

namespace {

using e2e::BaseFolder;
using e2e::InstallState;
using e2e::V2Folder;

constexpr DWORD kUninstallTimeoutMs = 30000;

std::string OutsideFolder() { return e2e::LocalAppData() + "\\vantorel-outside-names"; }

// Gives existing the further name link; the link's folder is made first.
void AddName(const std::string& existing, const std::string& link) {
    ASSERT_TRUE(testsupport::MakeFolders(link.substr(0, link.find_last_of('\\')))) << link;
    ASSERT_TRUE(CreateHardLinkA(link.c_str(), existing.c_str(), nullptr))
        << link << " -> " << existing << " (error " << GetLastError() << ")";
}

DWORD Attributes(const std::string& path) { return GetFileAttributesA(path.c_str()); }

// Every name inside the install folders goes, wherever the file's first name is met: in the
// other folder, in the same folder, or outside both (that name, its bytes and its read-only
// attribute stay). The waiting caller hears 0 and nothing of the client is left.
TEST(TwoNames, EveryNameInsideTheInstallFoldersGoesAndANameOutsideKeepsTheFile) {
    struct Case {
        const char* what;
        bool outside;   // the file's first name is outside the install folders
        bool readOnly;  // the file is read-only
        std::vector<std::string> names;  // the names inside, the first the file's own unless outside
    };
    const Case cases[] = {
        {"linked between the two folders", false, false,
         {BaseFolder() + "\\data\\shared.dll", V2Folder() + "\\shared.dll"}},
        {"linked within the base folder", false, false,
         {BaseFolder() + "\\renderer.dll", BaseFolder() + "\\data\\cache\\renderer.dll"}},
        {"read-only, linked between the two folders", false, true,
         {V2Folder() + "\\logs\\frozen.log", BaseFolder() + "\\data\\frozen.log", BaseFolder() + "\\frozen.log"}},
        {"read-only, also named outside", true, true,
         {BaseFolder() + "\\data\\outside.dat", V2Folder() + "\\outside.dat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        testsupport::RemoveIfPresent(OutsideFolder());
        const std::string first = c.outside ? OutsideFolder() + "\\kept.dat" : c.names.front();
        ASSERT_NO_FATAL_FAILURE(e2e::WriteFile(first, "one file, several names"));
        for (const std::string& name : c.names) {
            if (name == first) continue;
            ASSERT_NO_FATAL_FAILURE(AddName(first, name));
        }
        if (c.readOnly) {
            ASSERT_TRUE(SetFileAttributesA(first.c_str(), FILE_ATTRIBUTE_READONLY));
        }
        testsupport::RemoveIfPresent(e2e::OutcomeLogPath());

        const e2e::RunResult run =
            e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder(), kUninstallTimeoutMs);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 0u) << testsupport::ReadFileBytes(e2e::OutcomeLogPath());
        EXPECT_EQ(InstallState::Now(), InstallState::All(false));
        if (c.outside) {
            EXPECT_EQ(testsupport::ReadFileBytes(first), "one file, several names");
            EXPECT_NE(Attributes(first), INVALID_FILE_ATTRIBUTES);
            EXPECT_TRUE(Attributes(first) & FILE_ATTRIBUTE_READONLY) << "the name outside lost its read-only attribute";
            SetFileAttributesA(first.c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        testsupport::RemoveIfPresent(OutsideFolder());
    }
}

// The installed uninstaller itself with a second name in the older folder (an updater links it
// between the folders): the entry's commands remove every name. The quiet command's caller runs
// from that very file, whose names cannot be deleted while it runs: the older folder keeps its
// name to the end with the base folder's, and both go before the caller hears 0.
TEST(TwoNames, TheUninstallerWithASecondNameInTheOlderFolderIsUninstalled) {
    for (const char* command : {"QuietUninstallString", "UninstallString"}) {
        SCOPED_TRACE(command);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        ASSERT_NO_FATAL_FAILURE(AddName(BaseFolder() + "\\uninstall.exe", V2Folder() + "\\uninstall.exe"));
        testsupport::RemoveIfPresent(e2e::OutcomeLogPath());
        DWORD firstRun = 0;
        const DWORD exitCode = e2e::RunTheEntryCommand(command, kUninstallTimeoutMs, &firstRun);
        const std::string log = testsupport::ReadFileBytes(e2e::OutcomeLogPath());
        if (std::string(command) == "QuietUninstallString") {
            EXPECT_EQ(exitCode, 0u) << log;
            EXPECT_EQ(InstallState::Now(), InstallState::All(false)) << log;
            EXPECT_NE(log.find("VantorelClient_V2: emptied but for uninstall.exe (other names of the uninstaller"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("uninstaller's other name " + V2Folder() + "\\uninstall.exe: moved to "), std::string::npos)
                << log;
        } else {
            EXPECT_EQ(exitCode, 1u);
            std::string seen;
            EXPECT_TRUE(e2e::WaitForCopiedRun(firstRun, kUninstallTimeoutMs, seen)) << seen;
            EXPECT_EQ(InstallState::Now(), InstallState::All(false)) << seen;
        }
        EXPECT_FALSE(testsupport::PathExists(e2e::RootFolder()));
    }
}

// The install with the fault build as its uninstaller and a second name of it in the older
// folder (an updater's hard link), no run-once command and no outcome log.
void LayOutTheFaultBuildWithASecondName(e2e::Install& install) {
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall_faults.exe", BaseFolder() + "\\uninstall.exe"));
    ASSERT_NO_FATAL_FAILURE(AddName(BaseFolder() + "\\uninstall.exe", V2Folder() + "\\uninstall.exe"));
    e2e::DeleteRunOnceCommand();
    testsupport::RemoveIfPresent(e2e::OutcomeLogPath());
}

// Runs the quiet command under the fault plan and waits for the end of the copies it started;
// the outcome log in log.
void RunTheQuietCommandUnder(const std::string& plan, e2e::RunResult& run, std::string& log) {
    SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", plan.c_str());
    run = e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder(), kUninstallTimeoutMs);
    SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", nullptr);
    ASSERT_TRUE(run.ended);
    ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 30000));
    log = testsupport::ReadFileBytes(e2e::OutcomeLogPath());
}

// The uninstaller's second name in the older folder that cannot be moved out of it after the
// entries went (the move refused by injection, as another program holding the name refuses it):
// nothing is written back, the caller hears 0, and the copy deletes that name and the older folder
// once the caller has ended, so that nothing is left for the run-once command.
TEST(TwoNames, TheUninstallersOtherNameThatCannotMoveGoesOnceTheCallerHasEndedWithNothingWrittenBack) {
    if (testsupport::EmulatedBench()) GTEST_SKIP() << e2e::kFaultPlanRowSkipped;
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(LayOutTheFaultBuildWithASecondName(install));
    // The first move is the uninstaller's out of the base folder; every later one, its other name's.
    e2e::RunResult run;
    std::string log;
    ASSERT_NO_FATAL_FAILURE(RunTheQuietCommandUnder("copy:fail:NtSetInformationFile#2..=5", run, log));
    EXPECT_EQ(run.exitCode, 0u) << log;
    EXPECT_NE(log.find("uninstaller's other name " + V2Folder() + "\\uninstall.exe: stays until the waiting caller "
                       "has ended"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("written again"), std::string::npos) << log;
    EXPECT_NE(log.find("deleted once the waiting caller had ended"), std::string::npos) << log;
    EXPECT_EQ(InstallState::Now(), InstallState::All(false)) << log;
    EXPECT_FALSE(testsupport::PathExists(e2e::RootFolder())) << log;
    EXPECT_TRUE(e2e::RunOnceCommand().empty()) << "the run-once command outlives what it was for\n" << log;
    EXPECT_TRUE(e2e::CleanupFolders().empty()) << log;
}

// The base folder's uninstaller moved away by another program while the removal runs (after the
// take, before the finish), its second name still in the older folder: that name, the older
// folder and everything else go, and only then does the caller hear 0. The move is made by
// injection just before the URI scheme's removal, the last step before the finish.
TEST(TwoNames, TheUninstallersOtherNameGoesWhereItsBaseNameWasMovedAwayDuringTheRun) {
    if (testsupport::EmulatedBench()) GTEST_SKIP() << e2e::kFaultPlanRowSkipped;
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(LayOutTheFaultBuildWithASecondName(install));
    const std::string movedAway = e2e::TempFolder() + "vantorel-moved-away-uninstall.exe";
    testsupport::RemoveIfPresent(movedAway);
    const std::string plan = "copy:move-at:RegDeleteTreeW#1:" + BaseFolder() + "\\uninstall.exe>" + movedAway;
    e2e::RunResult run;
    std::string log;
    ASSERT_NO_FATAL_FAILURE(RunTheQuietCommandUnder(plan, run, log));
    ASSERT_TRUE(testsupport::PathExists(movedAway)) << "the uninstaller was not moved away\n" << log;
    EXPECT_EQ(run.exitCode, 0u) << log;
    EXPECT_EQ(InstallState::Now(), InstallState::All(false)) << log;
    EXPECT_FALSE(testsupport::PathExists(V2Folder() + "\\uninstall.exe")) << log;
    EXPECT_FALSE(testsupport::PathExists(e2e::RootFolder())) << log;
    EXPECT_TRUE(e2e::RunOnceCommand().empty()) << log;
    EXPECT_TRUE(e2e::CleanupFolders().empty()) << log;
    testsupport::RemoveIfPresent(movedAway);
}

}  // namespace
