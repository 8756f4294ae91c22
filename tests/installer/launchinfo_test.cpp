// The older incompatible version's registry key and the client's launch arguments.

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace {

constexpr char kMakerKeyPath[] = "Software\\Tavrene Technologies, Inc";
constexpr char kProductKeyPath[] = "Software\\Tavrene Technologies, Inc\\Vantorel";

// A value the test stores in the older version's key; type 0 stores nothing.
struct StoredValue {
    // REG_SZ stores text, REG_DWORD stores a fixed number and ignores text, and any other type
    // writes nothing.
    DWORD type;
    std::string text;
};

// Gives each test a registry without the product key and removes the key again afterwards. The key
// is under HKEY_LOCAL_MACHINE, so the process needs the right to write there, and tests that use
// this key must not run at the same time.
class IncompatibleVersionTest : public ::testing::Test {
protected:
    void SetUp() override {
        HKEY maker = nullptr;
        // Must be found out before a test stores anything, because creating the product key also
        // creates a missing maker key above it. TearDown removes the maker key only if it was
        // absent here.
        m_makerExisted =
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMakerKeyPath, 0, KEY_READ, &maker) == ERROR_SUCCESS;
        if (maker) RegCloseKey(maker);
        testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, kProductKeyPath);
    }
    void TearDown() override {
        testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, kProductKeyPath);
        // RegDeleteKeyA refuses a key that still has subkeys, so the product key has to go first.
        if (!m_makerExisted) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kMakerKeyPath);
    }

    // Creates the product key holding the given values.
    void StoreKey(const StoredValue& commandLine, const StoredValue& installDir) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // No RegCloseKey follows in this method: the handle goes to owner as soon as the create
        // has succeeded, and both Store calls use it while owner is in scope.
        const tavrene::UniqueHkey owner(key);
        Store(key, "CMDLINE", commandLine);
        Store(key, "INSTALL_DIR", installDir);
    }

private:
    static void Store(HKEY key, const char* name, const StoredValue& value) {
        if (value.type == REG_SZ) {
            // The size counts the closing NUL, so an empty text is passed as 1 byte and a text of
            // 4094 characters as 4095.
            ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(value.text.c_str()),
                                     static_cast<DWORD>(value.text.size() + 1)),
                      ERROR_SUCCESS);
        } else if (value.type == REG_DWORD) {
            const DWORD number = 7;
            ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&number), sizeof(number)),
                      ERROR_SUCCESS);
        }
    }

    bool m_makerExisted = false;
};

TEST_F(IncompatibleVersionTest, MissingKeyIsNoIncompatibleVersionAndEmptiesBothOutputs) {
    TestInstaller installer;
    std::string commandLine = "left over";
    std::string installDir = "left over";
    EXPECT_EQ(installer.OSFindIncompatibleVersion(commandLine, installDir), kInstallerSuccess);
    EXPECT_EQ(commandLine, "");
    EXPECT_EQ(installDir, "");
    EXPECT_EQ(installer.ErrorString(), "");
}

