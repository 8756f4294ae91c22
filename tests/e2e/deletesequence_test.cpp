// The removal run (OSDeletePrevInstall) in this process against real client processes,
// folders, links and registry keys.

#include <gtest/gtest.h>

#include "e2esupport.h"

namespace {

using e2e::BaseFolder;
using e2e::InstallState;
using e2e::V2Folder;

ULONGLONG FileTimeMs(const FILETIME& time) {
    return ((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000;
}

ULONGLONG NowMs() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return FileTimeMs(now);
}

struct ClientCase {
    const char* what;
    const char* options;
    DWORD callAfterIdleMs;  // how long after the client is ready the removal starts
    DWORD exitCode;
    const char* record;
    // When the client ended, counted from the start of the removal.
    ULONGLONG endedAfterAtLeastMs;
    ULONGLONG endedAfterAtMostMs;
};

TEST(DeleteSequence, WaitsForTheClientAndTerminatesItOnlyWhenItStaysAboutASecond) {
    const ClientCase cases[] = {
        {"ignores the quit request", "--ignore-quit", 0, 1, "started\nWM_QUIT\n", 1000, 2000},
        {"quits on the request", "", 0, 7, "started\nWM_QUIT\nexit quit\n", 0, 500},
        {"ends on its own about 250 ms later", "--ignore-quit --exit-after 1000", 750, 7,
         "started\nWM_QUIT\nexit timeout\n", 150, 900},
    };
    const std::string scratch = testsupport::NewScratchFolder("clients");
    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        const std::string record = scratch + "\\" + std::to_string(&c - cases) + ".txt";
        testsupport::StartedProcess client = testsupport::StartStandInClient(
            testsupport::TestProgramPath("VantorelClient.exe"),
            std::string(c.options) + " --exit-code 7 --record \"" + record + "\"");
        ASSERT_TRUE(client.ok());
        Sleep(c.callAfterIdleMs);
        ASSERT_FALSE(client.WaitForExit(0)) << "the client ended before the removal";

        TestInstaller installer;
        const ULONGLONG start = NowMs();
        EXPECT_EQ(installer.OSDeletePrevInstall(), kInstallerSuccess);
        const ULONGLONG elapsed = NowMs() - start;

        ASSERT_TRUE(client.WaitForExit(0)) << "the client is still running";
        EXPECT_EQ(client.ExitCode(), c.exitCode);
        EXPECT_EQ(e2e::ReadRecord(record), c.record);
        FILETIME created, exited, kernel, user;
        ASSERT_TRUE(GetProcessTimes(client.Handle(), &created, &exited, &kernel, &user));
        const ULONGLONG endedAfter = FileTimeMs(exited) - start;
        EXPECT_GE(endedAfter, c.endedAfterAtLeastMs);
        EXPECT_LE(endedAfter, testsupport::ScaledMs(c.endedAfterAtMostMs));
        EXPECT_GE(elapsed, endedAfter);
        EXPECT_LT(elapsed, endedAfter + testsupport::ScaledMs(1200))
            << "looked up at most ten times after the end";
    }
    testsupport::RemoveIfPresent(scratch);
}

// With no client there is no pause; a process of another name with a client-like window
// is neither asked to quit nor terminated.
TEST(DeleteSequence, WithoutAClientTakesNoPauseAndTerminatesNothing) {
    e2e::Install install;
    const std::string scratch = testsupport::NewScratchFolder("bystander");
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("VantorelClient.exe", scratch + "\\OtherApp.exe"));
    const std::string record = scratch + "\\record.txt";
    testsupport::StartedProcess bystander = testsupport::StartStandInClient(
        scratch + "\\OtherApp.exe", "--title \"Vantorel Client\" --record \"" + record + "\"");
    ASSERT_TRUE(bystander.ok()) << "start error " << bystander.StartError();

    TestInstaller installer;
    const ULONGLONG start = NowMs();
    EXPECT_EQ(installer.OSDeletePrevInstall(), kInstallerSuccess);
    EXPECT_LT(NowMs() - start, testsupport::ScaledMs(500));

