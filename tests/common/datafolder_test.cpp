/*
 * Checks where GetDataDir places its folder, which access list a new one gets, and how
 * CreateDirectoryTree walks a path, all against the real file system, registry and environment.
 * Guard objects change that machine state for one test and put it back in their destructors, so
 * their scope and declaration order are part of each test's logic. The fixtures build paths first
 * and overrides after them, the tests call the folder functions, and the result is read back
 * through separate Win32 calls. Working folder, environment and UserNameOverride are shared by the
 * whole process, so these tests cannot run side by side in threads.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

#include "folders/datafolder.h"
#include "testsupport.h"

namespace {

// The return value is ignored: the buffer starts zeroed, so a lookup that fails without writing
// gives an empty string. FALSE asks the shell not to create the folder.
std::string CommonAppData() {
    char path[MAX_PATH] = {};
    SHGetSpecialFolderPathA(nullptr, path, CSIDL_COMMON_APPDATA, FALSE);
    return path;
}

// The process id keeps two simultaneous runs apart, but the same stem gives the same name again
// within one process, so each use needs its own stem.
std::string Unique(const std::string& stem) {
    return stem + "-" + std::to_string(GetCurrentProcessId());
}

bool IsDirectory(const std::string& path) {
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so a missing path
    // would pass as a directory if it were not ruled out first.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Wide twin of IsDirectory, for names that the narrow calls cannot express.
bool IsDirectoryW(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Moves an existing folder out of the way for the owner's lifetime; afterwards removes whatever
// the test left at that path and moves the original back.
class FolderSetAside {
public:
    // The aside name sits beside the folder, so the move is a plain rename. For "C:\X" in process
    // 42 it is "C:\X.aside-42".
    explicit FolderSetAside(std::string path)
        : m_path(std::move(path)), m_aside(m_path + "." + Unique("aside")) {
        if (testsupport::PathExists(m_path)) {
            m_moved = MoveFileA(m_path.c_str(), m_aside.c_str()) != 0;
        }
    }
    // Removal has to come first: MoveFileA does not replace an existing folder, so leftovers of
    // the test would block the way back.
    ~FolderSetAside() {
        testsupport::RemoveIfPresent(m_path);
        if (m_moved) MoveFileA(m_aside.c_str(), m_path.c_str());
    }
    // A copy would clear the path and move the folder back a second time.
    FolderSetAside(const FolderSetAside&) = delete;
    FolderSetAside& operator=(const FolderSetAside&) = delete;
    // False when something stayed at the path.
    bool Cleared() const { return !testsupport::PathExists(m_path); }

private:
    // Must stay declared before m_aside, whose initialiser reads it.
    std::string m_path;
    std::string m_aside;
    // True only after a successful rename; otherwise there is nothing to move back.
    bool m_moved = false;
};

// Sets (or, with unset, removes) a process environment variable; puts the old state back.
class EnvironmentOverride {
public:
    EnvironmentOverride(std::string name, const std::string& value, bool unset = false)
        : m_name(std::move(name)) {
        // Asked with no buffer, the call returns the size including the terminator: 4 for "abc", 1
        // for a variable that is set but empty, 0 for one that does not exist. An empty variable
        // is therefore remembered as set.
        const DWORD needed = GetEnvironmentVariableA(m_name.c_str(), nullptr, 0);
        if (needed > 0) {
            std::vector<char> buffer(needed + 1, '\0');
            GetEnvironmentVariableA(m_name.c_str(), buffer.data(), needed + 1);
            m_hadValue = true;
            m_value = buffer.data();
        }
        // A null value removes the variable, while "" leaves it present but empty. The source
        // tests rely on telling these two states apart.
        SetEnvironmentVariableA(m_name.c_str(), unset ? nullptr : value.c_str());
    }
    ~EnvironmentOverride() {
        // Runs at the end of the scope, so nested overrides of one variable unwind in reverse
        // order to the first state.
        SetEnvironmentVariableA(m_name.c_str(), m_hadValue ? m_value.c_str() : nullptr);
    }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    std::string m_name;
    bool m_hadValue = false;
    std::string m_value;
};

// The DACL of a path as SDDL text ("D:..."), empty when it cannot be read.
std::string DaclText(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return std::string();
    }
    // The descriptor is a LocalAlloc block that the caller must free. The guard covers both the
    // failed conversion and the normal return.
    const tavrene::UniqueLocal<void> owner(descriptor);
    char* text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        return std::string();
    }
    // Copied before LocalFree, because the text lives in a buffer the conversion allocated.
    const std::string result = text;
    LocalFree(text);
    return result;
}

// --- GetDataDir: the logger's call and its access list -----------------------------------

class TavreneDataFolder : public ::testing::Test {
protected:
    // Members initialise in this order, each from the one before. The test framework builds a new
    // fixture object for each test, so the set-aside happens before each body and is undone after
    // it.
    const std::string m_common = CommonAppData();
    const std::string m_tavrene = m_common + "\\Tavrene";
    FolderSetAside m_setAside{m_tavrene};
};

TEST_F(TavreneDataFolder, LoggerCallYieldsAndCreatesTavreneUnderCommonAppData) {
    ASSERT_FALSE(m_common.empty());
    ASSERT_TRUE(m_setAside.Cleared());

    // The arguments are vendor, app, sub, create and per-user. With the three names empty, only
    // the default vendor level "Tavrene" is added to the base.
    EXPECT_EQ(GetDataDir("", "", "", true, false), m_tavrene);
    EXPECT_TRUE(IsDirectory(m_tavrene));
    EXPECT_TRUE(IsDirectory(m_common));

    // A second call finds the folder there and gives the same path.
    EXPECT_EQ(GetDataDir("", "", "", true, false), m_tavrene);
}

// Reads the raw access entries instead of comparing SDDL text, so that inherited entries can be
// left out and each flag checked separately.
TEST_F(TavreneDataFolder, NewFolderGrantsEveryoneReadWriteExecuteAndNothingElse) {
    ASSERT_TRUE(m_setAside.Cleared());
    GetDataDir("", "", "", true, false);
    ASSERT_TRUE(IsDirectory(m_tavrene));
    if (testsupport::RunningUnderWine()) {
        GTEST_SKIP() << "Wine keeps no access list for files: the server turns the DACL given "
                        "at creation into Unix mode bits and makes one up from the mode when "
                        "it is read (SYSTEM, owner, Everyone), so what CreateDirectoryW received "
                        "cannot be read back. Read back here: "
                     << DaclText(m_tavrene);
    }

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoA(m_tavrene.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // dacl points into this descriptor, so the guard has to live until the last entry has been
    // examined.
    const tavrene::UniqueLocal<void> owner(descriptor);
    // The read also succeeds for an object with a null DACL, which grants everyone full access;
    // the loop below would then dereference null.
    ASSERT_NE(dacl, nullptr);

    // World authority with the single sub-authority SECURITY_WORLD_RID makes S-1-1-0, the Everyone
    // group.
    SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyoneSid = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0,
                                         0, &everyoneSid));
    const tavrene::UniqueSid everyone(everyoneSid);

    // Only explicit entries count: inherited ones come from the common folder, not from us.
    std::vector<ACCESS_ALLOWED_ACE*> explicitEntries;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&header)));
        if (header->AceFlags & INHERITED_ACE) continue;
        // The type must be known before the cast, since other entry types may be laid out
        // differently. An explicit deny entry therefore fails the test here.
        ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << DaclText(m_tavrene);
        explicitEntries.push_back(reinterpret_cast<ACCESS_ALLOWED_ACE*>(header));
    }
    // Fatal, because the next line indexes the first element.
    ASSERT_EQ(explicitEntries.size(), 1u) << DaclText(m_tavrene);
    const ACCESS_ALLOWED_ACE* entry = explicitEntries[0];
    // SidStart is only the first DWORD of a variable-length SID stored in place, so its address
    // serves as the SID pointer.
    EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&entry->SidStart), everyone.get()));
    EXPECT_EQ(entry->Mask, static_cast<DWORD>(FILE_GENERIC_READ | FILE_GENERIC_WRITE |
                                              FILE_GENERIC_EXECUTE));
    // Already implied when the mask matches exactly. If it does not, this tells whether the
    // surplus includes the right to delete the folder or to change its owner or access list.
    EXPECT_EQ(entry->Mask & (DELETE | WRITE_DAC | WRITE_OWNER), 0u);
    // Both inheritance flags are needed for files and subfolders made later to receive the entry.
    EXPECT_EQ(entry->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    // Inherit-only would leave the folder itself without the grant, and no-propagate would stop it
    // after the first level of children.
    EXPECT_EQ(entry->Header.AceFlags & (INHERIT_ONLY_ACE | NO_PROPAGATE_INHERIT_ACE), 0);
}

TEST_F(TavreneDataFolder, ExistingFolderKeepsItsAccessList) {
    ASSERT_TRUE(testsupport::MakeFolders(m_tavrene));

    // Owner full access, nobody may add entries: a list the shared one cannot be mistaken for.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    const tavrene::UniqueHandle tokenOwner(token);
    DWORD size = 0;
    // Called without a buffer just to learn the size, so its failure is expected and not asserted.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // Holds the TOKEN_USER and the SID it points to, so it must outlive the SetEntriesInAclA call
    // that reads that SID.
    std::vector<BYTE> user(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyoneSid = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0,
                                         0, &everyoneSid));
    const tavrene::UniqueSid everyone(everyoneSid);

    EXPLICIT_ACCESSA entries[2] = {};
    entries[0].grfAccessPermissions = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
    entries[0].grfAccessMode = DENY_ACCESS;
    entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[0].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID the ptstrName field carries a SID pointer and not text, hence the cast.
    entries[0].Trustee.ptstrName = static_cast<LPSTR>(everyone.get());
    entries[1].grfAccessPermissions = FILE_ALL_ACCESS;
    entries[1].grfAccessMode = SET_ACCESS;
    entries[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[1].Trustee.TrusteeType = TRUSTEE_IS_USER;
    entries[1].Trustee.ptstrName =
        static_cast<LPSTR>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    PACL list = nullptr;
    // No old list is passed, so the new one holds just these two entries.
    ASSERT_EQ(SetEntriesInAclA(2, entries, nullptr, &list), static_cast<DWORD>(ERROR_SUCCESS));
    const tavrene::UniqueLocal<ACL> listOwner(list);
    // The PROTECTED flag keeps entries of the common folder from being inherited into the list, so
    // the text read back depends on the two entries set here.
    ASSERT_EQ(SetNamedSecurityInfoA(const_cast<char*>(m_tavrene.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, list, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    const std::string before = DaclText(m_tavrene);
    // DaclText returns an empty string on failure; two failed reads would otherwise compare equal
    // at the end and pass.
    ASSERT_FALSE(before.empty());

    // What a new shared folder gets, as this platform reads it back, must differ.
    const std::string sibling = m_common + "\\" + Unique("TavShared");
    // Without this comparison the test could pass for the wrong reason: where the platform reads
    // both lists back alike, an overwritten list would look unchanged.
    CreateSharedDirectory(sibling);
    const std::string shared = DaclText(sibling);
    testsupport::RemoveIfPresent(sibling);
    ASSERT_NE(before, shared);

    EXPECT_EQ(GetDataDir("", "", "", true, false), m_tavrene);
    EXPECT_EQ(DaclText(m_tavrene), before);
}

// --- GetDataDir: levels ----------------------------------------------------------------

TEST(DataFolderLevels, PathIsBuiltFromTheGivenLevels) {
    const std::string common = CommonAppData();
    const std::string vendor = Unique("TavLevels");

    DWORD size = 0;
    // Fails by design and stores the needed length, terminator included, in size.
    GetUserNameA(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    ASSERT_TRUE(GetUserNameA(buffer.data(), &size));
    const std::string account = buffer.data();
    ASSERT_FALSE(account.empty());

    struct Case {
        const char* description;
        std::string vendor, app, sub;
        bool perUser;
        std::string override;
        std::string expected;
    };
    // Each forward slash becomes one backslash and none are merged, so "V//Tools/" ends as
    // "V\\Tools\" with both oddities kept. Empty levels add no separator, and the user name goes
    // between vendor and app.
    const Case cases[] = {
        {"all levels empty", "", "", "", false, "", common + "\\Tavrene"},
        {"vendor of two names with a forward slash", vendor + "/Tools", "", "", false, "",
         common + "\\" + vendor + "\\Tools"},
        {"app and sub below the default vendor", "", "App/Part", "Sub", false, "",
         common + "\\Tavrene\\App\\Part\\Sub"},
        {"doubled and trailing separators stay", vendor + "//Tools/", "", "", false, "",
         common + "\\" + vendor + "\\\\Tools\\"},
        {"per user with the account name", vendor, "App", "", true, "",
         common + "\\" + vendor + "\\" + account + "\\App"},
        {"per user with the override", vendor, "", "Sub", true, "someone else",
         common + "\\" + vendor + "\\someone else\\Sub"},
    };
    for (const Case& c : cases) {
        // An empty override makes GetDataDir use the account name, so it is assigned for each
        // case, including those that do not ask for a per-user path.
        UserNameOverride = c.override;
        EXPECT_EQ(GetDataDir(c.vendor, c.app, c.sub, false, c.perUser), c.expected)
            << c.description;
    }
    // The override is global and would otherwise leak into later tests of this process.
    UserNameOverride.clear();
    // create false made nothing.
    EXPECT_FALSE(testsupport::PathExists(common + "\\" + vendor));
}

TEST(DataFolderLevels, CreateMakesEveryLevel) {
    const std::string common = CommonAppData();
    const std::string vendor = Unique("TavCreate");
    UserNameOverride = "override user";
    // Slashes inside vendor and sub split into levels of their own, so six folders have to appear
    // below the common one: vendor, Outer, the user, App, Sub and Deep.
    const std::string result = GetDataDir(vendor + "/Outer", "App", "Sub/Deep", true, true);
    UserNameOverride.clear();

    const std::string expected = common + "\\" + vendor + "\\Outer\\override user\\App\\Sub\\Deep";
    EXPECT_EQ(result, expected);
    EXPECT_TRUE(IsDirectory(expected));
    testsupport::RemoveIfPresent(common + "\\" + vendor);
}

// --- GetDataDir: where the base folder comes from ----------------------------------------

// Every source after the common application-data folder, made controllable: the common folder
// pointed at a missing folder, the environment variables and the two per-user folders set.
class DataFolderSources : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion in SetUp skips the test body, so no test runs with the real common
        // folder still in place.
        ASSERT_TRUE(m_commonOverride.Set());
        char probe[MAX_PATH] = {};
        // Checks the effect of the override and not just that it was written: if the shell still
        // resolved the folder, it would answer first and no later source would be reached.
        ASSERT_FALSE(SHGetSpecialFolderPathA(nullptr, probe, CSIDL_COMMON_APPDATA, FALSE) &&
                     probe[0] != '\0')
            << "the common application-data folder still resolves: " << probe;
        ASSERT_TRUE(testsupport::MakeFolders(m_temp));
        ASSERT_TRUE(testsupport::MakeFolders(m_tmp));
        ASSERT_TRUE(testsupport::MakeFolders(m_local));
        ASSERT_TRUE(testsupport::MakeFolders(m_roaming));
    }
    void TearDown() override { testsupport::RemoveIfPresent(m_scratch); }

    // Declared first because the paths and the registry override below are built from it.
    const std::string m_scratch = testsupport::NewScratchFolder("datasources");
    // Never created by these tests; pointing a shell folder here makes that source fail.
    const std::string m_missing = m_scratch + "\\missing";
    const std::string m_temp = m_scratch + "\\temp";
    const std::string m_tmp = m_scratch + "\\tmp";
    const std::string m_local = m_scratch + "\\local";
    const std::string m_roaming = m_scratch + "\\roaming";
    testsupport::ShellFolderOverride m_commonOverride{"Common AppData", m_scratch + "\\missing-common",
                                                     HKEY_LOCAL_MACHINE};
};

TEST_F(DataFolderSources, LaterSourcesAnswerInOrderWhenEarlierOnesFail) {
    struct Case {
        const char* description;
        const char* temp;  // nullptr: unset
        const char* tmp;
        bool localAvailable;
        bool roamingAvailable;
        std::string expectedBase;
    };
    // 3 + 270 = 273 characters, more than the 260 of MAX_PATH.
    const std::string longValue = "C:\\" + std::string(270, 'x');
    const Case cases[] = {
        {"Temp first", m_temp.c_str(), m_tmp.c_str(), true, true, m_temp},
        {"Tmp when Temp is empty", "", m_tmp.c_str(), true, true, m_tmp},
        {"Tmp when Temp is unset", nullptr, m_tmp.c_str(), true, true, m_tmp},
        {"Tmp when Temp does not fit", longValue.c_str(), m_tmp.c_str(), true, true, m_tmp},
        {"local application data without Temp and Tmp", nullptr, nullptr, true, true, m_local},
        {"roaming application data last", nullptr, nullptr, false, true, m_roaming},
    };
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, so an unset case passes "" together
        // with the unset flag.
        EnvironmentOverride temp("Temp", c.temp ? c.temp : "", c.temp == nullptr);
        EnvironmentOverride tmp("Tmp", c.tmp ? c.tmp : "", c.tmp == nullptr);
        testsupport::ShellFolderOverride local("Local AppData",
                                               c.localAvailable ? m_local : m_missing);
        testsupport::ShellFolderOverride roaming("AppData",
                                                 c.roamingAvailable ? m_roaming : m_missing);

        const std::string expected = c.expectedBase + "\\Tavrene";
        EXPECT_EQ(GetDataDir("", "", "", true, false), expected) << c.description;
        EXPECT_TRUE(IsDirectory(expected)) << c.description;
        // Three cases share the tmp base; removing the folder each time makes the directory check
        // prove a fresh creation.
        testsupport::RemoveIfPresent(expected);
    }
}

// A folder the ANSI code page cannot name ("ł" is not in it) comes back from the ANSI calls as
// another folder's name without an error: such a source is passed over like a failed one.
TEST_F(DataFolderSources, ASourceTheAnsiCodePageCannotNameIsPassedOver) {
    const std::wstring outside = testsupport::AnsiToWide(m_scratch) + L"\\o\u0142\u00f3wek";
    ASSERT_TRUE(CreateDirectoryW(outside.c_str(), nullptr));
    // With Tmp unset, passing over Temp leads straight to local application data.
    EnvironmentOverride tmp("Tmp", "", true);
    {
        SCOPED_TRACE("Temp");
        // Serves to record and later restore the old value; the wide call then sets the real one,
        // which the narrow class cannot hold.
        EnvironmentOverride temp("Temp", "");
        ASSERT_TRUE(SetEnvironmentVariableW(L"Temp", outside.c_str()));
        testsupport::ShellFolderOverride local("Local AppData", m_local);
        EXPECT_EQ(GetDataDir("", "", "", true, false), m_local + "\\Tavrene");
    }
    {
        SCOPED_TRACE("local application data");
        EnvironmentOverride temp("Temp", "", true);
        testsupport::ShellFolderOverride local("Local AppData", outside);
        testsupport::ShellFolderOverride roaming("AppData", m_roaming);
        EXPECT_EQ(GetDataDir("", "", "", true, false), m_roaming + "\\Tavrene");
    }
    // Nothing was made under the folder, nor under the name the ANSI calls gave for it.
    WIN32_FIND_DATAW entry;
    // Lists the scratch folder by wide names, so a folder made under whatever substitute name the
    // ANSI calls produced is found without having to predict it.
    const HANDLE search = FindFirstFileW((testsupport::AnsiToWide(m_scratch) + L"\\*").c_str(), &entry);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::vector<std::wstring> withTavrene;
    do {
        const std::wstring name = entry.cFileName;
        const std::wstring tavrene = testsupport::AnsiToWide(m_scratch) + L"\\" + name + L"\\Tavrene";
        if (GetFileAttributesW(tavrene.c_str()) != INVALID_FILE_ATTRIBUTES) withTavrene.push_back(name);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    // The search order depends on the file system. The two expected names are the fallbacks of the
    // two blocks above.
    std::sort(withTavrene.begin(), withTavrene.end());
    EXPECT_EQ(withTavrene, (std::vector<std::wstring>{L"local", L"roaming"}));
}

TEST_F(DataFolderSources, BaseEndingInASeparatorIsFollowedByASecondOne) {
    EnvironmentOverride temp("Temp", m_temp + "\\");
    // The returned text keeps both separators, while Windows treats them as one on disk, which is
    // why the folder is looked up by the single-separator path.
    const std::string expected = m_temp + "\\\\Tavrene";
    EXPECT_EQ(GetDataDir("", "", "", true, false), expected);
    EXPECT_TRUE(IsDirectory(m_temp + "\\Tavrene"));
}

TEST_F(DataFolderSources, NoBaseFolderMeansNothingIsCreated) {
    EnvironmentOverride temp("Temp", "", true);
    EnvironmentOverride tmp("Tmp", "", true);
    testsupport::ShellFolderOverride local("Local AppData", m_missing);
    testsupport::ShellFolderOverride roaming("AppData", m_missing);

    char previousFolder[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, previousFolder);
    // An empty base leaves "\Tavrene", which Windows resolves against the root of the current
    // drive. A fresh working folder shows whether a relative "Tavrene" was made instead.
    const std::string workingFolder = m_scratch + "\\cwd";
    ASSERT_TRUE(testsupport::MakeFolders(workingFolder));
    ASSERT_TRUE(SetCurrentDirectoryA(workingFolder.c_str()));
    // A folder that was there before the call says nothing about it, and must be neither checked
    // nor removed.
    const bool rootHadOne = testsupport::PathExists("C:\\Tavrene");

    const std::string result = GetDataDir("", "", "", true, false);
    // Restored before the checks, and before TearDown, because Windows does not delete a folder
    // that is a process's working folder.
    SetCurrentDirectoryA(previousFolder);

    EXPECT_EQ(result, "\\Tavrene");
    EXPECT_FALSE(testsupport::PathExists(workingFolder + "\\Tavrene"));
    if (!rootHadOne) {
        EXPECT_FALSE(testsupport::PathExists("C:\\Tavrene"));
        testsupport::RemoveIfPresent("C:\\Tavrene");
    }
}

// --- CreateDirectoryTree -----------------------------------------------------------------

class DirectoryTree : public ::testing::Test {
protected:
    void TearDown() override {
        // Leaving the scratch folder has to precede its removal. A test that changes the working
        // folder must first save the old one in m_previousFolder.
        SetCurrentDirectoryA(m_previousFolder);
        testsupport::RemoveIfPresent(m_rootFolder);
        testsupport::RemoveIfPresent(m_scratch);
    }
    // A folder directly under the drive root, so drive handling is part of every walk.
    const std::string m_rootName = Unique("TavTree");
    // Lies outside the scratch folder, so it needs its own removal and the right to create folders
    // at the root of C:.
    const std::string m_rootFolder = "C:\\" + m_rootName;
    const std::string m_scratch = testsupport::NewScratchFolder("tree");
    char m_previousFolder[MAX_PATH] = {};
};

TEST_F(DirectoryTree, DriveAndLevelsAreCreatedWhateverTheSeparators) {
    struct Case {
        const char* description;
        std::string path;
        std::string created;
    };
    // Empty parts between separators are skipped: "C:\\R\\\two\\" creates just C:\R and C:\R\two.
    // The first case also creates the root folder that the third builds on.
    const Case cases[] = {
        {"drive and two levels", m_rootFolder + "\\one", m_rootFolder + "\\one"},
        {"doubled separators", "C:\\\\" + m_rootName + "\\\\\\two\\\\", m_rootFolder + "\\two"},
        {"three new levels", m_rootFolder + "\\three\\a\\b", m_rootFolder + "\\three\\a\\b"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(CreateDirectoryTree(c.path)) << c.description;
        EXPECT_TRUE(IsDirectory(c.created)) << c.description;
    }
    // Existing levels are offered again without harm.
    EXPECT_TRUE(CreateDirectoryTree(m_rootFolder + "\\one"));
}

TEST_F(DirectoryTree, LeadingSeparatorMeansTheDriveRootNotTheWorkingFolder) {
    GetCurrentDirectoryA(MAX_PATH, m_previousFolder);
    ASSERT_TRUE(SetCurrentDirectoryA(m_scratch.c_str()));
    // The expected folder is spelled with C:, so the leading separator only leads there if the
    // working folder is on that drive.
    ASSERT_EQ(std::string(m_scratch, 0, 2), "C:");

    EXPECT_TRUE(CreateDirectoryTree("\\" + m_rootName + "\\inner"));
    EXPECT_TRUE(IsDirectory(m_rootFolder + "\\inner"));
    EXPECT_FALSE(testsupport::PathExists(m_scratch + "\\" + m_rootName));
}

TEST_F(DirectoryTree, NetworkPathCreatesNoServerOrShareFolderLocally) {
    GetCurrentDirectoryA(MAX_PATH, m_previousFolder);
    ASSERT_TRUE(SetCurrentDirectoryA(m_scratch.c_str()));
    // A name no host should answer to, so the call has to fail.
    const std::string server = Unique("tavnoserver");

    EXPECT_FALSE(CreateDirectoryTree("\\\\" + server + "\\share\\inner"));
    // Covers two ways of misreading the path: as relative to the working folder and as starting at
    // the drive root. The machine must have no C:\share or C:\inner of its own.
    for (const std::string& name : {server, std::string("share"), std::string("inner")}) {
        EXPECT_FALSE(testsupport::PathExists(m_scratch + "\\" + name)) << name;
        EXPECT_FALSE(testsupport::PathExists("C:\\" + name)) << name;
    }
}

TEST_F(DirectoryTree, LevelBelowAPlainFileFails) {
    const std::string file = m_scratch + "\\plain";
    ASSERT_TRUE(testsupport::WriteFileBytes(file, "x"));
    // A file cannot be a parent, so the walk must report failure and not stop at the existing
    // name. An empty path is refused as well.
    EXPECT_FALSE(CreateDirectoryTree(file + "\\below"));
    EXPECT_FALSE(CreateDirectoryTree(""));
}

TEST_F(DirectoryTree, BytesAboveAsciiReachTheFileSystemAsTheSameCodeUnit) {
    std::wstring wideScratch(m_scratch.begin(), m_scratch.end());  // ASCII temp path
    ASSERT_EQ(std::string(wideScratch.begin(), wideScratch.end()), m_scratch);

    // 0xE9 is U+00E9 both ways; 0x80 tells the byte widening from a code-page conversion,
    // which would give U+20AC in the common Western code page.
    EXPECT_TRUE(CreateDirectoryTree(m_scratch + "\\caf\xE9\\inner"));
    EXPECT_TRUE(IsDirectoryW(wideScratch + L"\\caf\u00E9\\inner"));

    // The result is left unchecked; the wide lookups that follow decide which code unit reached
    // the disk. The escape ends before "y", which is not a hexadecimal digit.
    CreateDirectoryTree(m_scratch + "\\x\x80y");
    EXPECT_TRUE(IsDirectoryW(wideScratch + L"\\x\u0080y"));
    EXPECT_FALSE(IsDirectoryW(wideScratch + L"\\x\u20ACy"));
    // The clean-up's narrow calls cannot name U+0080.
    RemoveDirectoryW((wideScratch + L"\\x\u0080y").c_str());
}

}  // namespace