// kInstallerFailure is the "found" answer here, and kInstallerSuccess means no older version is in
// the way. CMDLINE decides first: when it cannot be read, INSTALL_DIR comes back empty even if a
// good string is stored there, while an unreadable INSTALL_DIR leaves the command line in its
// output. None of these outcomes sets an error message.
TEST_F(IncompatibleVersionTest, FoundOnlyWhenBothValuesAreReadableStrings) {
    const StoredValue none{0, ""};
    const std::string command = "\"C:\\Program Files\\Vantorel\\client.exe\" -autostart";
    const std::string folder = "C:\\Program Files (x86)\\Tavrene Technologies, Inc\\Vantorel "
                               "Client Version Three\\with a folder name longer than the command";
    const std::string longest(4094, 'c');   // with its NUL exactly the 4095 bytes offered
    // The rows with this text expect an empty output, not its first 4094 characters.
    const std::string tooLong(4095, 'd');   // one byte more than fits

    struct Case {
        const char* name;
        StoredValue commandLine;
        StoredValue installDir;
        int32_t result;
        std::string expectedCommandLine;
        std::string expectedInstallDir;
    };
    // Two empty strings still count as found: what matters is that both values are readable
    // strings, not what they hold.
    const Case cases[] = {
        {"key without values", none, none, kInstallerSuccess, "", ""},
        {"only CMDLINE", {REG_SZ, command}, none, kInstallerSuccess, command, ""},
        {"only INSTALL_DIR", none, {REG_SZ, folder}, kInstallerSuccess, "", ""},
        {"both, folder longer than command", {REG_SZ, command}, {REG_SZ, folder},
         kInstallerFailure, command, folder},
        {"both empty", {REG_SZ, ""}, {REG_SZ, ""}, kInstallerFailure, "", ""},
        {"longest values that fit", {REG_SZ, longest}, {REG_SZ, longest},
         kInstallerFailure, longest, longest},
        {"CMDLINE too long", {REG_SZ, tooLong}, {REG_SZ, folder}, kInstallerSuccess, "", ""},
        {"INSTALL_DIR too long", {REG_SZ, command}, {REG_SZ, tooLong}, kInstallerSuccess,
         command, ""},
        {"CMDLINE a number", {REG_DWORD, ""}, {REG_SZ, folder}, kInstallerSuccess, "", ""},
        {"INSTALL_DIR a number", {REG_SZ, command}, {REG_DWORD, ""}, kInstallerSuccess, command,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored values outlive a pass of the loop. Without this delete, the "only INSTALL_DIR"
        // row would still have the CMDLINE of the row before it, and the version would be found.
        testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, kProductKeyPath);
        StoreKey(c.commandLine, c.installDir);
        TestInstaller installer;
        std::string commandLine = "left over";
        std::string installDir = "left over";
        EXPECT_EQ(installer.OSFindIncompatibleVersion(commandLine, installDir), c.result);
        EXPECT_EQ(commandLine, c.expectedCommandLine);
        EXPECT_EQ(installDir, c.expectedInstallDir);
        EXPECT_EQ(installer.ErrorString(), "");
    }
}

// Deletes the product key, and the maker key when it holds nothing else, in one registry view.
void DeleteProductKeyInView(REGSAM view) {
    // RegDeleteTreeA takes no view argument, so the view is chosen when the software key is opened
    // and the tree is deleted through that handle. RegDeleteKeyExA takes the view itself, and
    // leaves the maker key in place while it has other subkeys.
    HKEY software = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_ALL_ACCESS | view, &software) !=
        ERROR_SUCCESS) {
        return;
    }
    const tavrene::UniqueHkey owner(software);
    RegDeleteTreeA(software, "Tavrene Technologies, Inc\\Vantorel");
    RegDeleteKeyExA(software, "Tavrene Technologies, Inc", view, 0);
}

// On 64-bit Windows the machine's software key has two views. A program that names no view
// reads its own bitness's: the 32-bit program finds the key that a 32-bit installer of the
// older version wrote (under Software\Wow6432Node as 64-bit programs see it), and not one that
// only a 64-bit program wrote; the 64-bit program the other way round.
TEST(IncompatibleVersionViews, FoundInTheViewOfThisProgramsBitnessOnly) {
    const REGSAM ownView = testsupport::kOwnBits == 32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        SCOPED_TRACE(view == KEY_WOW64_32KEY ? "written in the 32-bit view" : "written in the 64-bit view");
        // Both views are cleared on each pass. Otherwise the key from the first pass, written in
        // the 32-bit view, would still be there in the second, and a 32-bit program would find it
        // when it should find nothing.
        DeleteProductKeyInView(KEY_WOW64_32KEY);
        DeleteProductKeyInView(KEY_WOW64_64KEY);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKeyPath, 0, nullptr, 0,
                                  KEY_ALL_ACCESS | view, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        for (const char* name : {"CMDLINE", "INSTALL_DIR"}) {
            const std::string text = std::string(name) + " of the older version";
            RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1));
        }
        RegCloseKey(key);
        DWORD type = 0;
        std::string data;
        const bool underWow6432Node = testsupport::ReadRegistryValue(
            HKEY_LOCAL_MACHINE, "Software\\Wow6432Node\\Tavrene Technologies, Inc\\Vantorel",
            "CMDLINE", type, data);
        // Confirms, before the installer is asked, that the key landed in the intended view: a
        // 64-bit program sees the 32-bit view under Wow6432Node, and the other view was cleared
        // above.
        if (testsupport::kOwnBits == 64) {
            EXPECT_EQ(underWow6432Node, view == KEY_WOW64_32KEY);
        }

        // In a 64-bit program the pass for KEY_WOW64_32KEY expects kInstallerSuccess and two empty
        // strings, and the pass for KEY_WOW64_64KEY expects kInstallerFailure and both texts. In a
        // 32-bit program it is the reverse.
        const bool expectFound = view == ownView;
        TestInstaller installer;
        std::string commandLine;
        std::string installDir;
        EXPECT_EQ(installer.OSFindIncompatibleVersion(commandLine, installDir),
                  expectFound ? kInstallerFailure : kInstallerSuccess);
        EXPECT_EQ(commandLine, expectFound ? "CMDLINE of the older version" : "");
        EXPECT_EQ(installDir, expectFound ? "INSTALL_DIR of the older version" : "");
    }
    DeleteProductKeyInView(KEY_WOW64_32KEY);
    DeleteProductKeyInView(KEY_WOW64_64KEY);
}

