// The entry's commands in the worlds a user's machine can be in (a profile the ANSI code page
// cannot name, an install folder moved behind a link, both): each row runs in every world.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "e2esupport.h"

namespace {

using e2e::BaseFolder;
using e2e::InstallState;

constexpr DWORD kUninstallTimeoutMs = 30000;
constexpr char kLinkFixtures[] = "C:\\vantorel-e2e-links";
// The profile's folder name: "ł" is in no Western code page.
constexpr wchar_t kNonAnsiProfileName[] = L"o\u0142\u00F3wek";

// The state of a user's machine that the rows run in. A world sets itself up before a row and
// puts everything back after it; the rows see it only through these members and the e2e
// helpers (e2e::BaseFolder(), e2e::TempFolder(), ...), which follow the shell folders and the
// temp variables a world points elsewhere.
class World {
public:
    virtual ~World() = default;
    // Readies the world for one row; may skip (GTEST_SKIP) where this machine cannot have it,
    // and fails (ASSERT_*) where it should and cannot. TearDown follows either way.
    virtual void SetUp() {}
    // Puts back what SetUp changed, whatever the row did.
    virtual void TearDown() {}
    // Lays the whole install out in the world, after the install's clean-up (which may empty
    // what a link leads to).
    virtual void LayOut(e2e::Install& install) { ASSERT_NO_FATAL_FAILURE(install.LayOutAll()); }
    // Where the base and the older install folders' contents really lie (the target of a link
    // left in an install folder's place).
    virtual std::string BaseContents() const { return BaseFolder(); }
    virtual std::string OlderContents() const { return e2e::V2Folder(); }
};

// True when the ANSI code page holds the name without a look-alike.
bool AnsiCodePageHolds(const std::wstring& name) {
    BOOL lossy = FALSE;
    char ansi[MAX_PATH] = {};
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.c_str(), -1, ansi, MAX_PATH, nullptr, &lossy);
    return !lossy;
}

// A profile folder elsewhere: Local AppData and the temp folder inside it, for the world's life.
class ProfileOverride {
public:
    explicit ProfileOverride(const std::string& profile)
        : m_appData("Local AppData", profile + "\\AppData\\Local"),
          m_temp(e2e::Wide(profile + "\\AppData\\Local\\Temp")) {}
    bool Set() const { return m_appData.Set(); }

private:
    testsupport::ShellFolderOverride m_appData;
    testsupport::TempVariablesOverride m_temp;
};

// (a) The profile and install as the installer left them, every name in ASCII.
class TidyWorld : public World {};

// (b) A profile whose folder name the ANSI code page cannot hold: the ANSI calls give a
// look-alike path for it, without an error, that names another folder.
class NonAnsiProfileWorld : public World {
public:
    void SetUp() override {
        if (AnsiCodePageHolds(kNonAnsiProfileName)) GTEST_SKIP() << "the ANSI code page holds the profile's name";
        m_scratch = testsupport::NewScratchFolder("world-profile");
        const std::string profile = m_scratch + "\\" + e2e::Utf8(kNonAnsiProfileName);
        ASSERT_TRUE(testsupport::MakeFolders(profile + "\\AppData\\Local\\Temp")) << profile;
        m_profile = std::make_unique<ProfileOverride>(profile);
        ASSERT_TRUE(m_profile->Set());
    }
    void TearDown() override {
        m_profile.reset();
        if (!m_scratch.empty()) testsupport::RemoveIfPresent(m_scratch);
    }

private:
    std::string m_scratch;
    std::unique_ptr<ProfileOverride> m_profile;
};

