#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "process/processcontrol.h"
#include "testsupport.h"
#include "text/textconversion.h"

namespace {

using testsupport::AnsiToWide;

// Three entries, more than the one or two any test expects back, so a call that appends to the
// list or overwrites just its first entries is caught.
const std::vector<std::string> kStaleList = {"stale one", "stale two", "stale three"};

std::string Utf8(const std::wstring& text) {
    std::string utf8;
    Utf16ToUtf8(text, utf8, false);
    return utf8;
}

// The folders as UTF-8, from the wide calls.
std::string LocalAppData() {
    wchar_t path[MAX_PATH] = {};
    // Anything but S_OK counts as unavailable. S_FALSE, which the shell returns for a valid folder
    // id whose folder does not exist, therefore gives an empty string too.
    if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) {
        return std::string();
    }
    return Utf8(path);
}

std::string TempPath() {
    // One character more than MAX_PATH, because that is the longest result GetTempPathW documents.
    // The zero fill makes a failed call come out as an empty string.
    wchar_t path[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, path);
    return Utf8(path);
}

// Sets TMP and TEMP of this process (ANSI text); puts both back.
class TempVariablesOverride : public testsupport::TempVariablesOverride {
public:
    // The class hides the base of the same name inside this namespace, so an unqualified use takes
    // ANSI text, while the wide version needs its testsupport prefix.
    explicit TempVariablesOverride(const std::string& value)
        : testsupport::TempVariablesOverride(AnsiToWide(value)) {}
};

// U+00E9 in the ANSI code page, or empty when that code page has no single byte 0xE9 for it.
std::string AnsiEAcute() {
    const wchar_t wide[] = L"\u00E9";
    char narrow[8] = {};
    BOOL lossy = FALSE;
    // Exactly one character is converted, without a terminator; the zero-filled buffer supplies
    // it. A UTF-8 code page needs two bytes for this character (0xC3 0xA9), so it cannot pass the
    // length test below.
    const int length = WideCharToMultiByte(CP_ACP, 0, wide, 1, narrow, sizeof(narrow), nullptr,
                                           &lossy);
    if (length != 1 || lossy || narrow[0] != '\xE9') return std::string();
    return narrow;
}

// Lower case with doubled separators collapsed, for comparing paths the system reports.
std::wstring Canonical(std::wstring path) {
    std::wstring result;
    for (wchar_t c : path) {
        // A backslash is dropped when the last one kept is a backslash too: C:\\Temp\\\A becomes
        // c:\temp\a. A leading double backslash shrinks as well, so both sides of a comparison
        // must go through here.
        if (c == L'\\' && !result.empty() && result.back() == L'\\') continue;
        result.push_back(static_cast<wchar_t>(towlower(c)));
    }
    return result;
}

// --- The four locations ------------------------------------------------------------------

TEST(InstallLocations, PerUserFoldersFollowLocalApplicationData) {
    const std::string local = LocalAppData();
    ASSERT_FALSE(local.empty());
    // The expected paths are built by appending "\\" and a name, which holds only if the folder
    // comes without a trailing backslash.
    ASSERT_NE(local.back(), '\\');
    const std::string root = local + "\\Tavrene";

    TestInstaller installer;
    std::string dir = "stale";
    EXPECT_EQ(installer.OSGetRootInstallDir(dir), 0);
    EXPECT_EQ(dir, root);
    dir = "stale";
    EXPECT_EQ(installer.OSGetBaseInstallDir(dir), 0);
    EXPECT_EQ(dir, root + "\\VantorelClient");

    std::vector<std::string> dirs = kStaleList;
    EXPECT_EQ(installer.OSGetPreviousInstallDirs(dirs), 0);
    // The order counts in this comparison: the current base folder comes first, then its _V2
    // neighbour.
    EXPECT_EQ(dirs, (std::vector<std::string>{root + "\\VantorelClient",
                                              root + "\\VantorelClient_V2"}));

    dir = "stale";
    EXPECT_EQ(installer.OSGetBaseTempDir(dir), 0);
    EXPECT_EQ(dir, TempPath());
    ASSERT_FALSE(dir.empty());
    // Unlike the install folders above, the temp folder is returned with its trailing backslash,
    // so callers append a name directly.
    EXPECT_EQ(dir.back(), '\\');
    EXPECT_EQ(installer.ErrorString(), "");
}

