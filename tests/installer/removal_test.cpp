// Removal of the client's links, uninstall entries and URI scheme, against the real shell
// folders and registry.

#include <gtest/gtest.h>

#include <shlobj.h>

#include <vector>

#include "testsupport.h"

namespace {

// Plants shortcuts and registry keys, runs one of the installer's removal operations on them, and
// checks both what must go and what must stay. Each test first builds a Links or Registrations
// guard, which clears leftovers on construction and its own entries on destruction, then plants
// entries, then calls the operation on a TestInstaller. The guards hold no data: the state is the
// machine's own, so two runs at once would disturb each other. Some entries go into all-users
// folders and HKEY_LOCAL_MACHINE, so the account must be allowed to write there.
constexpr char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr char kClassesKey[] = "Software\\Classes";

// Asks the shell afresh on each call, so the answer follows an override in force at that moment.
// The path comes without a trailing backslash, which is why callers add their own.
std::string ShellFolder(int id) {
    char path[MAX_PATH] = {};
    SHGetFolderPathA(nullptr, id, nullptr, SHGFP_TYPE_CURRENT, path);
    return path;
}

std::string UninstallEntry(const std::string& name) { return std::string(kUninstallKey) + "\\" + name; }
std::string ClassesKey(const std::string& name) { return std::string(kClassesKey) + "\\" + name; }

// Any failure to open counts as absent, not just a missing key. Neither this nor SetString passes
// a registry view flag, so on 64-bit Windows both look at the same view.
bool KeyExists(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Creates missing parent keys on the way, so planting "shell\open\command" also makes "shell" and
// "open"; an empty name sets the key's default value. A failed ASSERT only returns from this
// helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
void SetString(HKEY root, const std::string& path, const std::string& name, const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS)
        << path;
    // The size of REG_SZ data includes the terminating null: "x" is stored as 2 bytes and an empty
    // string as 1.
    RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
}

// The folder is everything before the last backslash, so a bystander in "Tavrene" gets that folder
// made first. The links are plain text files under a .lnk name; these tests look only at whether
// the path exists.
void WriteTestFile(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(testsupport::MakeFolders(path.substr(0, path.find_last_of('\\')))) << path;
    ASSERT_TRUE(testsupport::WriteFileBytes(path, bytes)) << path;
}

// ---- DeleteShortcuts ----------------------------------------------------------------------

// The two links the operation removes, and links of the same name elsewhere that it must not.
class Links {
public:
    // Clearing first matters for the cases that expect a link to be missing: one left by an
    // interrupted run would change the message. A real client link of the same name in this
    // account is deleted too.
    Links() { Remove(); }
    ~Links() { Remove(); }
    static std::string Desktop() { return ShellFolder(CSIDL_DESKTOPDIRECTORY) + "\\Vantorel Client.lnk"; }
    static std::string Menu() { return ShellFolder(CSIDL_PROGRAMS) + "\\Vantorel Client.lnk"; }
    // Each path catches a different way of deleting too much: searching subfolders, matching
    // similar names, or reaching into the all-users desktop and menu.
    static std::vector<std::string> Bystanders() {
        return {ShellFolder(CSIDL_PROGRAMS) + "\\Tavrene\\Vantorel Client.lnk",
                ShellFolder(CSIDL_DESKTOPDIRECTORY) + "\\Vantorel Client (2).lnk",
                ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY) + "\\Vantorel Client.lnk",
                ShellFolder(CSIDL_COMMON_PROGRAMS) + "\\Vantorel Client.lnk"};
    }
    // Goes through Bystanders(), so a path added there is cleaned up without a change here. The
    // "Tavrene" folder goes after the link inside it.
    static void Remove() {
        testsupport::RemoveIfPresent(Desktop());
        testsupport::RemoveIfPresent(Menu());
        for (const std::string& path : Bystanders()) testsupport::RemoveIfPresent(path);
        testsupport::RemoveIfPresent(ShellFolder(CSIDL_PROGRAMS) + "\\Tavrene");
    }
};

struct LinkCase {
    bool desktop;
    bool menu;
    const char* message;
};

