// Desktop and Start menu links written by CreateShortcuts, read back through the shell.

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <functional>
#include <string>
#include <thread>

#include "testsupport.h"
#include "text/textconversion.h"

namespace {

// These tests run CreateShortcuts against the current user's real desktop and Programs folders,
// then load the written .lnk files into a fresh shell link object and compare what they hold. The
// fixture deletes both links and rebuilds the install folder around each test, so the tests share
// that on-disk state and cannot run side by side. LinkInstaller sits between the test and
// ClientInstaller to swap the base folder or make a COM step fail. CreateShortcuts runs on a new
// thread each time, where ProbeApartment can tell whether COM was left open.
constexpr wchar_t kLinkFileName[] = L"\\Vantorel Client.lnk";

// Converts in two passes: the first call, with no buffer, returns the length, and the second fills
// the string. The byte count is passed explicitly, so no terminating null is counted or stored.
// Empty input returns early because MultiByteToWideChar rejects a length of zero.
std::wstring Wide(const std::string& ansi) {
    if (ansi.empty()) return std::wstring();
    const int length = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()),
                                           nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), &wide[0], length);
    return wide;
}

// The final FALSE asks the shell not to create a missing folder. A folder it cannot give comes
// back as an empty string, which the missing desktop test checks for.
std::wstring ShellFolderPath(int folderId) {
    wchar_t buffer[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, buffer, folderId, FALSE)) return std::wstring();
    return buffer;
}

// When the shell gives no folder, this is still not an empty path: only the file name with its
// leading backslash remains, which Windows resolves at the root of the current drive.
std::wstring DesktopLink() { return ShellFolderPath(CSIDL_DESKTOPDIRECTORY) + kLinkFileName; }
std::wstring ProgramsLink() { return ShellFolderPath(CSIDL_PROGRAMS) + kLinkFileName; }

bool WideFileExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The results are ignored because a missing link is the usual case, such as before the first test
// or after a call that was meant to fail.
void DeleteOurLinks() {
    DeleteFileW(DesktopLink().c_str());
    DeleteFileW(ProgramsLink().c_str());
}

// Runs the work on a thread of its own, so the test thread's COM state never leaks in.
void OnNewThread(const std::function<void()>& work) {
    std::thread thread(work);
    // Joining before returning is what lets callers pass lambdas that capture their locals by
    // reference and read the results right afterwards.
    thread.join();
}

struct LinkProperties {
    // Stays E_FAIL when COM, the link object or its file interface could not be had, so a check
    // for S_OK also covers those earlier steps.
    HRESULT loadResult = E_FAIL;
    std::wstring target;
    std::wstring workingFolder;
    std::wstring description;
    std::wstring iconPath;
    // Starts at -1 so that an index of 0 in a check must have come from the link.
    int iconIndex = -1;
};

// Loads a link file through IShellLinkW and IPersistFile::Load on a fresh apartment.
LinkProperties LoadLink(const std::wstring& path) {
    LinkProperties properties;
    OnNewThread([&] {
        // A failed CoInitialize must not be paired with CoUninitialize, so this leaves at once
        // with loadResult still E_FAIL.
        if (FAILED(CoInitialize(nullptr))) return;
        IShellLinkW* link = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IShellLinkW, reinterpret_cast<void**>(&link)))) {
            IPersistFile* file = nullptr;
            if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
                properties.loadResult = file->Load(path.c_str(), STGM_READ);
                if (SUCCEEDED(properties.loadResult)) {
                    wchar_t text[1024] = {};
                    // SLGP_RAWPATH asks for the path as stored, with any environment variables
                    // left unexpanded.
                    link->GetPath(text, 1024, nullptr, SLGP_RAWPATH);
                    properties.target = text;
                    // The buffer is emptied before each further read, so a getter that fails
                    // without writing gives an empty property instead of repeating the previous
                    // one.
                    text[0] = L'\0';
                    link->GetWorkingDirectory(text, 1024);
                    properties.workingFolder = text;
                    text[0] = L'\0';
                    link->GetDescription(text, 1024);
                    properties.description = text;
                    text[0] = L'\0';
                    link->GetIconLocation(text, 1024, &properties.iconIndex);
                    properties.iconPath = text;
                }
                file->Release();
            }
            // Both interfaces are released before CoUninitialize closes the apartment they belong
            // to.
            link->Release();
        }
        CoUninitialize();
    });
    return properties;
}

