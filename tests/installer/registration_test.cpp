// The uninstall entry and the URI scheme in the current user's registry, as written by the
// installer and as Wine's own programs, the shell's command line and the uninstaller use them.

#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>
#include <shlobj.h>

#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "process/processcontrol.h"
#include "testsupport.h"

namespace {

// All paths are relative to HKEY_CURRENT_USER. The parents are shared with other programs, so the
// clean-up deletes the entry and scheme keys below them and leaves the parents to PresentKey.
constexpr char kUninstallParent[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr char kEntryPath[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavrene VantorelClient";
constexpr char kClassesParent[] = "Software\\Classes";
constexpr char kSchemePath[] = "Software\\Classes\\vantorellaunch";
constexpr char kCommandPath[] = "Software\\Classes\\vantorellaunch\\shell\\open\\command";
constexpr char kIconPath[] = "Software\\Classes\\vantorellaunch\\DefaultIcon";
// Lies outside both parent keys on purpose: AbsentKey deletes a whole parent after copying it
// here, and a copy below that parent would go with it.
constexpr char kAsidePath[] = "Software\\VantorelTestAside";
constexpr char kWebPage[] = "https://www.tavrene.example/products/vantorel/?loc=learnmore";
// The lister's line for the entry: the registry key name, three bars, then the DisplayName value.
constexpr char kListedEntry[] = "Tavrene VantorelClient|||Vantorel Client";

// ---- Registry ------------------------------------------------------------------------

// Registry data as stored: text values carry their terminating NUL.
std::string Sz(const std::string& text) { return text + std::string(1, '\0'); }
// The four bytes as they lie in memory, low byte first on Windows: 4 becomes 04 00 00 00.
std::string Dword(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// Holds the raw bytes, not a parsed value, so a missing terminator or a wrong length shows up in a
// comparison.
struct Value {
    std::string name;
    DWORD type;
    std::string bytes;
};

bool KeyExists(const std::string& path) {
    HKEY key = nullptr;
    // Any failure to open counts as absent, so this answers whether the key can be read, not why
    // it cannot.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// Counts values, not subkeys, and includes the unnamed default value when it is set. A missing key
// gives 0, the same as an empty one.
DWORD ValueCount(const std::string& path) {
    HKEY key = nullptr;
    DWORD count = 0;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                         nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(key);
    }
    return count;
}

// Checks that each value reads back with exactly this type and these bytes.
void ExpectValues(const std::string& path, const std::vector<Value>& values) {
    // Looks up just the listed values, so extra ones go unnoticed; tests that care add a
    // ValueCount check. A missing value leaves this helper and skips the rest of the list, but the
    // calling test goes on.
    for (const Value& expected : values) {
        DWORD type = 0;
        std::string bytes;
        ASSERT_TRUE(testsupport::ReadRegistryValue(HKEY_CURRENT_USER, path, expected.name, type,
                                                   bytes))
            << path << " has no value \"" << expected.name << "\"";
        EXPECT_EQ(type, expected.type) << expected.name;
        EXPECT_EQ(bytes, expected.bytes) << expected.name;
    }
}

void StoreValues(const std::string& path, const std::vector<Value>& values) {
    HKEY key = nullptr;
    // Opens the key if it exists and otherwise creates it together with missing parents. With an
    // empty list the call therefore just makes sure that the key is there, which the write-helper
    // tests use.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Closes the key on the early return of a failed ASSERT in the loop too.
    const tavrene::UniqueHkey owner(key);
    for (const Value& value : values) {
        ASSERT_EQ(RegSetValueExA(key, value.name.c_str(), 0, value.type,
                                 reinterpret_cast<const BYTE*>(value.bytes.data()),
                                 static_cast<DWORD>(value.bytes.size())),
                  ERROR_SUCCESS);
    }
}

// The fifteen values of the uninstall entry for a base install folder.
std::vector<Value> EntryValues(const std::string& folder) {
    // The quotes enclose the program alone, with the arguments after them, so a folder with spaces
    // still parses as one program name. The quiet command is this same text plus " -wait".
    const std::string uninstall = "\"" + folder + "\\uninstall.exe\" -copy";
    return {
        {"DisplayName", REG_SZ, Sz("Vantorel Client")},
        {"UninstallString", REG_SZ, Sz(uninstall)},
        {"QuietUninstallString", REG_SZ, Sz(uninstall + " -wait")},
        {"InstallLocation", REG_SZ, Sz("\"" + folder + "\"")},
        {"DisplayIcon", REG_SZ, Sz("\"" + folder + "\\logo.ico\"")},
        {"Publisher", REG_SZ, Sz("Tavrene")},
        {"HelpLink", REG_SZ, Sz(kWebPage)},
        {"URLUpdateInfo", REG_SZ, Sz(kWebPage)},
        {"URLInfoAbout", REG_SZ, Sz(kWebPage)},
        {"DisplayVersion", REG_SZ, Sz("4.5.18332")},
        {"VersionMajor", REG_DWORD, Dword(4)},
        {"VersionMinor", REG_DWORD, Dword(5)},
        {"NoModify", REG_DWORD, Dword(1)},
        {"NoRepair", REG_DWORD, Dword(1)},
        {"EstimatedSize", REG_DWORD, Dword(56000)},
    };
}

// The %1 marks where the address goes when a link is opened; one test below puts an address there
// itself and runs the result.
std::string SchemeCommand(const std::string& folder) {
    return "\"" + folder + "\\VantorelClient.exe\" %1";
}

// Keeps a current-user key present for the owner's lifetime; deletes it afterwards when the
// owner made it and nothing else is left under it.
class PresentKey {
public:
    explicit PresentKey(const std::string& path) : m_path(path) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                            &key, &disposition) == ERROR_SUCCESS) {
            RegCloseKey(key);
            // The disposition tells a key made by this call from one that was already there. Only
            // the former may be deleted in the destructor.
            m_created = disposition == REG_CREATED_NEW_KEY;
        }
    }
    ~PresentKey() {
        // The count guards values, while subkeys need no check here: RegDeleteKeyA refuses to
        // delete a key that still has any.
        if (m_created && ValueCount(m_path) == 0) RegDeleteKeyA(HKEY_CURRENT_USER, m_path.c_str());
    }
    PresentKey(const PresentKey&) = delete;
    PresentKey& operator=(const PresentKey&) = delete;

private:
    std::string m_path;
    bool m_created = false;
};

// Keeps a current-user key absent for the owner's lifetime and then puts back what it held.
class AbsentKey {
public:
    // If the key is not there to begin with, nothing is saved and the destructor does nothing, so
    // whatever a test writes meanwhile stays for the fixture to delete.
    explicit AbsentKey(const std::string& path) : m_path(path) {
        HKEY source = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &source) != ERROR_SUCCESS) {
            return;
        }
        const tavrene::UniqueHkey sourceOwner(source);
        HKEY aside = nullptr;
        RegCreateKeyExA(HKEY_CURRENT_USER, kAsidePath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &aside, nullptr);
        const tavrene::UniqueHkey asideOwner(aside);
        // The original is deleted only after the whole tree has been copied. If the copy fails,
        // the key stays in place and Absent() returns false, which is why tests assert it before
        // going on.
        m_saved = aside != nullptr && RegCopyTreeA(source, nullptr, aside) == ERROR_SUCCESS;
        if (m_saved) testsupport::DeleteRegistryTree(HKEY_CURRENT_USER, path);
    }
    ~AbsentKey() {
        if (!m_saved) return;
        HKEY aside = nullptr;
        HKEY restored = nullptr;
        RegOpenKeyExA(HKEY_CURRENT_USER, kAsidePath, 0, KEY_READ, &aside);
        // The key may exist again because the test has written to it. The saved tree is merged
        // into it, so the test's own keys remain beside the restored ones until the fixture's
        // clean-up.
        RegCreateKeyExA(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &restored, nullptr);
        if (aside && restored) RegCopyTreeA(aside, nullptr, restored);
        if (aside) RegCloseKey(aside);
        if (restored) RegCloseKey(restored);
        testsupport::DeleteRegistryTree(HKEY_CURRENT_USER, kAsidePath);
    }
    AbsentKey(const AbsentKey&) = delete;
    AbsentKey& operator=(const AbsentKey&) = delete;
    bool Absent() const { return !KeyExists(m_path); }