// A missing link is not a failure: the status stays kInstallerSuccess and only the message tells.
// With both links missing the menu message is expected, so the desktop link has to be tried first
// and its message overwritten.
TEST(DeleteShortcuts, RemovesTheUsersTwoLinksAndKeepsTheMessageOfTheLastOneMissing) {
    const LinkCase cases[] = {
        {true, true, ""},
        {false, false, "Could not delete previous menu client link"},
        {false, true, "Could not delete previous desktop client link"},
        {true, false, "Could not delete previous menu client link"},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(std::string("desktop link ") + (c.desktop ? "present" : "missing") +
                     ", menu link " + (c.menu ? "present" : "missing"));
        // Built inside the loop, so its destructor empties the folders after every case, also when
        // an ASSERT leaves the test early.
        const Links links;
        if (c.desktop) {
            ASSERT_NO_FATAL_FAILURE(WriteTestFile(Links::Desktop(), "desktop"));
        }
        if (c.menu) {
            ASSERT_NO_FATAL_FAILURE(WriteTestFile(Links::Menu(), "menu"));
        }
        for (const std::string& path : Links::Bystanders()) {
            ASSERT_NO_FATAL_FAILURE(WriteTestFile(path, "bystander"));
        }

        // A new installer for each case, so a message from the case before cannot be mistaken for
        // this one's.
        TestInstaller installer;
        EXPECT_EQ(installer.DeleteShortcuts(), kInstallerSuccess);
        EXPECT_EQ(installer.ErrorString(), c.message);
        EXPECT_FALSE(testsupport::PathExists(Links::Desktop()));
        EXPECT_FALSE(testsupport::PathExists(Links::Menu()));
        for (const std::string& path : Links::Bystanders()) {
            EXPECT_TRUE(testsupport::PathExists(path)) << path;
        }
    }
}

struct UnavailableFolderCase {
    const char* shellFolderValue;  // per-user shell folder pointed at a missing folder
    bool desktopStays;
    bool menuStays;
    const char* message;
};

// A folder the shell cannot give skips its link with that link's message; no link is
// sought at a path built from an unset folder (the root of the current drive).
TEST(DeleteShortcuts, AFolderTheShellCannotGiveSkipsOnlyItsLink) {
    const UnavailableFolderCase cases[] = {
        {"Desktop", true, false, "Could not delete previous desktop client link"},
        {"Programs", false, true, "Could not delete previous menu client link"},
    };
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    // The first three characters are the drive root: a temp folder "C:\Temp\" gives "C:\Vantorel
    // Client.lnk". An empty folder name joined with "\Vantorel Client.lnk" would name that same
    // file.
    const std::string rootDecoy = std::string(temp).substr(0, 3) + "Vantorel Client.lnk";
    char oldFolder[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, oldFolder);
    // A path that starts with a single backslash resolves on the current drive, so the current
    // folder is moved to the drive that holds the decoy.
    ASSERT_TRUE(SetCurrentDirectoryA(temp));

    for (const UnavailableFolderCase& c : cases) {
        SCOPED_TRACE(c.shellFolderValue);
        const Links links;
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(Links::Desktop(), "desktop"));
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(Links::Menu(), "menu"));
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(rootDecoy, "decoy"));
        // GetTempPathA returns a path that ends in a backslash, so no separator is added.
        const std::string missing = std::string(temp) + "missing-shell-folder";
        testsupport::RemoveIfPresent(missing);
        {
            // The override must end before the checks below, because Links::Desktop() and
            // Links::Menu() ask the shell again and have to name the real folders where the links
            // were planted.
            const testsupport::ShellFolderOverride unavailable(c.shellFolderValue, missing);
            TestInstaller installer;
            EXPECT_EQ(installer.DeleteShortcuts(), kInstallerSuccess);
            EXPECT_EQ(installer.ErrorString(), c.message);
        }
        EXPECT_EQ(testsupport::PathExists(Links::Desktop()), c.desktopStays);
        EXPECT_EQ(testsupport::PathExists(Links::Menu()), c.menuStays);
        EXPECT_TRUE(testsupport::PathExists(rootDecoy));
        EXPECT_FALSE(testsupport::PathExists(missing)) << "the missing folder was created";
        // The decoy lies outside what Links cleans up, so each turn removes it here.
        testsupport::RemoveIfPresent(rootDecoy);
    }
    SetCurrentDirectoryA(oldFolder);
}

// ---- DeleteUninstallArea and DeleteURISchemeArea -------------------------------------------

class Registrations {
public:
    Registrations() { Remove(); }
    ~Registrations() { Remove(); }
    // Covers every key the tests below plant, in both hives. A test that plants a new name must
    // add it here, or the key stays in the registry after the run.
    static void Remove() {
        for (const char* entry : {"Tavrene VantorelClient", "Tavrene VantorelClient_V2",
                                  "Tavrene VantorelClient_V3", "VantorelClient"}) {
            testsupport::DeleteRegistryTree(HKEY_CURRENT_USER, UninstallEntry(entry));
        }
        testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, UninstallEntry("Tavrene VantorelClient"));
        for (const char* scheme : {"vantorellaunch", "vantorellaunch2"}) {
            testsupport::DeleteRegistryTree(HKEY_CURRENT_USER, ClassesKey(scheme));
        }
        testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, ClassesKey("vantorellaunch"));
    }
};