// COM state of the calling thread as a multithreaded initialisation sees it: S_OK when no
// apartment is open, S_FALSE inside a multithreaded one, RPC_E_CHANGED_MODE inside a
// single-threaded one. Leaves the state as it found it.
HRESULT ProbeApartment() {
    const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE counts as success too and adds to the thread's initialisation count, so it needs its
    // own CoUninitialize. RPC_E_CHANGED_MODE added nothing, and closing then would take away the
    // caller's initialisation.
    if (SUCCEEDED(result)) CoUninitialize();
    return result;
}

// An installer whose base install folder, link object and file interface a test chooses.
class LinkInstaller : public TestInstaller {
public:
    std::string folder;             // base install folder; empty: the folder call fails
    HRESULT createFailure = S_OK;   // a failure code replaces the link object
    HRESULT queryFailure = S_OK;    // a failure code replaces the file interface
    // Holding this reference keeps the object alive after CreateShortcuts returns, so the count
    // given by the test's own Release shows whether the installer let go of its references.
    IShellLinkW* keptLink = nullptr;  // one extra reference on the created link

    int32_t OSGetBaseInstallDir(std::string& dir) override {
        dir = folder;
        if (folder.empty()) {
            SetErrorString("Could not get base directory");
            return kInstallerFailure;
        }
        return kInstallerSuccess;
    }

protected:
    HRESULT CreateShellLinkObject(IShellLinkW** link) override {
        // Returns before the real creation, so keptLink stays null and the reference check is
        // skipped for such a case.
        if (FAILED(createFailure)) return createFailure;
        const HRESULT result = ClientInstaller::CreateShellLinkObject(link);
        if (SUCCEEDED(result) && *link != nullptr) {
            keptLink = *link;
            keptLink->AddRef();
        }
        return result;
    }
    HRESULT QueryLinkPersistFile(IShellLinkW* link, IPersistFile** file) override {
        // By this point the link object exists and keptLink is set, so a failure here tests that
        // the installer releases the link on its way out.
        if (FAILED(queryFailure)) return queryFailure;
        return ClientInstaller::QueryLinkPersistFile(link, file);
    }
};

// The client's base install folder, named independently of the installer.
std::string ProductBaseFolder() {
    char localAppData[MAX_PATH] = {};
    SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, localAppData);
    return std::string(localAppData) + "\\Tavrene\\VantorelClient";
}

// Fills a folder the way an install leaves it: the client program and its icon.
bool FillInstallFolder(const std::string& folder) {
    return testsupport::MakeFolders(folder) &&
           CopyFileA(testsupport::TestProgramPath("VantorelClient.exe").c_str(),
                     (folder + "\\VantorelClient.exe").c_str(), FALSE) &&
           testsupport::WriteFileBytes(folder + "\\logo.ico", "icon");
}

class ShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        DeleteOurLinks();
        m_folder = ProductBaseFolder();
        // Asked before FillInstallFolder creates the path, since afterwards the parent would exist
        // either way. Cutting at the last backslash turns "...\Tavrene\VantorelClient" into
        // "...\Tavrene".
        m_rootExisted = testsupport::PathExists(m_folder.substr(0, m_folder.rfind('\\')));
        testsupport::RemoveIfPresent(m_folder);
        ASSERT_TRUE(FillInstallFolder(m_folder));
        m_scratch = testsupport::NewScratchFolder("vantorel-links");
    }
    void TearDown() override {
        DeleteOurLinks();
        testsupport::RemoveIfPresent(m_folder);
        // RemoveDirectoryA deletes only an empty directory, so the install folder has to go first,
        // and a parent that holds anything else stays.
        if (!m_rootExisted) RemoveDirectoryA(m_folder.substr(0, m_folder.rfind('\\')).c_str());
        testsupport::RemoveIfPresent(m_scratch);
    }

    void ExpectLinkPointsInto(const std::wstring& linkPath, const std::wstring& folder) {
        const LinkProperties link = LoadLink(linkPath);
        // A failed ASSERT here leaves only this helper. The calling test carries on and still
        // checks its other link.
        ASSERT_EQ(link.loadResult, S_OK);
        EXPECT_EQ(link.target, folder + L"\\VantorelClient.exe");
        EXPECT_EQ(link.workingFolder, folder);
        EXPECT_EQ(link.description, L"Client");
        EXPECT_EQ(link.iconPath, folder + L"\\logo.ico");
        EXPECT_EQ(link.iconIndex, 0);
    }

    std::string m_folder;
    std::string m_scratch;
    bool m_rootExisted = false;
};