private:
    std::string m_path;
    bool m_saved = false;
};

// ---- Folders, links and processes ----------------------------------------------------

std::string ProductBaseFolder() {
    // Built from the shell's answer and not from the installer, so the expected values do not rely
    // on the code being tested.
    char localAppData[MAX_PATH] = {};
    SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, localAppData);
    return std::string(localAppData) + "\\Tavrene\\VantorelClient";
}

std::string LinkPath(int folderId) {
    char folder[MAX_PATH] = {};
    // The last argument, FALSE, asks the shell not to create the folder, so merely working out the
    // path changes nothing on disk.
    SHGetSpecialFolderPathA(nullptr, folder, folderId, FALSE);
    return std::string(folder) + "\\Vantorel Client.lnk";
}

// The results are ignored because a link that does not exist is an ordinary case, both before and
// after a test.
void DeleteOurLinks() {
    DeleteFileA(LinkPath(CSIDL_DESKTOPDIRECTORY).c_str());
    DeleteFileA(LinkPath(CSIDL_PROGRAMS).c_str());
}

// The target folder must exist already; a file of the same name in it is overwritten.
bool CopyTestProgram(const std::string& fileName, const std::string& folder) {
    return CopyFileA(testsupport::TestProgramPath(fileName).c_str(),
                     (folder + "\\" + fileName).c_str(), FALSE) != FALSE;
}