// Starts from the current user's local application data folder, so the expected path follows the
// account that runs the tests.
std::string ProductBaseFolder() {
    char localAppData[MAX_PATH] = {};
    SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, localAppData);
    return std::string(localAppData) + "\\Tavrene\\VantorelClient";
}

// Puts the first number in the highest byte: Address(192, 168, 1, 5) is 0xC0A80105, or 3232235781.
// The parameters are unsigned because 192 << 24 does not fit a signed 32-bit int.
constexpr uint32_t Address(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(LaunchInfo, ArgumentsFollowAddressPortIdAndFlagAfterWhatTheListHeld) {
    using Arguments = std::vector<std::string>;
    struct Case {
        bool zed;
        uint32_t address;
        uint16_t port;
        uint32_t id;
        Arguments added;
    };
    // Address 0 leaves out the address and the port, even when a port is given. With an address,
    // -port follows -ip even for port 0, but the zed form has no port. Id 0 adds nothing; any
    // other id comes last, with or without an address, and is printed unsigned, so 0xFFFFFFFF
    // becomes 4294967295.
    const Case cases[] = {
        {false, 0, 0, 0, {}},
        {false, 0, 7777, 0, {}},
        {true, 0, 7777, 0, {}},
        {false, Address(192, 168, 1, 5), 7777, 0, {"-ip", "192.168.1.5", "-port", "7777"}},
        {false, Address(10, 0, 0, 1), 0, 0, {"-ip", "10.0.0.1", "-port", "0"}},
        {false, Address(255, 255, 255, 255), 65535, 0,
         {"-ip", "255.255.255.255", "-port", "65535"}},
        {true, Address(192, 168, 1, 5), 7777, 0, {"-zedaddress", "192.168.1.5"}},
        {true, Address(10, 0, 0, 1), 0, 12, {"-zedaddress", "10.0.0.1", "-identifyid", "12"}},
        {false, 0, 7777, 0xFFFFFFFFu, {"-identifyid", "4294967295"}},
        {false, Address(0, 0, 0, 1), 80, 1000000,
         {"-ip", "0.0.0.1", "-port", "80", "-identifyid", "1000000"}},
        {true, 0, 0, 5, {"-identifyid", "5"}},
    };
    const Arguments held = {"-existing", "value"};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "zed " << c.zed << " address " << c.address
                                          << " port " << c.port << " id " << c.id);
        TestInstaller installer;
        installer.SetUseZedAddress(c.zed);
        std::string programPath = "left over";
        Arguments arguments = held;
        // The second argument, 0xDEADBEEF, must not show up in the result: no row expects it in
        // the list.
        EXPECT_EQ(installer.OSGetLaunchInfo(c.address, 0xDEADBEEF, c.port, c.id, programPath,
                                            arguments),
                  kInstallerSuccess);
        Arguments expected = held;
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(arguments, expected);
        // The path is the same in every row and replaces the old text. Folder and program share a
        // name, so it ends in VantorelClient twice, without an extension.
        EXPECT_EQ(programPath, ProductBaseFolder() + "\\VantorelClient");
    }
}

}  // namespace