// The two entries meant are the plain name and "_V2". "_V3" and the name without "Tavrene" are
// near misses that a match by prefix or by part of the name would take as well.
TEST(DeleteUninstallArea, RemovesBothEntriesOfTheCurrentUserOnly) {
    const Registrations registrations;
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_CURRENT_USER, UninstallEntry("Tavrene VantorelClient"), "DisplayName", "x"));
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_CURRENT_USER, UninstallEntry("Tavrene VantorelClient_V2"), "DisplayName", "x"));
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_CURRENT_USER, UninstallEntry("Tavrene VantorelClient_V3"), "DisplayName", "x"));
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_CURRENT_USER, UninstallEntry("VantorelClient"), "DisplayName", "x"));
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_LOCAL_MACHINE, UninstallEntry("Tavrene VantorelClient"), "DisplayName", "x"));

    TestInstaller installer;
    EXPECT_EQ(installer.DeleteUninstallArea(), kInstallerSuccess);
    EXPECT_EQ(installer.ErrorString(), "");
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, UninstallEntry("Tavrene VantorelClient")));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, UninstallEntry("Tavrene VantorelClient_V2")));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, UninstallEntry("Tavrene VantorelClient_V3")));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, UninstallEntry("VantorelClient")));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, UninstallEntry("Tavrene VantorelClient")));
    // The parent key is shared with other programs' entries, so it must outlive the removal.
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kUninstallKey));

    // Nothing left to remove is no failure either.
    EXPECT_EQ(installer.DeleteUninstallArea(), kInstallerSuccess);
    EXPECT_EQ(installer.ErrorString(), "");
}

// Creating only "Extra" also creates the entry above it. That entry then stays, yet the operation
// still reports success and goes on to remove "_V2": one entry that cannot go must not hold up the
// other.
TEST(DeleteUninstallArea, LeavesAnEntryThatHasSubkeys) {
    const Registrations registrations;
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_CURRENT_USER, UninstallEntry("Tavrene VantorelClient") + "\\Extra", "", "x"));
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_CURRENT_USER, UninstallEntry("Tavrene VantorelClient_V2"), "DisplayName", "x"));

    TestInstaller installer;
    EXPECT_EQ(installer.DeleteUninstallArea(), kInstallerSuccess);
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, UninstallEntry("Tavrene VantorelClient") + "\\Extra"));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, UninstallEntry("Tavrene VantorelClient_V2")));
}

// Unlike an uninstall entry, the scheme key has to go together with its nested subkeys.
// "vantorellaunch2" shares the prefix and must stay, as must the machine-wide key of the same
// name.
TEST(DeleteURISchemeArea, RemovesTheWholeSchemeTreeOfTheCurrentUserOnly) {
    const Registrations registrations;
    const std::string scheme = ClassesKey("vantorellaunch");
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_CURRENT_USER, scheme, "URL Protocol", ""));
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_CURRENT_USER, scheme + "\\DefaultIcon", "", "VantorelClient.exe,1"));
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_CURRENT_USER, scheme + "\\shell\\open\\command", "", "x %1"));
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_CURRENT_USER, ClassesKey("vantorellaunch2"), "URL Protocol", ""));
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_LOCAL_MACHINE, scheme + "\\DefaultIcon", "", "machine"));

    TestInstaller installer;
    EXPECT_EQ(installer.DeleteURISchemeArea(), kInstallerSuccess);
    EXPECT_EQ(installer.ErrorString(), "");
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, scheme));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, ClassesKey("vantorellaunch2")));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, scheme + "\\DefaultIcon"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kClassesKey));

    // A second call finds no key, and that still counts as success.
    EXPECT_EQ(installer.DeleteURISchemeArea(), kInstallerSuccess);
}

// Everything is planted first because the statuses and the empty message would look the same after
// a real removal; only the existence checks at the end show that the operations did nothing.
TEST(RemovalOperations, ChangeNothingForALocalInstall) {
    const Links links;
    const Registrations registrations;
    ASSERT_NO_FATAL_FAILURE(WriteTestFile(Links::Desktop(), "desktop"));
    ASSERT_NO_FATAL_FAILURE(WriteTestFile(Links::Menu(), "menu"));
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_CURRENT_USER, UninstallEntry("Tavrene VantorelClient"), "DisplayName", "x"));
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_CURRENT_USER, UninstallEntry("Tavrene VantorelClient_V2"), "DisplayName", "x"));
    ASSERT_NO_FATAL_FAILURE(SetString(HKEY_CURRENT_USER, ClassesKey("vantorellaunch"), "URL Protocol", ""));

    TestInstaller installer;
    installer.SetLocalInstall(true);
    EXPECT_EQ(installer.DeleteShortcuts(), kInstallerSuccess);
    EXPECT_EQ(installer.DeleteUninstallArea(), kInstallerSuccess);
    EXPECT_EQ(installer.DeleteURISchemeArea(), kInstallerSuccess);
    EXPECT_EQ(installer.ErrorString(), "");
    EXPECT_TRUE(testsupport::PathExists(Links::Desktop()));
    EXPECT_TRUE(testsupport::PathExists(Links::Menu()));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, UninstallEntry("Tavrene VantorelClient")));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, UninstallEntry("Tavrene VantorelClient_V2")));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, ClassesKey("vantorellaunch")));
}

}  // namespace
