// The first run: "-copy" copies the installed uninstaller into the temp folder and starts the
// copy there without waiting for it.

#include <gtest/gtest.h>

#include "e2esupport.h"

namespace {

using e2e::BaseFolder;

// Points TMP (read first by GetTempPathA) at another folder for the owner's lifetime; child
// processes inherit it.
class TempOverride {
public:
    explicit TempOverride(const std::string& folder) {
        char old[MAX_PATH] = {};
        m_had = GetEnvironmentVariableA("TMP", old, MAX_PATH) != 0;
        m_old = old;
        if (!folder.empty()) SetEnvironmentVariableA("TMP", folder.c_str());
    }
    ~TempOverride() { SetEnvironmentVariableA("TMP", m_had ? m_old.c_str() : nullptr); }

private:
    bool m_had;
    std::string m_old;
};

std::wstring WithoutTrailingBackslash(std::wstring path) {
    if (!path.empty() && path.back() == L'\\') path.pop_back();
    return path;
}

// The installed "uninstall.exe" is the stand-in client here: the started copy then stays
// up to be examined, and its bytes differ from those of the running uninstaller.
TEST(FirstRun, CopiesTheInstalledUninstallerIntoTempAndStartsItThereWithoutArguments) {
    e2e::Install install;
    const std::string standIn = testsupport::ReadFileBytes(testsupport::TestProgramPath("VantorelClient.exe"));
    ASSERT_NO_FATAL_FAILURE(e2e::WriteFile(BaseFolder() + "\\uninstall.exe", standIn));
    const std::string elsewhere = testsupport::NewScratchFolder("elsewhere");
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall.exe", elsewhere + "\\uninstall.exe"));
    const std::string workingFolder = testsupport::NewScratchFolder("working");
    const std::string blankTemp = testsupport::NewScratchFolder("temp with blanks");

    for (const std::string& tempOverride : {std::string(), blankTemp}) {
        SCOPED_TRACE("TMP override: " + tempOverride);
        const TempOverride temp(tempOverride);
        const std::string tempFolder = e2e::TempFolder();
        ASSERT_EQ(tempFolder.back(), '\\');
        // A stale copy from an earlier uninstall, a program that ends at once if started.
        ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("console_exit.exe", e2e::TempCopyPath()));

        const e2e::RunResult run = e2e::Run(elsewhere + "\\uninstall.exe", "-copy", workingFolder);
        ASSERT_TRUE(run.ended) << "the first run waits for its copy";
        EXPECT_EQ(run.exitCode, 1u);

        EXPECT_EQ(testsupport::ReadFileBytes(e2e::TempCopyPath()), standIn);
        const uint32_t copyId = e2e::FindProcess(e2e::kCopyImageName);
        ASSERT_NE(copyId, 0u) << "no copy was started";
        std::wstring commandLine;
        std::wstring currentFolder;
        ASSERT_TRUE(e2e::ReadProcessStartText(copyId, commandLine, currentFolder));
        // The program path alone, with the temp folder's own backslash doubled by the
        // separator in front of the file name; quoted when it holds blanks.
        std::wstring target = e2e::Wide(tempFolder + "\\tav_cli_uninstall.exe");
        if (target.find(L' ') != std::wstring::npos) target = L"\"" + target + L"\"";
        EXPECT_EQ(commandLine, target);
        EXPECT_EQ(CompareStringOrdinal(WithoutTrailingBackslash(currentFolder).c_str(), -1,
                                       WithoutTrailingBackslash(e2e::Wide(tempFolder)).c_str(), -1,
                                       TRUE),
                  CSTR_EQUAL)
            << "working folder of the copy";
        e2e::EndUninstallProcesses();
        testsupport::RemoveIfPresent(e2e::TempCopyPath());
    }
    testsupport::RemoveIfPresent(blankTemp);
    testsupport::RemoveIfPresent(elsewhere);
    testsupport::RemoveIfPresent(workingFolder);
}

// Without the installed uninstall.exe nothing is copied and nothing started, whether the
// operation runs in this process or in a copy of the uninstaller placed elsewhere.
TEST(FirstRun, WithoutTheInstalledUninstallerCopiesAndStartsNothing) {
    e2e::Install install;
    const std::string elsewhere = testsupport::NewScratchFolder("elsewhere");
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall.exe", elsewhere + "\\uninstall.exe"));
    // A stale copy that would stay up if it were started.
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("VantorelClient.exe", e2e::TempCopyPath()));
    const std::string stale = testsupport::ReadFileBytes(e2e::TempCopyPath());

    for (const bool baseFolderExists : {false, true}) {
        SCOPED_TRACE(baseFolderExists ? "empty base folder" : "no base folder");
        if (baseFolderExists) {
            ASSERT_TRUE(testsupport::MakeFolders(BaseFolder()));
        }

        TestInstaller installer;
        EXPECT_EQ(installer.CopyUninstallerAndExecute(), kInstallerFailure);
        EXPECT_EQ(installer.ErrorString(), "Could not copy uninstaller");
        EXPECT_EQ(e2e::FindProcess(e2e::kCopyImageName), 0u);

        const e2e::RunResult run = e2e::Run(elsewhere + "\\uninstall.exe", "-copy", elsewhere);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 1u);
        EXPECT_EQ(e2e::FindProcess(e2e::kCopyImageName), 0u);
        EXPECT_EQ(testsupport::ReadFileBytes(e2e::TempCopyPath()), stale);
        EXPECT_FALSE(testsupport::PathExists(BaseFolder() + "\\uninstall.exe"));
    }
    e2e::EndUninstallProcesses();
    testsupport::RemoveIfPresent(e2e::TempCopyPath());
    testsupport::RemoveIfPresent(elsewhere);
}

}  // namespace