// A process started from a whole command line; terminated if still running at the end.
class Child {
public:
    // The command line is taken by value because CreateProcessA wants a writable buffer. No
    // separate program name is passed, so Windows takes it from the command line, as it does for a
    // stored registry command.
    explicit Child(std::string commandLine, STARTUPINFOA* startup = nullptr,
                   BOOL inheritHandles = FALSE) {
        STARTUPINFOA plain = {};
        plain.cb = sizeof(plain);
        PROCESS_INFORMATION created = {};
        if (CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, inheritHandles, 0, nullptr,
                           nullptr, startup ? startup : &plain, &created)) {
            m_process.reset(created.hProcess);
            // The thread handle is not needed; the process handle alone serves waiting, the exit
            // code and termination.
            CloseHandle(created.hThread);
        }
    }
    ~Child() {
        // Waits after terminating because the end of a process is asynchronous, and its program
        // file stays locked until then, which would get in the way of deleting test folders.
        if (m_process && WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(m_process.get(), 99);
            WaitForSingleObject(m_process.get(), 5000);
        }
    }
    bool ok() const { return static_cast<bool>(m_process); }
    HANDLE handle() const { return m_process.get(); }
    // The time is stretched by ScaledMs. A child that did not start gives false at once.
    bool WaitForExit(DWORD timeoutMs) const {
        return m_process &&
               WaitForSingleObject(m_process.get(), testsupport::ScaledMs(timeoutMs)) == WAIT_OBJECT_0;
    }
    DWORD ExitCode() const {
        // STILL_ACTIVE is returned both for a child that never started and for one still running,
        // so wait for the exit before trusting the result.
        DWORD code = STILL_ACTIVE;
        if (m_process) GetExitCodeProcess(m_process.get(), &code);
        return code;
    }

private:
    tavrene::UniqueHandle m_process;
};

// Wine's list of installed programs ("key|||display name" lines) from its own uninstaller in
// systemFolder (empty: this program's system folder); false when the lister could not be run
// to its end.
bool ProgramsList(std::string& output, std::string systemFolder = std::string()) {
    output.clear();
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    // The output is read only after the lister has ended, so the pipe must hold all of it. With a
    // small buffer a long list would block the lister in its write until the wait timed out; 1 <<
    // 20 asks for one megabyte.
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 1 << 20)) return false;
    const tavrene::UniqueHandle readOwner(readEnd);
    // Both ends were created inheritable, but the child needs just the writing one. This keeps the
    // reading end in this process.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    if (systemFolder.empty()) {
        char system[MAX_PATH] = {};
        GetSystemDirectoryA(system, MAX_PATH);
        systemFolder = system;
    }
    {
        const Child lister("\"" + systemFolder + "\\uninstaller.exe\" --list", &startup,
                           TRUE);
        // The lister has its own inherited copy by now. If this one stayed open, the pipe would
        // never report its end and the read loop below would hang once the data ran out.
        CloseHandle(writeEnd);
        // The order matters: the exit code means something only after the wait has succeeded.
        if (!lister.ok() || !lister.WaitForExit(30000) || lister.ExitCode() != 0) return false;
    }
    char chunk[4096];
    DWORD read = 0;
    // Ends normally when ReadFile fails, since an empty pipe without writers reports a broken
    // pipe.
    while (ReadFile(readEnd, chunk, sizeof(chunk), &read, nullptr) && read > 0) {
        output.append(chunk, read);
    }
    return true;
}

// Polls until the condition holds or the time is up; true when it held.
template <class Condition>
bool WaitFor(Condition condition, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + testsupport::ScaledMs(timeoutMs);
    for (;;) {
        // The condition is tested before the clock, so it runs at least once, even with a timeout
        // of 0.
        if (condition()) return true;
        if (GetTickCount64() >= deadline) return false;
        Sleep(50);
    }
}

// Record file lines of the stand-in client, whichever width its C library wrote them in.
std::string ReadRecord(const std::string& path) {
    const std::string bytes = testsupport::ReadFileBytes(path);
    // Plain ASCII text without any NUL byte is taken as narrow already. Otherwise it is UTF-16,
    // and the low byte of each pair is kept: 73 00 74 00 becomes "st".
    if (bytes.find('\0') == std::string::npos) return bytes;
    std::string narrow;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) narrow.push_back(bytes[i]);
    return narrow;
}