    Sleep(200);
    EXPECT_FALSE(bystander.WaitForExit(0));
    EXPECT_EQ(e2e::ReadRecord(record), "started\n");
    TerminateProcess(bystander.Handle(), 0);
    bystander.WaitForExit(5000);
    testsupport::RemoveIfPresent(scratch);
}

struct FolderCase {
    const char* what;
    bool baseFolder;
    bool desktopLink;
    bool lockBaseFile;  // a base folder file held open without delete sharing
    int32_t result;
    const char* message;
    InstallState after;
};

TEST(DeleteSequence, RemovesEveryExistingFolderThenLinksAndRegistrationsOrStopsAtAFolder) {
    const FolderCase cases[] = {
        {"everything installed", true, true, false, kInstallerSuccess, "", InstallState::All(false)},
        {"first folder missing", false, true, false, kInstallerSuccess, "", InstallState::All(false)},
        {"desktop link missing", true, false, false, kInstallerSuccess,
         "Could not delete previous desktop client link", InstallState::All(false)},
        {"first folder cannot be removed", true, true, true, kInstallerFailure,
         "Could not remove previous install directory", InstallState::All(true)},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        if (!c.baseFolder) testsupport::RemoveIfPresent(BaseFolder());
        if (!c.desktopLink) testsupport::RemoveIfPresent(e2e::DesktopLink());
        tavrene::UniqueHandle lock;
        if (c.lockBaseFile) {
            const HANDLE file = CreateFileA((BaseFolder() + "\\data\\settings.ini").c_str(),
                                            GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            lock.reset(file);
        }

        TestInstaller installer;
        EXPECT_EQ(installer.OSDeletePrevInstall(), c.result);
        EXPECT_EQ(installer.ErrorString(), c.message);
        EXPECT_EQ(InstallState::Now(), c.after);
        if (c.lockBaseFile) {
            EXPECT_TRUE(testsupport::PathExists(BaseFolder() + "\\data\\settings.ini"));
            EXPECT_TRUE(testsupport::PathExists(V2Folder() + "\\old.dat")) << "second folder tried";
        }
    }
}

// An installer whose folder list a test chooses.
class FolderListInstaller : public TestInstaller {
public:
    explicit FolderListInstaller(std::vector<std::string> folders) : m_folders(std::move(folders)) {}
    int32_t OSGetPreviousInstallDirs(std::vector<std::string>& dirs) override {
        dirs = m_folders;
        return kInstallerSuccess;
    }

private:
    std::vector<std::string> m_folders;
};

// A folder that cannot be named (the list holds one empty entry when the application-data
// folder is unavailable, and no second entry when only the second look-up of it failed) or
// whose existence cannot be tested may still hold the client's files:
// the removal fails there, as for a folder that cannot be removed, and keeps the entry that
// lets the user try again.
TEST(DeleteSequence, AFolderThatCannotBeNamedOrTestedStopsTheRemoval) {
    struct Case {
        const char* what;
        std::vector<std::string> list;
    };
    const Case cases[] = {
        {"no application-data folder", {""}},
        {"the older folder cannot be named (the second look-up failed)", {BaseFolder()}},
        {"existence cannot be tested", {"C:\\invalid<name", V2Folder()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string>& list = c.list;
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        FolderListInstaller installer(list);
        EXPECT_EQ(installer.OSDeletePrevInstall(), kInstallerFailure);
        EXPECT_EQ(installer.ErrorString(), "Could not remove previous install directory");
        EXPECT_EQ(InstallState::Now(), InstallState::All(true));
    }
}

// ---- Links inside an install folder ------------------------------------------------------
// The ctest command (run-with-link-fixtures.sh) lays out, under C:\vantorel-e2e-links, install
// folders that hold Unix symbolic links to targets in "outside". Wine follows such a link in
// every Win32 call (deleting it deletes its target), so the removal has to refuse it.

const char kFixtures[] = "C:\\vantorel-e2e-links";

std::string FinalPath(const std::string& path) {
    const HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    const tavrene::UniqueHandle owner(file);
    char buffer[MAX_PATH * 2] = {};
    const DWORD length = GetFinalPathNameByHandleA(file, buffer, sizeof(buffer), FILE_NAME_NORMALIZED);
    return std::string(buffer, length < sizeof(buffer) ? length : 0);
}

// Moves a fixture install folder into the base folder's place and back again at the end.
class MovedFixture {
public:
    explicit MovedFixture(const std::string& fixture) : m_fixture(fixture) {
        testsupport::MakeFolders(e2e::RootFolder());
        m_moved = MoveFileA(m_fixture.c_str(), BaseFolder().c_str()) != 0;
    }
    ~MovedFixture() {
        if (m_moved) MoveFileA(BaseFolder().c_str(), m_fixture.c_str());
    }
    bool Moved() const { return m_moved; }

private:
    std::string m_fixture;
    bool m_moved;
};

// Five folders of 60 letters: the link's path is longer than Windows' plain paths.
const char kDeepLink[] =
    "level00000000000000000000000000000000000000000000000000000001\\"
    "level00000000000000000000000000000000000000000000000000000002\\"
    "level00000000000000000000000000000000000000000000000000000003\\"
    "level00000000000000000000000000000000000000000000000000000004\\"
    "level00000000000000000000000000000000000000000000000000000005\\file-link.txt";

struct LinkCase {
    const char* fixture;  // install folder under the fixture root
    const char* link;     // the link inside it
    const char* target;   // what it points to, under the fixture root
};

TEST(DeleteSequence, ALinkInsideAnInstallFolderNeverCostsItsTarget) {
    ASSERT_TRUE(testsupport::PathExists(std::string(kFixtures) + "\\outside"))
        << "no link fixtures: run this program through ctest (tests/e2e/run-with-link-fixtures.sh)";
    const LinkCase cases[] = {
        {"file-link-install", "file-link.txt", "outside\\target-file.txt"},
        {"folder-link-install", "data\\folder-link", "outside\\target-folder"},
        {"empty-folder-link-install", "empty-link", "outside\\empty-target"},
        {"many-files-install", "d2\\file-link.txt", "outside\\target-file.txt"},
        {"deep-link-install", kDeepLink, "outside\\target-file.txt"},
    };
    const std::string root = kFixtures;
    e2e::Snapshot outside;
    e2e::AddFolder(outside, root + "\\outside");
    ASSERT_EQ(outside.size(), 7u) << "fixture targets as laid out";

    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        e2e::Install install;
        const std::string fixture = root + "\\" + c.fixture;
        ASSERT_TRUE(testsupport::PathExists(fixture));
        {
            const MovedFixture moved(fixture);
            ASSERT_TRUE(moved.Moved());
            const std::string link = BaseFolder() + "\\" + c.link;
            // Wine names no final path longer than a plain path; the target check below holds.
            const bool nameable = link.size() < MAX_PATH;
            if (nameable) {
                ASSERT_EQ(FinalPath(link), "\\\\?\\" + root + "\\" + c.target)
                    << "the link was moved as a link";
            }
            ASSERT_NO_FATAL_FAILURE(install.LayOutV2Folder());
            ASSERT_NO_FATAL_FAILURE(install.LayOutLinks());
            ASSERT_NO_FATAL_FAILURE(install.LayOutRegistrations());

            TestInstaller installer;
            EXPECT_EQ(installer.OSDeletePrevInstall(), kInstallerFailure);
            EXPECT_EQ(installer.ErrorString(), "Could not remove previous install directory");
            if (nameable) {
                EXPECT_EQ(FinalPath(link), "\\\\?\\" + root + "\\" + c.target) << "the link stays";
            }
            EXPECT_EQ(InstallState::Now(), InstallState::All(true));
        }
        e2e::Snapshot now;
        e2e::AddFolder(now, root + "\\outside");
        EXPECT_EQ(e2e::Differences(outside, now), "");
    }
}

}  // namespace
