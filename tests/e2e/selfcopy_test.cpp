// The first run: "-copy" copies the installed uninstaller into a new private folder under the
// temp folder and starts the copy there without waiting for it.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// The trustees of a file or folder's access list and whether it is protected from inheritance;
// false when it cannot be read.
bool ReadAccessList(const std::string& path, std::vector<std::string>& trustees, bool& isProtected) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const tavrene::UniqueLocal<void> owned(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor, &control, &revision) || acl == nullptr) return false;
    isProtected = (control & SE_DACL_PROTECTED) != 0;
    trustees.clear();
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(acl, i, reinterpret_cast<void**>(&ace))) return false;
        char* sid = nullptr;
        if (!ConvertSidToStringSidA(&ace->SidStart, &sid)) return false;
        trustees.push_back(std::to_string(ace->Header.AceType) + ":" + sid);
        LocalFree(sid);
    }
    std::sort(trustees.begin(), trustees.end());
    return true;
}

// The copy's folder: protected from what the temp folder passes on, open to the current user,
// SYSTEM and the administrators only.
void ExpectPrivateFolder(const std::string& folder) {
    std::vector<std::string> trustees;
    bool isProtected = false;
    ASSERT_TRUE(ReadAccessList(folder, trustees, isProtected)) << folder;
    const std::string plain = testsupport::NewScratchFolder("plain");
    std::vector<std::string> plainTrustees;
    bool plainProtected = false;
    ASSERT_TRUE(ReadAccessList(plain, plainTrustees, plainProtected));
    testsupport::RemoveIfPresent(plain);
    std::vector<std::string> allowed = {"0:S-1-5-18", "0:S-1-5-32-544", "0:" + testsupport::CurrentUserSid()};
    std::sort(allowed.begin(), allowed.end());
    for (const std::string& trustee : trustees) {
        EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), trustee)) << trustee;
    }
    EXPECT_TRUE(std::binary_search(trustees.begin(), trustees.end(), "0:" + testsupport::CurrentUserSid()))
        << "the user who runs the uninstall";
    // A folder made without a list of its own gets what the temp folder passes on: more.
    EXPECT_NE(trustees, plainTrustees) << "the copy's folder is as open as any other";
    // Wine keeps no access list of a file's own: it derives one from the Unix mode that the
    // list asked for, which has neither the administrators nor the protection.
    if (testsupport::BenchWine() == 0) {
        EXPECT_TRUE(isProtected);
        EXPECT_EQ(trustees, allowed);
    }
}

// The installed "uninstall.exe" is the stand-in client here: the started copy then stays
// up to be examined, and its bytes differ from those of the running uninstaller. It is
// read-only, as an updater may leave it; a file at the name earlier versions used, which any
// account could have prepared, is neither overwritten nor started.
TEST(FirstRun, CopiesTheInstalledUninstallerIntoANewPrivateFolderAndStartsItThere) {
    e2e::Install install;
    const std::string standIn = testsupport::ReadFileBytes(testsupport::TestProgramPath("VantorelClient.exe"));
    ASSERT_NO_FATAL_FAILURE(e2e::WriteFile(BaseFolder() + "\\uninstall.exe", standIn));
    ASSERT_TRUE(SetFileAttributesA((BaseFolder() + "\\uninstall.exe").c_str(), FILE_ATTRIBUTE_READONLY));
    const std::string elsewhere = testsupport::NewScratchFolder("elsewhere");
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall.exe", elsewhere + "\\uninstall.exe"));
    const std::string workingFolder = testsupport::NewScratchFolder("working");
    const std::string blankTemp = testsupport::NewScratchFolder("temp with blanks");

    for (const std::string& tempOverride : {std::string(), blankTemp}) {
        SCOPED_TRACE("TMP override: " + tempOverride);
        const TempOverride temp(tempOverride);
        const std::string tempFolder = e2e::TempFolder();
        ASSERT_EQ(tempFolder.back(), '\\');
        // A program at the old copy's name that ends at once if started.
        ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("console_exit.exe", e2e::TempCopyPath()));
        const std::string prepared = testsupport::ReadFileBytes(e2e::TempCopyPath());

        const e2e::RunResult run = e2e::Run(elsewhere + "\\uninstall.exe", "-copy", workingFolder);
        ASSERT_TRUE(run.ended) << "the first run waits for its copy";
        EXPECT_EQ(run.exitCode, 1u);

        const std::string copy = e2e::MadeCopyPath();
        ASSERT_FALSE(copy.empty()) << "one new folder for the copy";
        EXPECT_EQ(copy.compare(0, tempFolder.size(), tempFolder), 0) << copy;
        EXPECT_EQ(testsupport::ReadFileBytes(copy), standIn);
        EXPECT_EQ(GetFileAttributesA(copy.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
        ExpectPrivateFolder(copy.substr(0, copy.find_last_of('\\')));
        EXPECT_EQ(testsupport::ReadFileBytes(e2e::TempCopyPath()), prepared);
        const uint32_t copyId = e2e::FindProcess(e2e::kCopyImageName);
        ASSERT_NE(copyId, 0u) << "no copy was started";
        std::wstring commandLine;
        std::wstring currentFolder;
        ASSERT_TRUE(e2e::ReadProcessStartText(copyId, commandLine, currentFolder));
        // The program path alone, quoted when it holds blanks.
        std::wstring target = e2e::Wide(copy);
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
    SetFileAttributesA((BaseFolder() + "\\uninstall.exe").c_str(), FILE_ATTRIBUTE_NORMAL);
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
        EXPECT_EQ(e2e::CopyFolders(), std::vector<std::string>{}) << "no folder left for a copy";
        EXPECT_FALSE(testsupport::PathExists(BaseFolder() + "\\uninstall.exe"));
    }
    e2e::EndUninstallProcesses();
    testsupport::RemoveIfPresent(e2e::TempCopyPath());
    testsupport::RemoveIfPresent(elsewhere);
}

}  // namespace