// (c) and (d): the base folder moved elsewhere with a link left in its place. No Windows
// program can make the link here, and a whole uninstall removes it, so each row takes an
// unused one of the slots tests/e2e/run-with-link-fixtures.sh made for the world:
// <pool>\<n>\<profile>\AppData\Local\Tavrene\VantorelClient -> <pool>\<n>\disk\VantorelClient.
// wholeProfile: the temp folder is the fixture profile's too, and the profile's name one the
// ANSI code page cannot hold; otherwise only Local AppData points into the fixture.
class MovedBaseFolderWorld : public World {
public:
    MovedBaseFolderWorld(const char* pool, std::wstring profileName, bool wholeProfile)
        : m_pool(std::string(kLinkFixtures) + "\\" + pool), m_profileName(std::move(profileName)),
          m_wholeProfile(wholeProfile) {}

    void SetUp() override {
        if (m_wholeProfile && AnsiCodePageHolds(m_profileName)) {
            GTEST_SKIP() << "the ANSI code page holds the profile's name";
        }
        ASSERT_TRUE(testsupport::PathExists(m_pool))
            << "no link fixtures: run this program through ctest (tests/e2e/run-with-link-fixtures.sh)";
        const std::string profileName = e2e::Utf8(m_profileName);
        for (int slot = 1; testsupport::PathExists(m_pool + "\\" + std::to_string(slot)); ++slot) {
            const std::string folder = m_pool + "\\" + std::to_string(slot);
            const std::string link = folder + "\\" + profileName + "\\AppData\\Local\\Tavrene\\VantorelClient";
            const DWORD attributes = GetFileAttributesW(e2e::Wide(link).c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) continue;  // taken by an earlier row
            m_target = folder + "\\disk\\VantorelClient";
            const std::string profile = folder + "\\" + profileName;
            if (m_wholeProfile) {
                ASSERT_TRUE(testsupport::MakeFolders(profile + "\\AppData\\Local\\Temp"));
                m_profile = std::make_unique<ProfileOverride>(profile);
                ASSERT_TRUE(m_profile->Set());
            } else {
                m_appData = std::make_unique<testsupport::ShellFolderOverride>("Local AppData",
                                                                               profile + "\\AppData\\Local");
                ASSERT_TRUE(m_appData->Set());
            }
            ASSERT_EQ(BaseFolder(), link);
            return;
        }
        FAIL() << "every link fixture under " << m_pool
               << " is taken: tests/e2e/run-with-link-fixtures.sh makes one for each row of the world";
    }
    void TearDown() override {
        m_profile.reset();
        m_appData.reset();
    }
    void LayOut(e2e::Install& install) override {
        // Made again, empty, where the install's clean-up went through the link.
        testsupport::RemoveIfPresent(m_target);
        ASSERT_TRUE(testsupport::MakeFolders(m_target)) << m_target;
        World::LayOut(install);
        ASSERT_TRUE(testsupport::PathExists(m_target + "\\uninstall.exe")) << "not laid out through the link";
    }
    std::string BaseContents() const override { return m_target; }

private:
    std::string m_pool;
    std::wstring m_profileName;
    bool m_wholeProfile;
    std::string m_target;
    std::unique_ptr<ProfileOverride> m_profile;
    std::unique_ptr<testsupport::ShellFolderOverride> m_appData;
};

// The worlds: every one runs every row, since each row's paths (the install folders, the entry's
// commands, the temp folder with the copy and the outcome log) are the world's own. A world
// added here runs the rows unchanged.
struct WorldKind {
    const char* name;
    std::function<std::unique_ptr<World>()> make;
};
void PrintTo(const WorldKind& kind, std::ostream* out) { *out << kind.name; }
const WorldKind kWorlds[] = {
    {"Tidy", [] { return std::make_unique<TidyWorld>(); }},
    {"ProfileOutsideTheAnsiCodePage", [] { return std::make_unique<NonAnsiProfileWorld>(); }},
    {"BaseFolderMovedBehindALink",
     [] { return std::make_unique<MovedBaseFolderWorld>("world-moved", L"user", false); }},
    {"ProfileOutsideTheAnsiCodePageWithTheBaseFolderMovedBehindALink",
     [] { return std::make_unique<MovedBaseFolderWorld>("world-moved-profile", kNonAnsiProfileName, true); }},
};