// ---- Installers ----------------------------------------------------------------------

// An installer whose base install folder a test chooses; empty: the folder call fails.
class FolderInstaller : public TestInstaller {
public:
    explicit FolderInstaller(std::string folder) : m_folder(std::move(folder)) {}
    // The registration calls fetch their folder through this virtual method, so the chosen folder
    // ends up in the values they write. The folder need not exist on disk.
    int32_t OSGetBaseInstallDir(std::string& dir) override {
        dir = m_folder;
        if (m_folder.empty()) {
            SetErrorString("Could not get base directory");
            return kInstallerFailure;
        }
        return kInstallerSuccess;
    }

private:
    std::string m_folder;
};

// An installer whose shell link object cannot be created.
class NoLinkObjectInstaller : public TestInstaller {
protected:
    // The code COM gives for a class that is not registered. The output pointer is left as it was,
    // so the caller has to go by the result.
    HRESULT CreateShellLinkObject(IShellLinkW**) override { return REGDB_E_CLASSNOTREG; }
};

// ---- Fixture -------------------------------------------------------------------------

class RegistrationTest : public ::testing::Test {
protected:
    // The parents are made present before anything else, so each test starts from the same state.
    // Leftovers of an aborted earlier run are then cleared, both in the registry and on disk.
    void SetUp() override {
        m_uninstallParent = std::make_unique<PresentKey>(kUninstallParent);
        m_classesParent = std::make_unique<PresentKey>(kClassesParent);
        DeleteOurs();
        m_folder = ProductBaseFolder();
        // Cutting at the last backslash gives the parent of the base folder. Its existence is
        // noted before a test can create it, so that TearDown does not remove a folder that was
        // there before.
        m_rootExisted = testsupport::PathExists(m_folder.substr(0, m_folder.rfind('\\')));
        testsupport::RemoveIfPresent(m_folder);
    }
    void TearDown() override {
        // Our keys go first: the PresentKey objects released at the end delete a parent they
        // created only if it is empty by then.
        DeleteOurs();
        testsupport::RemoveIfPresent(m_folder);
        // RemoveDirectoryA removes empty folders only, so anything else that has appeared beside
        // the base folder is kept.
        if (!m_rootExisted) RemoveDirectoryA(m_folder.substr(0, m_folder.rfind('\\')).c_str());
        m_classesParent.reset();
        m_uninstallParent.reset();
    }
    static void DeleteOurs() {
        testsupport::DeleteRegistryTree(HKEY_CURRENT_USER, kEntryPath);
        testsupport::DeleteRegistryTree(HKEY_CURRENT_USER, kSchemePath);
        DeleteOurLinks();
    }

    std::string m_folder;

private:
    std::unique_ptr<PresentKey> m_uninstallParent;
    std::unique_ptr<PresentKey> m_classesParent;
    bool m_rootExisted = false;
};

// ---- Layout --------------------------------------------------------------------------

TEST_F(RegistrationTest, UninstallEntryHoldsTheFifteenValuesByteForByte) {
    TestInstaller installer;
    EXPECT_EQ(installer.CreateUninstallArea(), kInstallerSuccess);
    ExpectValues(kEntryPath, EntryValues(m_folder));
    // ExpectValues does not see additional values, so the count is what shows that nothing beyond
    // the list was written.
    EXPECT_EQ(ValueCount(kEntryPath), 15u);
    EXPECT_EQ(installer.ErrorString(), "");
}

TEST_F(RegistrationTest, SecondRunOverwritesTheFifteenValuesAndKeepsOthers) {
    const std::vector<Value> foreign = {{"Comments", REG_SZ, Sz("kept")},
                                        {"Language", REG_DWORD, Dword(9)}};
    StoreValues(kEntryPath, foreign);
    // Stored as text under a name the installer writes as a number. The run below must replace the
    // type as well as the data.
    StoreValues(kEntryPath, {{"EstimatedSize", REG_SZ, Sz("a text where a number belongs")}});

    // The first run uses another folder, so any value the second run fails to rewrite would still
    // show the earlier path.
    FolderInstaller first("C:\\Earlier Place\\VantorelClient");
    ASSERT_EQ(first.CreateUninstallArea(), kInstallerSuccess);
    ExpectValues(kEntryPath, EntryValues("C:\\Earlier Place\\VantorelClient"));

    TestInstaller second;
    EXPECT_EQ(second.CreateUninstallArea(), kInstallerSuccess);
    ExpectValues(kEntryPath, EntryValues(m_folder));
    ExpectValues(kEntryPath, foreign);
    // The 15 values of the entry plus the two foreign ones. The mistyped EstimatedSize adds
    // nothing because it was overwritten under its own name.
    EXPECT_EQ(ValueCount(kEntryPath), 17u);
}