TEST(InstallLocations, LocalInstallUsesDotTempWithoutAskingForLocalApplicationData) {
    const std::string scratch = testsupport::NewScratchFolder("locations");
    testsupport::ShellFolderOverride unavailable("Local AppData", scratch + "\\missing");
    // Proves that the override works. The successful calls below then show that a local install
    // does not depend on this lookup.
    ASSERT_EQ(LocalAppData(), "");

    TestInstaller installer;
    installer.SetLocalInstall(true);
    std::string dir = "stale";
    EXPECT_EQ(installer.OSGetRootInstallDir(dir), 0);
    EXPECT_EQ(dir, ".\\.temp");
    dir = "stale";
    EXPECT_EQ(installer.OSGetBaseInstallDir(dir), 0);
    EXPECT_EQ(dir, ".\\.temp\\VantorelClient");

    std::vector<std::string> dirs = kStaleList;
    EXPECT_EQ(installer.OSGetPreviousInstallDirs(dirs), 0);
    EXPECT_EQ(dirs,
              (std::vector<std::string>{".\\.temp\\VantorelClient", ".\\.temp\\VantorelClient_V2"}));

    // The temp folder does not depend on the flag.
    dir = "stale";
    EXPECT_EQ(installer.OSGetBaseTempDir(dir), 0);
    EXPECT_EQ(dir, TempPath());
    EXPECT_EQ(installer.ErrorString(), "");
    testsupport::RemoveIfPresent(scratch);
}

TEST(InstallLocations, UnavailableLocalApplicationDataFailsRootAndBase) {
    const std::string scratch = testsupport::NewScratchFolder("locations");
    testsupport::ShellFolderOverride unavailable("Local AppData", scratch + "\\missing");
    char probe[MAX_PATH] = {};
    // Uses the ANSI call, where LocalAppData uses the wide one, and prints the path it got if the
    // lookup unexpectedly succeeds.
    ASSERT_NE(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, probe),
              S_OK)
        << "the override did not make the lookup fail: " << probe;

    TestInstaller installer;
    std::string dir = "stale";
    EXPECT_EQ(installer.OSGetRootInstallDir(dir), kInstallerFailure);
    EXPECT_EQ(dir, "");
    EXPECT_EQ(installer.ErrorString(), "Could not get root directory");

    dir = "stale";
    EXPECT_EQ(installer.OSGetBaseInstallDir(dir), kInstallerFailure);
    EXPECT_EQ(dir, "");
    // The base folder call replaces the message of the root folder call, so a caller of either one
    // sees the text that belongs to it.
    EXPECT_EQ(installer.ErrorString(), "Could not get base directory");

    std::vector<std::string> dirs = kStaleList;
    // Here a failed lookup is no error: the call succeeds with one empty string in the list, not
    // with an empty list. Code that walks the list must expect an empty path.
    EXPECT_EQ(installer.OSGetPreviousInstallDirs(dirs), 0);
    EXPECT_EQ(dirs, std::vector<std::string>{""});

    // The temp folder does not depend on it.
    dir = "stale";
    EXPECT_EQ(installer.OSGetBaseTempDir(dir), 0);
    EXPECT_EQ(dir, TempPath());
    testsupport::RemoveIfPresent(scratch);
}

TEST(InstallLocations, TempPathThatDoesNotFitIsAFailure) {
    struct Case {
        size_t length;  // of the variable; the folder adds a backslash
        bool fits;
    };
    // MAX_PATH is 260: the folder with its backslash and the terminating NUL must fit.
    for (const Case& c : {Case{258, true}, Case{259, false}, Case{300, false}}) {
        // The drive prefix takes three characters. For 258 that leaves 255 letters; the backslash
        // makes 259 and the NUL 260, which just fits. For 259 the total is 261, one too many. The
        // folder need not exist, since GetTempPath does not check for it.
        const std::string value = "C:\\" + std::string(c.length - 3, 't');
        // Lives for one pass of the loop, so the variables are back in place before the next
        // length is set.
        TempVariablesOverride temp(value);
        TestInstaller installer;
        std::string dir = "stale";
        if (c.fits) {
            EXPECT_EQ(installer.OSGetBaseTempDir(dir), 0) << c.length;
            EXPECT_EQ(dir, value + "\\") << c.length;
            EXPECT_EQ(installer.ErrorString(), "") << c.length;
        } else {
            EXPECT_EQ(installer.OSGetBaseTempDir(dir), kInstallerFailure) << c.length;
            EXPECT_EQ(dir, "") << c.length;
            EXPECT_EQ(installer.ErrorString(), "Could not get temp directory") << c.length;
        }
    }
}

// --- Paths with a character outside ASCII ------------------------------------------------------