class Worlds : public ::testing::TestWithParam<WorldKind> {
protected:
    void SetUp() override {
        m_world = GetParam().make();
        m_world->SetUp();
    }
    void TearDown() override {
        if (m_world) m_world->TearDown();
    }

    // What the rows expect gone after a whole uninstall: every part the entry names, and the
    // install folders' contents where they really lie.
    void ExpectEverythingGone(const std::string& log) const {
        EXPECT_EQ(InstallState::Now(), InstallState::All(false)) << log;
        EXPECT_FALSE(testsupport::PathExists(m_world->BaseContents())) << m_world->BaseContents() << "\n" << log;
        EXPECT_FALSE(testsupport::PathExists(m_world->OlderContents())) << m_world->OlderContents() << "\n" << log;
    }

    std::unique_ptr<World> m_world;
};

std::string OutcomeLog() { return testsupport::ReadFileBytes(e2e::OutcomeLogPath()); }

// The programs list's command ends at once with 1; the copy it started removes everything.
TEST_P(Worlds, ThePlainCommandEndsWith1AndItsCopyRemovesEverything) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(m_world->LayOut(install));
    testsupport::RemoveIfPresent(e2e::OutcomeLogPath());

    DWORD firstRunId = 0;
    EXPECT_EQ(e2e::RunTheEntryCommand("UninstallString", kUninstallTimeoutMs, &firstRunId), 1u);
    std::string seen;
    ASSERT_TRUE(e2e::WaitForCopiedRun(firstRunId, kUninstallTimeoutMs, seen)) << seen;
    EXPECT_NE(seen.find("] result: success"), std::string::npos) << seen;
    ExpectEverythingGone(seen);
}

// The quiet command answers 0 only once everything of the client is gone.
TEST_P(Worlds, TheQuietCommandAnswers0WithEverythingGone) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(m_world->LayOut(install));
    testsupport::RemoveIfPresent(e2e::OutcomeLogPath());

    EXPECT_EQ(e2e::RunTheEntryCommand("QuietUninstallString", kUninstallTimeoutMs), 0u) << OutcomeLog();
    ExpectEverythingGone(OutcomeLog());
}

// A client file another program holds: 1603 with every file and folder of the client where it
// was with the same bytes and the entry there; its quiet command gives 0 once the holder lets go.
TEST_P(Worlds, AHeldClientFileFailsWith1603WithNothingRemovedAndTheEntryUninstallsOnceFreed) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(m_world->LayOut(install));
    testsupport::RemoveIfPresent(e2e::OutcomeLogPath());
    const auto clientFiles = [this] {
        return std::make_pair(e2e::SnapshotTree(m_world->BaseContents()), e2e::SnapshotTree(m_world->OlderContents()));
    };
    const auto before = clientFiles();
    ASSERT_FALSE(before.first.empty());
    ASSERT_FALSE(before.second.empty());

    tavrene::UniqueHandle held = e2e::Hold(BaseFolder() + "\\data\\settings.ini");
    ASSERT_TRUE(held);
    EXPECT_EQ(e2e::RunTheEntryCommand("QuietUninstallString", kUninstallTimeoutMs), 1603u) << OutcomeLog();
    EXPECT_TRUE(clientFiles() == before) << "the client's files changed\n" << OutcomeLog();
    EXPECT_EQ(InstallState::Now(), InstallState::All(true)) << OutcomeLog();
    EXPECT_NE(OutcomeLog().find("settings.ini"), std::string::npos) << OutcomeLog();

    held.reset();
    EXPECT_EQ(e2e::RunTheEntryCommand("QuietUninstallString", kUninstallTimeoutMs), 0u) << OutcomeLog();
    ExpectEverythingGone(OutcomeLog());
}

INSTANTIATE_TEST_SUITE_P(EntryCommands, Worlds, ::testing::ValuesIn(kWorlds),
                         [](const ::testing::TestParamInfo<WorldKind>& info) { return std::string(info.param.name); });

}  // namespace