TEST_F(ShortcutsTest, DesktopAndStartMenuGetTheSameLinkAndComIsClosedAfterwards) {
    TestInstaller installer;
    int32_t result = -1;
    HRESULT apartmentAfter = E_FAIL;
    OnNewThread([&] {
        result = installer.CreateShortcuts();
        // Probed inside the same lambda because an apartment belongs to a thread; the test thread
        // could not see what the call left behind.
        apartmentAfter = ProbeApartment();
    });
    EXPECT_EQ(result, kInstallerSuccess);
    EXPECT_EQ(installer.ErrorString(), "");
    EXPECT_EQ(apartmentAfter, S_OK) << "CreateShortcuts left its apartment open";

    ExpectLinkPointsInto(DesktopLink(), Wide(m_folder));
    ExpectLinkPointsInto(ProgramsLink(), Wide(m_folder));
    // Both files come from one object saved twice, so their bytes agree.
    char desktop[MAX_PATH] = {};
    char programs[MAX_PATH] = {};
    SHGetSpecialFolderPathA(nullptr, desktop, CSIDL_DESKTOPDIRECTORY, FALSE);
    SHGetSpecialFolderPathA(nullptr, programs, CSIDL_PROGRAMS, FALSE);
    const std::string desktopBytes =
        testsupport::ReadFileBytes(std::string(desktop) + "\\Vantorel Client.lnk");
    // Without this, two empty reads would compare equal below and pass.
    EXPECT_FALSE(desktopBytes.empty());
    EXPECT_EQ(desktopBytes,
              testsupport::ReadFileBytes(std::string(programs) + "\\Vantorel Client.lnk"));
}

// The folder is UTF-8 text: a name with a letter outside ASCII reaches the link whole, and
// bytes that are not UTF-8 make no link at a shortened path. (Wine's links give their target
// back in the ANSI code page, so the name keeps to letters that code page holds.)
TEST_F(ShortcutsTest, Utf8FolderReachesTheLinkWholeAndOtherBytesMakeNoLink) {
    // The letter é becomes the bytes C3 A9 in the UTF-8 folder handed to the installer, so reading
    // it as ANSI text would give a different path.
    const std::wstring wideFolder = Wide(m_scratch) + L"\\Caf\u00E9 Vantorel";
    ASSERT_EQ(SHCreateDirectoryExW(nullptr, wideFolder.c_str(), nullptr), ERROR_SUCCESS);
    ASSERT_TRUE(CopyFileW(Wide(testsupport::TestProgramPath("VantorelClient.exe")).c_str(),
                          (wideFolder + L"\\VantorelClient.exe").c_str(), FALSE));
    std::string folder;
    ASSERT_TRUE(Utf16ToUtf8(wideFolder, folder, false));

    LinkInstaller installer;
    installer.folder = folder;
    int32_t result = -1;
    OnNewThread([&] { result = installer.CreateShortcuts(); });
    EXPECT_EQ(result, kInstallerSuccess);
    ExpectLinkPointsInto(DesktopLink(), wideFolder);
    ExpectLinkPointsInto(ProgramsLink(), wideFolder);

    // The successful call above left both links in place, and they would make the checks for no
    // link fail.
    DeleteOurLinks();
    LinkInstaller notUtf8;
    // A lone E9 byte opens a three-byte UTF-8 sequence, but the space (20) after it is not a
    // continuation byte, so the name is invalid.
    notUtf8.folder = m_scratch + "\\Caf\xE9 Vantorel";
    OnNewThread([&] { result = notUtf8.CreateShortcuts(); });
    EXPECT_EQ(result, kInstallerFailure);
    EXPECT_EQ(notUtf8.ErrorString(), "Could not get base directory");
    EXPECT_FALSE(WideFileExists(DesktopLink()));
    EXPECT_FALSE(WideFileExists(ProgramsLink()));
}

TEST_F(ShortcutsTest, FolderTheShellCannotGiveGetsNoLink) {
    const std::string missingDesktop = m_scratch + "\\no such desktop";
    int32_t result = -1;
    {
        testsupport::ShellFolderOverride desktop("Desktop", missingDesktop);
        // Confirms that the override took effect; otherwise the installer would be running with an
        // ordinary desktop.
        ASSERT_TRUE(ShellFolderPath(CSIDL_DESKTOPDIRECTORY).empty())
            << "the shell still gives a desktop folder";
        TestInstaller installer;
        OnNewThread([&] { result = installer.CreateShortcuts(); });
    }
    // A folder the shell cannot give is skipped, not treated as an error: the call succeeds, the
    // missing desktop is not created, and the Programs link is still written.
    EXPECT_EQ(result, kInstallerSuccess);
    EXPECT_FALSE(testsupport::PathExists(missingDesktop));
    EXPECT_FALSE(WideFileExists(DesktopLink()));
    EXPECT_EQ(LoadLink(ProgramsLink()).loadResult, S_OK);
}