// Paths are UTF-8: a name the ANSI code page cannot hold is found; bytes that are not UTF-8
// are refused instead of being read as another path.
TEST(InstallLocations, ExistenceTestTakesAUtf8Path) {
    const std::string scratch = testsupport::NewScratchFolder("locations");
    const std::wstring wideScratch = AnsiToWide(scratch);
    // The narrow scratch path is widened first so that names with U+0142, which the Western code
    // page 1252 lacks, can be added and created through the wide calls.
    const std::wstring present = wideScratch + L"\\o\u0142\u00F3wek pr\u00E9sent";
    ASSERT_TRUE(CreateDirectoryW(present.c_str(), nullptr));
    const HANDLE file = CreateFileW((present + L"\\caf\u00E9.txt").c_str(), GENERIC_WRITE, 0,
                                    nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);

    TestInstaller installer;
    struct Case {
        std::wstring path;
        bool exists;
    };
    for (const Case& c : {Case{present, true}, Case{present + L"\\caf\u00E9.txt", true},
                          Case{wideScratch + L"\\o\u0142\u00F3wek abs\u00E9nt", false}}) {
        // Starts as the opposite of the expected answer, so a call that reports success without
        // setting it fails the next check.
        bool exists = !c.exists;
        EXPECT_EQ(installer.CheckIfPreviousInstallExists(Utf8(c.path), exists), 0) << Utf8(c.path);
        EXPECT_EQ(exists, c.exists) << Utf8(c.path);
    }
    EXPECT_EQ(installer.ErrorString(), "");

    bool exists = true;
    // In UTF-8 the byte 0xE9 opens a three-byte sequence, but an "s" follows it, so the path is
    // malformed. The flag goes in as true and must come back false along with the failure code.
    EXPECT_EQ(installer.CheckIfPreviousInstallExists(scratch + "\\pr\xE9sent", exists),
              kInstallerFailure);
    EXPECT_FALSE(exists);
    EXPECT_EQ(installer.ErrorString(), "Could not check if previous install directory exists");
    testsupport::RemoveIfPresent(scratch);
}

TEST(InstallLocations, TempFolderWithAnAccentCarriesTheSelfCopy) {
    const std::string eAcute = AnsiEAcute();
    if (eAcute.empty()) GTEST_SKIP() << "the ANSI code page has no byte 0xE9 for U+00E9";

    // An install of the real uninstaller under a local application-data folder of the test's
    // own; the started copy then removes that install and nothing of anyone else.
    const std::string scratch = testsupport::NewScratchFolder("locations");
    const std::string local = scratch + "\\local " + eAcute;
    const std::string baseFolder = local + "\\Tavrene\\VantorelClient";
    const std::string tempFolder = scratch + "\\t" + eAcute + "mp";
    ASSERT_TRUE(testsupport::MakeFolders(Utf8(AnsiToWide(baseFolder))));
    ASSERT_TRUE(CreateDirectoryA(tempFolder.c_str(), nullptr));
    const std::string uninstaller = testsupport::TestProgramPath("uninstall.exe");
    ASSERT_TRUE(CopyFileA(uninstaller.c_str(), (baseFolder + "\\uninstall.exe").c_str(), FALSE));

    tavrene::ProcessControl processes;
    uint32_t copyId = 0;
    {
        testsupport::ShellFolderOverride localOverride("Local AppData", AnsiToWide(local));
        TempVariablesOverride temp(tempFolder);
        // Whatever happens, no copy outlives the overrides it runs under.
        struct CopyStopper {
            ~CopyStopper() { tavrene::ProcessControl().TerminateProcessesByName("tav_cli_uninstall"); }
        } stopper;
        TestInstaller installer;

        std::string dir;
        EXPECT_EQ(installer.OSGetBaseTempDir(dir), 0);
        EXPECT_EQ(dir, Utf8(AnsiToWide(tempFolder)) + "\\");
        EXPECT_EQ(installer.OSGetBaseInstallDir(dir), 0);
        EXPECT_EQ(dir, Utf8(AnsiToWide(baseFolder)));

        EXPECT_EQ(installer.CopyUninstallerAndExecute(), 0);
        EXPECT_EQ(installer.ErrorString(), "");

        // The copy's own folder under the temp folder.
        WIN32_FIND_DATAA found;
        const HANDLE search = FindFirstFileA((tempFolder + "\\tav_cli_uninstall-*").c_str(), &found);
        ASSERT_NE(search, INVALID_HANDLE_VALUE) << "no folder for the copy in " << tempFolder;
        FindClose(search);
        const std::string copy = tempFolder + "\\" + found.cFileName + "\\tav_cli_uninstall.exe";
        EXPECT_EQ(testsupport::ReadFileBytes(Utf8(AnsiToWide(copy))), testsupport::ReadFileBytes(uninstaller));

        // The copy waits a second before it acts, so it is still there to be found.
        ASSERT_EQ(processes.FindProcessByName("tav_cli_uninstall", &copyId), 0);
        ASSERT_NE(copyId, 0u);
        const tavrene::UniqueHandle started(
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, copyId));
        ASSERT_TRUE(started);
        // The image the system started, known from the process's creation on (its module list
        // is filled only once its loader has run, which a busy machine may not have reached).
        wchar_t image[MAX_PATH] = {};
        DWORD imageLength = MAX_PATH;
        EXPECT_TRUE(QueryFullProcessImageNameW(started.get(), 0, image, &imageLength)) << GetLastError();
        EXPECT_EQ(Canonical(image), Canonical(AnsiToWide(copy)));

        // Keep the overrides in place until the copy has finished.
        ASSERT_EQ(WaitForSingleObject(started.get(), testsupport::ScaledMs(30000)), WAIT_OBJECT_0);
        DWORD exitCode = 0;
        GetExitCodeProcess(started.get(), &exitCode);
        EXPECT_EQ(exitCode, 1u);
    }
    testsupport::RemoveIfPresent(scratch);
    EXPECT_FALSE(testsupport::PathExists(scratch));
}

}  // namespace