TEST_F(RegistrationTest, UriSchemeHoldsItsThreeValuesByteForByte) {
    TestInstaller installer;
    EXPECT_EQ(installer.CreateURISchemeArea(), kInstallerSuccess);
    ExpectValues(kSchemePath, {{"URL Protocol", REG_SZ, std::string(1, '\0')}});
    ExpectValues(kIconPath, {{"", REG_SZ, Sz("VantorelClient.exe,1")}});
    ExpectValues(kCommandPath, {{"", REG_SZ, Sz(SchemeCommand(m_folder))}});
    // Each key must hold a single value; for the icon and the command that is the unnamed default
    // value.
    EXPECT_EQ(ValueCount(kSchemePath), 1u);
    EXPECT_EQ(ValueCount(kIconPath), 1u);
    EXPECT_EQ(ValueCount(kCommandPath), 1u);
    EXPECT_EQ(installer.ErrorString(), "");
}

TEST_F(RegistrationTest, SchemeStopsAtDefaultIconAndLeavesWhatItWroteBehind) {
    // Wine enforces no access list on keys; a volatile scheme key refuses the non-volatile
    // "DefaultIcon" child (ERROR_CHILD_MUST_BE_VOLATILE) while still taking values.
    HKEY scheme = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kSchemePath, 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &scheme, nullptr),
              ERROR_SUCCESS);
    // Closing the handle does not remove a volatile key; it lasts until it is deleted or its hive
    // is unloaded, so the installer finds it.
    RegCloseKey(scheme);

    TestInstaller installer;
    EXPECT_EQ(installer.CreateURISchemeArea(), kInstallerFailure);
    ExpectValues(kSchemePath, {{"URL Protocol", REG_SZ, std::string(1, '\0')}});
    EXPECT_FALSE(KeyExists(kIconPath));
    // The command key is written after the icon key, so its branch must not even have been
    // started.
    EXPECT_FALSE(KeyExists(std::string(kSchemePath) + "\\shell"));
    // A refused registry write sets no message; the return code is the only sign of it.
    EXPECT_EQ(installer.ErrorString(), "");
}

// A new profile has neither parent key; the registrations must still be written.
TEST_F(RegistrationTest, MissingParentKeysAreCreatedAndBothRegistrationsWritten) {
    {
        // The inner scope matters: the parent key is put back at its end, before the second half
        // sets the other parent aside.
        const AbsentKey uninstallParent(kUninstallParent);
        ASSERT_TRUE(uninstallParent.Absent());
        TestInstaller installer;
        EXPECT_EQ(installer.CreateUninstallArea(), kInstallerSuccess);
        DWORD type = 0;
        std::string data;
        EXPECT_TRUE(testsupport::ReadRegistryValue(HKEY_CURRENT_USER, kEntryPath, "DisplayName",
                                                   type, data));
        EXPECT_EQ(data, std::string("Vantorel Client") + '\0');
    }
    {
        // The same for the scheme. The installer has to create the whole chain from Classes down
        // to the icon and command keys.
        const AbsentKey classesParent(kClassesParent);
        ASSERT_TRUE(classesParent.Absent());
        TestInstaller installer;
        EXPECT_EQ(installer.CreateURISchemeArea(), kInstallerSuccess);
        EXPECT_TRUE(KeyExists(kIconPath));
        EXPECT_EQ(installer.ErrorString(), "");
    }
}

TEST_F(RegistrationTest, LocalInstallWritesNothing) {
    TestInstaller installer;
    installer.SetLocalInstall(true);
    EXPECT_EQ(installer.CreateUninstallArea(), kInstallerSuccess);
    EXPECT_EQ(installer.CreateURISchemeArea(), kInstallerSuccess);
    // The post-install step runs the registrations and also makes the links, so both kinds of
    // trace are looked for below.
    EXPECT_EQ(installer.OSPostInstallTasks(), kInstallerSuccess);
    EXPECT_FALSE(KeyExists(kEntryPath));
    EXPECT_FALSE(KeyExists(kSchemePath));
    EXPECT_FALSE(testsupport::PathExists(LinkPath(CSIDL_DESKTOPDIRECTORY)));
    EXPECT_FALSE(testsupport::PathExists(LinkPath(CSIDL_PROGRAMS)));
    EXPECT_EQ(installer.ErrorString(), "");
}

TEST_F(RegistrationTest, UnavailableBaseFolderFailsBothWithItsOwnMessage) {
    FolderInstaller installer("");
    EXPECT_EQ(installer.CreateUninstallArea(), kInstallerFailure);
    EXPECT_EQ(installer.CreateURISchemeArea(), kInstallerFailure);
    EXPECT_EQ(installer.ErrorString(), "Could not get base directory");
    // With no folder the calls must give up before creating their keys, so that no empty entry is
    // left behind.
    EXPECT_FALSE(KeyExists(kEntryPath));
    EXPECT_FALSE(KeyExists(kSchemePath));
}