enum class Apartment { None, SingleThreaded, MultiThreaded };

struct FailureCase {
    const char* name;
    Apartment openBefore;
    bool localInstall;
    bool folderFails;
    HRESULT createFailure;
    HRESULT queryFailure;
    int32_t result;
    const char* message;
    bool linksWritten;
};

TEST_F(ShortcutsTest, EveryPathReleasesTheLinkClosesComAndWritesLinksOnlyOnSuccess) {
    // The first and last cases both start in a multithreaded apartment. The first fails because
    // the thread's mode clashes, while the local install succeeds there without writing links,
    // which shows that it never tries to open COM.
    const FailureCase cases[] = {
        {"COM in the other mode", Apartment::MultiThreaded, false, false, S_OK, S_OK,
         kInstallerFailure, "Could not initialize shortcuts for client", false},
        {"link object refused", Apartment::None, false, false, REGDB_E_CLASSNOTREG, S_OK,
         kInstallerFailure, "Could not create shortcut instance for client", false},
        {"file interface refused", Apartment::SingleThreaded, false, false, S_OK, E_NOINTERFACE,
         kInstallerFailure, "Could not query shortcut for client", false},
        {"base folder unavailable", Apartment::SingleThreaded, false, true, S_OK, S_OK,
         kInstallerFailure, "Could not get base directory", false},
        {"COM already open in the same mode", Apartment::SingleThreaded, false, false, S_OK, S_OK,
         kInstallerSuccess, "", true},
        {"local install makes no COM call", Apartment::MultiThreaded, true, false, S_OK, S_OK,
         kInstallerSuccess, "", false},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed between cases: the one that writes links comes just before the local install,
        // which must find none.
        DeleteOurLinks();
        LinkInstaller installer;
        installer.folder = c.folderFails ? std::string() : m_folder;
        installer.createFailure = c.createFailure;
        installer.queryFailure = c.queryFailure;
        installer.SetLocalInstall(c.localInstall);

        int32_t result = -1;
        HRESULT apartmentAfterCall = E_FAIL;
        HRESULT apartmentAfterOwnClose = E_FAIL;
        // Any nonzero start value works; it makes the check fail if the Release below is not
        // reached.
        ULONG referencesLeft = 99;
        OnNewThread([&] {
            HRESULT opened = S_FALSE;
            if (c.openBefore == Apartment::SingleThreaded) opened = CoInitialize(nullptr);
            if (c.openBefore == Apartment::MultiThreaded) {
                opened = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            }
            result = installer.CreateShortcuts();
            apartmentAfterCall = ProbeApartment();
            // Released while the case's own apartment is still open, and before the probe that
            // follows its closing.
            if (installer.keptLink != nullptr) referencesLeft = installer.keptLink->Release();
            // The None case needs its own test, because opened keeps its initial S_FALSE there and
            // SUCCEEDED accepts that.
            if (c.openBefore != Apartment::None && SUCCEEDED(opened)) CoUninitialize();
            apartmentAfterOwnClose = ProbeApartment();
        });

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(installer.ErrorString(), c.message);
        EXPECT_EQ(WideFileExists(DesktopLink()), c.linksWritten);
        EXPECT_EQ(WideFileExists(ProgramsLink()), c.linksWritten);
        // The test's own apartment is still there after the call, untouched ...
        const HRESULT expectedAfterCall = c.openBefore == Apartment::None ? S_OK
                                          : c.openBefore == Apartment::SingleThreaded
                                              ? RPC_E_CHANGED_MODE
                                              : S_FALSE;
        EXPECT_EQ(apartmentAfterCall, expectedAfterCall);
        // ... and closing it once leaves none: every initialisation was matched.
        EXPECT_EQ(apartmentAfterOwnClose, S_OK);
        if (installer.keptLink != nullptr) {
            EXPECT_EQ(referencesLeft, 0u) << "the link object kept a reference";
        }
    }
}

}  // namespace