// ---- Write helpers -------------------------------------------------------------------

TEST_F(RegistrationTest, HelpersStoreWholeValuesOfEveryLength) {
    StoreValues(kEntryPath, {});
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kEntryPath, 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    const tavrene::UniqueHkey owner(key);
    TestInstaller installer;
    // The lengths cover the empty text, both sides of MAX_PATH (259, 260 and 261), and sizes
    // beyond common fixed buffers, the last one above 64 KB.
    for (const size_t length : {0u, 1u, 259u, 260u, 261u, 5000u, 70000u}) {
        SCOPED_TRACE(length);
        std::string text;
        // Repeats the alphabet, so index 26 is "a" again. Text that is cut or shifted differs from
        // the expected bytes, which a single repeated letter might hide.
        for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
        const std::string name = "text " + std::to_string(length);
        EXPECT_EQ(installer.HelperWriteValueReg(key, name, text), kInstallerSuccess);
        ExpectValues(kEntryPath, {{name, REG_SZ, Sz(text)}});
    }
    // The largest value has all bits set and would reveal a detour through a signed or narrower
    // type.
    for (const uint32_t number : {0u, 56000u, 0xFFFFFFFFu}) {
        const std::string name = "number " + std::to_string(number);
        EXPECT_EQ(installer.HelperWriteValueRegDWORD(key, name, number), kInstallerSuccess);
        ExpectValues(kEntryPath, {{name, REG_DWORD, Dword(number)}});
    }
    // A short value after a long one under the same name carries nothing of the long one.
    EXPECT_EQ(installer.HelperWriteValueReg(key, "text 5000", "short"), kInstallerSuccess);
    ExpectValues(kEntryPath, {{"text 5000", REG_SZ, Sz("short")}});
    EXPECT_EQ(installer.ErrorString(), "");
}

TEST_F(RegistrationTest, HelpersReportARefusedWrite) {
    StoreValues(kEntryPath, {});
    HKEY key = nullptr;
    // Opened for reading only. The rights of the handle are checked even though Wine ignores
    // access lists, so both writes are refused.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kEntryPath, 0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
    const tavrene::UniqueHkey owner(key);
    TestInstaller installer;
    EXPECT_EQ(installer.HelperWriteValueReg(key, "DisplayName", "x"), kInstallerFailure);
    EXPECT_EQ(installer.HelperWriteValueRegDWORD(key, "NoModify", 1), kInstallerFailure);
    EXPECT_EQ(ValueCount(kEntryPath), 0u);
    // The helpers report a refusal through their return value and leave the message to the caller.
    EXPECT_EQ(installer.ErrorString(), "");
}

TEST_F(RegistrationTest, LongBaseFolderIsWrittenWholeIntoEveryValue) {
    std::string folder = "C:\\users\\someone\\AppData\\Local";
    while (folder.size() < 400) folder += "\\a folder with a rather long name";
    folder += "\\Tavrene\\VantorelClient";
    FolderInstaller installer(folder);
    EXPECT_EQ(installer.CreateUninstallArea(), kInstallerSuccess);
    EXPECT_EQ(installer.CreateURISchemeArea(), kInstallerSuccess);
    ExpectValues(kEntryPath, EntryValues(folder));
    ExpectValues(kCommandPath, {{"", REG_SZ, Sz(SchemeCommand(folder))}});
}

// ---- Post-install tasks and real readers ---------------------------------------------

TEST_F(RegistrationTest, SchemeCommandStartsTheClientFromTheBaseFolderWithTheAddress) {
    ASSERT_TRUE(testsupport::MakeFolders(m_folder));
    ASSERT_TRUE(CopyTestProgram("VantorelClient.exe", m_folder));
    TestInstaller installer;
    ASSERT_EQ(installer.CreateURISchemeArea(), kInstallerSuccess);

    DWORD type = 0;
    std::string command;
    ASSERT_TRUE(testsupport::ReadRegistryValue(HKEY_CURRENT_USER, kCommandPath, "", type, command));
    // The registry data includes its terminator, which must not become part of the command line.
    command.resize(command.find('\0'));
    const std::string address = "vantorellaunch://connect/10.0.0.1:7777?identify=42";
    const size_t placeholder = command.find("%1");
    ASSERT_NE(placeholder, std::string::npos) << command;
    // Does by hand what the shell does when such a link is opened: the two characters of %1 give
    // way to the address.
    command.replace(placeholder, 2, address);

    const std::string scratch = testsupport::NewScratchFolder("vantorel-scheme");
    const std::string record = scratch + "\\record.txt";
    // A child gets a copy of the environment when it is created, so the variable must be set
    // before the start. It can be cleared right after, which keeps it away from later children.
    SetEnvironmentVariableA("STANDIN_RECORD_FILE", record.c_str());
    const Child client(command);
    SetEnvironmentVariableA("STANDIN_RECORD_FILE", nullptr);
    ASSERT_TRUE(client.ok()) << command;

    const std::string expected = "started\nargument " + address + "\n";
    // Compares the whole record, so an address that was split into two arguments or altered would
    // not pass.
    EXPECT_TRUE(WaitFor([&] { return ReadRecord(record) == expected; }, 10000))
        << ReadRecord(record);
    char image[MAX_PATH] = {};
    K32GetModuleFileNameExA(client.handle(), nullptr, image, MAX_PATH);
    // Shows that the program ran from the base folder and not from another place where Windows
    // looks for programs.
    EXPECT_EQ(std::string(image), m_folder + "\\VantorelClient.exe");
    TerminateProcess(client.handle(), 0);
    // The client must be gone before the scratch folder and, in TearDown, the base folder are
    // deleted.
    client.WaitForExit(5000);
    testsupport::RemoveIfPresent(scratch);
}

TEST_F(RegistrationTest, LinkFailureInsidePostInstallStillRegistersBoth) {
    NoLinkObjectInstaller installer;
    // A missing link does not count as a failed installation. The step still returns success, and
    // the link's message stays readable afterwards.
    EXPECT_EQ(installer.OSPostInstallTasks(), kInstallerSuccess);
    EXPECT_EQ(installer.ErrorString(), "Could not create shortcut instance for client");
    ExpectValues(kEntryPath, EntryValues(m_folder));
    ExpectValues(kCommandPath, {{"", REG_SZ, Sz(SchemeCommand(m_folder))}});
    EXPECT_FALSE(testsupport::PathExists(LinkPath(CSIDL_DESKTOPDIRECTORY)));
    EXPECT_FALSE(testsupport::PathExists(LinkPath(CSIDL_PROGRAMS)));
}

TEST_F(RegistrationTest, WhatPostInstallWritesIsListedAndTheUninstallerTakesItAllAway) {
    ASSERT_TRUE(testsupport::MakeFolders(m_folder));
    ASSERT_TRUE(CopyTestProgram("uninstall.exe", m_folder));
    ASSERT_TRUE(CopyTestProgram("VantorelClient.exe", m_folder));
    ASSERT_TRUE(testsupport::WriteFileBytes(m_folder + "\\logo.ico", "icon"));
    TestInstaller installer;
    ASSERT_EQ(installer.OSPostInstallTasks(), kInstallerSuccess);
    EXPECT_EQ(installer.ErrorString(), "");
    EXPECT_TRUE(testsupport::PathExists(LinkPath(CSIDL_DESKTOPDIRECTORY)));
    EXPECT_TRUE(testsupport::PathExists(LinkPath(CSIDL_PROGRAMS)));
    EXPECT_TRUE(KeyExists(kCommandPath));
    std::string list;
    // The lister must run to its end even where its output is not looked at.
    ASSERT_TRUE(ProgramsList(list));
    // Wine 10's lister writes its list to the console, not into the pipe it is given.
    if (testsupport::BenchWine() == 10) {
        std::cout << "[ NOTE     ] Wine 10's programs list is not read here\n";
    } else {
        EXPECT_NE(list.find(kListedEntry), std::string::npos) << list;
    }

    // Started the way the programs list starts it: the stored command line as it is.
    DWORD type = 0;
    std::string uninstallCommand;
    ASSERT_TRUE(testsupport::ReadRegistryValue(HKEY_CURRENT_USER, kEntryPath, "UninstallString",
                                               type, uninstallCommand));
    uninstallCommand.resize(uninstallCommand.find('\0'));
    {
        // The uninstaller cannot delete its own running file, so with -copy this first process
        // starts a copy from the temp folder and ends. It is expected to exit with 1.
        const Child firstRun(uninstallCommand);
        ASSERT_TRUE(firstRun.ok()) << uninstallCommand;
        ASSERT_TRUE(firstRun.WaitForExit(15000));
        EXPECT_EQ(firstRun.ExitCode(), 1u);
    }
    tavrene::ProcessControl processes;
    uint32_t secondRun = 0;
    // The id starts at 0 and the check below reads 0 as not running, so the result of the lookup
    // itself is not needed.
    processes.FindProcessByName("tav_cli_uninstall", &secondRun);
    EXPECT_NE(secondRun, 0u) << "the temporary copy is not running";
    EXPECT_TRUE(WaitFor(
        [&] {
            // Set to 0 anew in each poll, so an id found earlier cannot linger and keep the wait
            // going.
            uint32_t running = 0;
            processes.FindProcessByName("tav_cli_uninstall", &running);
            return running == 0;
        },
        30000))
        << "the temporary copy did not end";

    // The copy has ended by now, so from here on nothing is still being removed: folder, links,
    // entry and scheme must all be gone.
    EXPECT_FALSE(testsupport::PathExists(m_folder));
    EXPECT_FALSE(testsupport::PathExists(LinkPath(CSIDL_DESKTOPDIRECTORY)));
    EXPECT_FALSE(testsupport::PathExists(LinkPath(CSIDL_PROGRAMS)));
    EXPECT_FALSE(KeyExists(kEntryPath));
    EXPECT_FALSE(KeyExists(kSchemePath));
    ASSERT_TRUE(ProgramsList(list));
    // Searches for the key name alone, which is broader than kListedEntry, so a line that has
    // merely lost its display name is still noticed.
    EXPECT_EQ(list.find("Tavrene VantorelClient"), std::string::npos) << list;
}

// The 32-bit program's registrations land where programs of the other bitness read them: the
// per-user keys are not redirected, so the 64-bit shell and programs list see the entry, the
// scheme and the links (and a 64-bit installer's are seen by 32-bit readers).
TEST_F(RegistrationTest, WhatPostInstallWritesIsSeenByProgramsOfTheOtherBitness) {
    const std::string probe = testsupport::PeerProgramPath("registry_probe.exe");
    if (probe.empty()) GTEST_SKIP() << testsupport::kNoPeerPrograms;
    ASSERT_TRUE(testsupport::MakeFolders(m_folder));
    TestInstaller installer;
    ASSERT_EQ(installer.OSPostInstallTasks(), kInstallerSuccess);

    const auto probeExitCode = [&](const std::string& arguments) {
        const Child reader("\"" + probe + "\" " + arguments);
        // These are EXPECTs because an ASSERT contains a bare return, which does not compile in a
        // lambda that returns a value. If the probe does not start, STILL_ACTIVE comes back and
        // matches none of the expected codes.
        EXPECT_TRUE(reader.ok()) << probe;
        EXPECT_TRUE(reader.WaitForExit(15000)) << arguments;
        return reader.ExitCode();
    };
    // Makes sure first that the probe really has the other bitness; otherwise the reads below
    // would prove nothing.
    EXPECT_EQ(probeExitCode("bits"), static_cast<DWORD>(testsupport::kPeerBits));
    const std::string uninstallCommand = "\"" + m_folder + "\\uninstall.exe\" -copy";
    struct Read {
        const char* what;
        std::string arguments;
    };
    // The probe compares the value itself and answers with its exit code. Quotes inside an
    // expected text are written as \" so that the probe's argument parsing turns them back into
    // plain quotes and keeps the command as one argument.
    const Read reads[] = {
        {"uninstall entry", std::string("key \"") + kEntryPath + "\" DisplayName \"Vantorel Client\""},
        {"uninstall command", std::string("key \"") + kEntryPath + "\" UninstallString \"" +
                                  std::regex_replace(uninstallCommand, std::regex("\""), "\\\"") + "\""},
        {"scheme", std::string("key \"") + kSchemePath + "\" \"URL Protocol\" \"\""},
        {"scheme command", std::string("key \"") + kCommandPath + "\" \"\" \"" +
                               std::regex_replace(SchemeCommand(m_folder), std::regex("\""), "\\\"") + "\""},
        {"desktop link", "file \"" + LinkPath(CSIDL_DESKTOPDIRECTORY) + "\""},
        {"Start menu link", "file \"" + LinkPath(CSIDL_PROGRAMS) + "\""},
    };
    for (const Read& read : reads) EXPECT_EQ(probeExitCode(read.arguments), 0u) << read.what;

    // The programs list of the other bitness; a 32-bit program reaches the 64-bit system
    // folder as Sysnative.
    if (testsupport::kOwnBits == 32) {
        char windows[MAX_PATH] = {};
        GetWindowsDirectoryA(windows, MAX_PATH);
        std::string list;
        // Sysnative is visible to 32-bit processes on a 64-bit system only, hence the check of the
        // own bitness before it.
        ASSERT_TRUE(ProgramsList(list, std::string(windows) + "\\Sysnative"));
        // Wine 10's lister writes its list to the console, not into the pipe it is given.
        if (testsupport::BenchWine() == 10) {
            std::cout << "[ NOTE     ] Wine 10's programs list is not read here\n";
        } else {
            EXPECT_NE(list.find(kListedEntry), std::string::npos) << list;
        }
    }
}

}  // namespace
