#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>
#include <sddl.h>

#include <Poco/Exception.h>

#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "exceptions/src/exceptions.h"
#include "folders/trustedfolder.h"
#include "testsupport.h"

namespace {

constexpr char kThisFileTail[] = "tests/common/crashlog_test.cpp";

std::string TavreneFolder() {
    char common[MAX_PATH] = {};
    SHGetSpecialFolderPathA(nullptr, common, CSIDL_COMMON_APPDATA, FALSE);
    return std::string(common) + "\\Tavrene";
}

// Moves the real Tavrene folder out of the way for the owner's lifetime, then removes what the
// test left there and moves the original back.
class TavreneSetAside {
public:
    TavreneSetAside()
        : m_path(TavreneFolder()),
          m_aside(m_path + ".aside-" + std::to_string(GetCurrentProcessId())) {
        if (testsupport::PathExists(m_path)) {
            m_moved = MoveFileA(m_path.c_str(), m_aside.c_str()) != 0;
        }
    }
    ~TavreneSetAside() {
        testsupport::RemoveIfPresent(m_path);
        if (m_moved) MoveFileA(m_aside.c_str(), m_path.c_str());
    }
    TavreneSetAside(const TavreneSetAside&) = delete;
    TavreneSetAside& operator=(const TavreneSetAside&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::string m_aside;
    bool m_moved = false;
};

// The compiler's path for a source file of this tree, in the same form as this file's __FILE__.
std::string CompiledSourcePath(const std::string& relativePath) {
    std::string self = __FILE__;
    std::string tail = kThisFileTail;
    if (self.find('\\') != std::string::npos) {
        for (char& c : tail) c = c == '/' ? '\\' : c;
    }
    const size_t root = self.size() - tail.size();
    std::string relative = relativePath;
    if (self.find('\\') != std::string::npos) {
        for (char& c : relative) c = c == '/' ? '\\' : c;
    }
    return self.substr(0, root) + relative;
}

// The 1-based line holding the catch site of a wrapped operation, read from its source;
// 0 when the source cannot be read or holds no such line.
int CatchSiteLine(const std::string& relativePath, const std::string& qualifiedName) {
    std::string path = CompiledSourcePath(relativePath);
    // The build writes paths relative to the source root.
    if (!path.empty() && path[0] != '/' && path.find(':') == std::string::npos) {
        path = std::string(VANTOREL_SOURCE_ROOT) + "/" + path;
    }
    if (!path.empty() && path[0] == '/') path = "Z:" + path;  // a Unix path, as Wine maps it
    for (char& c : path) c = c == '/' ? '\\' : c;
    std::ifstream source(path);
    const std::string marker = "TAV_LOGGED_BODY_END(\"" + qualifiedName + "\")";
    std::string line;
    for (int number = 1; std::getline(source, line); ++number) {
        if (line.find(marker) != std::string::npos) return number;
    }
    return 0;
}

// "%c" of the C locale for every second from first to last.
std::set<std::string> TimesBetween(std::time_t first, std::time_t last) {
    std::set<std::string> times;
    for (std::time_t t = first; t <= last; ++t) {
        char text[64] = {};
        std::strftime(text, sizeof(text), "%c", std::localtime(&t));
        times.insert(text);
    }
    return times;
}

// Checks one record against the expected fields; the time must be one of the allowed ones.
void ExpectRecord(const std::string& record, const std::set<std::string>& times,
                  const std::string& kind, const std::string& text, const std::string& file,
                  int line, DWORD thread) {
    static const std::regex timeForm("^\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d: ");
    ASSERT_TRUE(std::regex_search(record, timeForm)) << record;
    const std::string time = record.substr(0, 17);
    EXPECT_EQ(times.count(time), 1u) << "time " << time;
    std::ostringstream expected;
    expected << time << ": " << kind << ": " << text << ", File: " << file << " Line#:" << line
             << " Thread:" << thread << "\r\r\n";
    EXPECT_EQ(record, expected.str());
}

class DerivedRuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CrashLog : public ::testing::Test {
protected:
    TavreneSetAside m_setAside;
};

// --- LogException and the record format ---------------------------------------------------

TEST_F(CrashLog, EachExceptionKindMakesOneRecord) {
    struct Case {
        const char* description;
        std::exception_ptr exception;
        std::string kind;
        std::string text;
    };
    const Poco::FileNotFoundException pocoError("C:\\nowhere\\file.txt");
    const Case cases[] = {
        {"runtime_error", std::make_exception_ptr(std::runtime_error("disk on fire")),
         "std::runtime_error", "disk on fire"},
        {"class derived from runtime_error",
         std::make_exception_ptr(DerivedRuntimeError("derived message")), "std::runtime_error",
         "derived message"},
        {"logic_error", std::make_exception_ptr(std::logic_error("bad logic")), "std::exception",
         "bad logic"},
        {"POCO exception", std::make_exception_ptr(pocoError), "std::exception", pocoError.what()},
        {"int", std::make_exception_ptr(42), "CATCH", ""},
        {"C string", std::make_exception_ptr("not logged as text"), "CATCH", ""},
    };
    const std::string operationName = "Probe::DistinctOperationName";
    for (const Case& c : cases) {
        const std::string before = testsupport::ReadCrashLog();
        const std::time_t start = std::time(nullptr);
        int catchLine = 0;
        try {
            std::rethrow_exception(c.exception);
        } catch (...) {
            catchLine = __LINE__ + 1;
            LogException(operationName.c_str(), __FILE__, catchLine);
        }
        const std::time_t end = std::time(nullptr);

        const std::vector<std::string> records = testsupport::NewCrashLogRecords(before);
        ASSERT_EQ(records.size(), 1u) << c.description;
        ExpectRecord(records[0], TimesBetween(start, end), c.kind, c.text, __FILE__, catchLine,
                     GetCurrentThreadId());
        EXPECT_EQ(records[0].find("DistinctOperationName"), std::string::npos) << c.description;
    }
}

TEST_F(CrashLog, ExceptionInHandIsStillTheSameObjectAfterLogging) {
    const std::exception_ptr original = std::make_exception_ptr(std::runtime_error("kept"));
    const std::runtime_error* originalObject = nullptr;
    try {
        std::rethrow_exception(original);
    } catch (const std::runtime_error& error) {
        originalObject = &error;
    }
    try {
        try {
            std::rethrow_exception(original);
        } catch (...) {
            LogException("Probe::Rethrow", __FILE__, __LINE__);
            throw;
        }
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(&error, originalObject);
        EXPECT_STREQ(error.what(), "kept");
    }
}

TEST_F(CrashLog, RecordCarriesTheIdOfTheCatchingThread) {
    const std::string before = testsupport::ReadCrashLog();
    const std::time_t start = std::time(nullptr);
    DWORD workerThread = 0;
    int catchLine = 0;
    std::thread worker([&] {
        workerThread = GetCurrentThreadId();
        try {
            throw std::runtime_error("from a worker");
        } catch (...) {
            catchLine = __LINE__ + 1;
            LogException("Probe::Worker", __FILE__, catchLine);
        }
    });
    worker.join();
    const std::time_t end = std::time(nullptr);

    ASSERT_NE(workerThread, GetCurrentThreadId());
    const std::vector<std::string> records = testsupport::NewCrashLogRecords(before);
    ASSERT_EQ(records.size(), 1u);
    ExpectRecord(records[0], TimesBetween(start, end), "std::runtime_error", "from a worker",
                 __FILE__, catchLine, workerThread);
}

TEST_F(CrashLog, FirstRecordCreatesTheMissingFolder) {
    ASSERT_FALSE(testsupport::PathExists(m_setAside.Path()));
    try {
        throw std::logic_error("first");
    } catch (...) {
        LogException("Probe::First", __FILE__, __LINE__);
    }
    const DWORD attributes = GetFileAttributesA(m_setAside.Path().c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(testsupport::NewCrashLogRecords("").size(), 1u);
}

// --- Records left by the wrapped installer operations ----------------------------------------

class InjectedFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The exception object that failure holds, so a test can tell it arrived itself, not a copy.
const InjectedFailure* HeldObject(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const InjectedFailure& error) {
        return &error;
    }
}

// An installer whose root folder lookup throws the given exception (this override is no catch
// site of its own).
class ThrowingRootInstaller : public TestInstaller {
public:
    explicit ThrowingRootInstaller(std::exception_ptr failure) : m_failure(std::move(failure)) {}
    int32_t OSGetRootInstallDir(std::string&) override { std::rethrow_exception(m_failure); }

private:
    std::exception_ptr m_failure;
};

constexpr char kInstallLocationsFile[] = "clients/installer/src/installlocations.cpp";
constexpr char kSelfCopyFile[] = "clients/installer/src/selfcopy.cpp";

// A wrapped operation's catch site: its source file and its qualified name.
struct CatchSite {
    std::string file;
    std::string operation;
};

struct WrappedCase {
    const char* description;
    void (*call)(ThrowingRootInstaller&);
    std::vector<CatchSite> sites;  // catch sites passed, innermost first
};

const WrappedCase kWrappedCases[] = {
    {"base install folder",
     [](ThrowingRootInstaller& installer) {
         std::string dir;
         installer.OSGetBaseInstallDir(dir);
     },
     {{kInstallLocationsFile, "ClientInstaller::OSGetBaseInstallDir"}}},
    {"previous install folders",
     [](ThrowingRootInstaller& installer) {
         std::vector<std::string> dirs;
         installer.OSGetPreviousInstallDirs(dirs);
     },
     {{kInstallLocationsFile, "ClientInstaller::OSGetBaseInstallDir"},
      {kInstallLocationsFile, "ClientInstaller::OSGetPreviousInstallDirs"}}},
    {"self-copy", [](ThrowingRootInstaller& installer) { installer.CopyUninstallerAndExecute(); },
     {{kInstallLocationsFile, "ClientInstaller::OSGetBaseInstallDir"},
      {kSelfCopyFile, "ClientInstaller::StartUninstallerCopy"},
      {kSelfCopyFile, "ClientInstaller::CopyUninstallerAndExecute"}}},
};

TEST_F(CrashLog, OneRecordPerWrappedOperationPassedInnermostFirst) {
    // Records name the source relative to the source root, whatever folder the build ran in.
    EXPECT_EQ(CompiledSourcePath(kInstallLocationsFile), kInstallLocationsFile);
    const std::exception_ptr failure = std::make_exception_ptr(InjectedFailure("root lookup broke"));
    const InjectedFailure* failureObject = HeldObject(failure);

    for (const WrappedCase& c : kWrappedCases) {
        ThrowingRootInstaller installer(failure);
        const std::string before = testsupport::ReadCrashLog();
        const std::time_t start = std::time(nullptr);
        bool arrived = false;
        try {
            c.call(installer);
        } catch (const InjectedFailure& error) {
            arrived = true;
            EXPECT_EQ(&error, failureObject) << c.description;
            EXPECT_STREQ(error.what(), "root lookup broke") << c.description;
        }
        const std::time_t end = std::time(nullptr);
        EXPECT_TRUE(arrived) << c.description;

        const std::vector<std::string> records = testsupport::NewCrashLogRecords(before);
        ASSERT_EQ(records.size(), c.sites.size()) << c.description;
        for (size_t i = 0; i < records.size(); ++i) {
            const CatchSite& site = c.sites[i];
            const std::string compiledFile = CompiledSourcePath(site.file);
            const int line = CatchSiteLine(site.file, site.operation);
            ASSERT_NE(line, 0) << "no catch site for " << site.operation << " in "
                               << compiledFile;
            SCOPED_TRACE(std::string(c.description) + ": " + site.operation);
            ExpectRecord(records[i], TimesBetween(start, end), "std::runtime_error",
                         "root lookup broke", compiledFile, line, GetCurrentThreadId());
            const std::string member = site.operation.substr(site.operation.find("::") + 2);
            EXPECT_EQ(records[i].find(member), std::string::npos);
        }
    }
}

// An exception of the quit broadcast's window callback leaves the callback's record and the
// sequence's, in that order, and arrives at the caller itself: it never unwinds through
// EnumWindows, which a 32-bit build cannot cross (the process would end in std::terminate).
int g_callbackCalls = 0;
std::exception_ptr g_callbackFailure;

BOOL CALLBACK ThrowingQuitCallback(HWND, LPARAM) {
    TAV_LOGGED_BODY_BEGIN
    ++g_callbackCalls;
    std::rethrow_exception(g_callbackFailure);
    TAV_LOGGED_BODY_END("SendQuitToClients")
}

class ThrowingBroadcastInstaller : public TestInstaller {
protected:
    WNDENUMPROC QuitBroadcastCallback() override { return ThrowingQuitCallback; }
};

TEST_F(CrashLog, ExceptionOfTheWindowCallbackIsLoggedThereAndInTheSequenceAndArrives) {
    // Two windows of its own, so there is a second window the enumeration must not reach.
    const HWND windows[] = {
        CreateWindowExA(0, "STATIC", "first", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr),
        CreateWindowExA(0, "STATIC", "second", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr)};
    ASSERT_NE(windows[0], nullptr);
    ASSERT_NE(windows[1], nullptr);
    g_callbackFailure = std::make_exception_ptr(InjectedFailure("window callback broke"));
    g_callbackCalls = 0;
    const InjectedFailure* failureObject = HeldObject(g_callbackFailure);

    const std::string before = testsupport::ReadCrashLog();
    const std::time_t start = std::time(nullptr);
    bool arrived = false;
    try {
        ThrowingBroadcastInstaller installer;
        installer.OSDeletePrevInstall();
    } catch (const InjectedFailure& error) {
        arrived = true;
        EXPECT_EQ(&error, failureObject);
    }
    const std::time_t end = std::time(nullptr);
    for (HWND window : windows) DestroyWindow(window);
    EXPECT_TRUE(arrived);
    EXPECT_EQ(g_callbackCalls, 1) << "the enumeration stops at the first exception";

    const std::vector<std::string> records = testsupport::NewCrashLogRecords(before);
    // The callback, then each step of the sequence it passes, innermost first.
    const char* const sequenceSteps[] = {"ClientInstaller::QuitClient", "ClientInstaller::RemoveClient",
                                         "ClientInstaller::OSDeletePrevInstall"};
    ASSERT_EQ(records.size(), 1u + std::size(sequenceSteps));
    const std::string sequenceFile = "clients/installer/src/removalsequence.cpp";
    ExpectRecord(records[0], TimesBetween(start, end), "std::runtime_error",
                 "window callback broke", __FILE__,
                 CatchSiteLine(kThisFileTail, "SendQuitToClients"), GetCurrentThreadId());
    for (size_t i = 0; i < std::size(sequenceSteps); ++i) {
        SCOPED_TRACE(sequenceSteps[i]);
        ExpectRecord(records[i + 1], TimesBetween(start, end), "std::runtime_error",
                     "window callback broke", CompiledSourcePath(sequenceFile),
                     CatchSiteLine(sequenceFile, sequenceSteps[i]), GetCurrentThreadId());
    }
}

// An exception that leaves the entry point is recorded there, then ends the program at once
// with exit code 3 and without the runtime's error dialog, which nobody would ever close.
TEST_F(CrashLog, AnExceptionLeavingTheEntryPointEndsTheProgramWithoutADialog) {
    const std::string before = testsupport::ReadCrashLog();
    testsupport::StartedProcess program =
        testsupport::StartedProcess::Start(testsupport::TestProgramPath("uncaught_exception.exe"), "");
    ASSERT_TRUE(program.ok()) << "error " << program.StartError();
    ASSERT_TRUE(program.WaitForExit(10000)) << "still running: waiting for a person?";
    EXPECT_EQ(program.ExitCode(), kUncaughtExceptionExitCode);
    const std::vector<std::string> records = testsupport::NewCrashLogRecords(before);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(": std::runtime_error: nothing catches this, File: "),
              std::string::npos)
        << records[0];
}

// --- The record's time ------------------------------------------------------------------

TEST(CrashLogTime, DatesPast2038AreWrittenAndUnconvertibleTimesGiveAnEmptyField) {
    struct Case {
        int64_t when;
        const char* datePrefix;  // "" for a time the system cannot convert
    };
    // Noon UTC, so that the local date is the same in every time zone.
    const Case cases[] = {
        {INT64_C(1700000000) - 1700000000 % 86400 + 43200, "11/14/23 "},
        {INT64_C(2147483647) - 2147483647 % 86400 + 43200, "01/19/38 "},
        {INT64_C(2208988800) + 43200, "01/01/40 "},
        {INT64_C(4116787200) + 43200, "06/16/00 "},
        {-1, ""},
        {INT64_C(100000000000000), ""},
    };
    static const std::regex timeForm("^\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d$");
    for (const Case& c : cases) {
        const std::string text = CrashLogTime(c.when);
        if (*c.datePrefix == '\0') {
            EXPECT_EQ(text, "") << c.when;
        } else {
            EXPECT_TRUE(std::regex_match(text, timeForm)) << c.when << ": " << text;
            EXPECT_EQ(text.substr(0, 9), c.datePrefix) << c.when;
        }
    }
}

TEST_F(CrashLog, NoRecordWhenTheFolderCannotBeMadeAndTheExceptionStillPropagates) {
    // A plain file where the folder should be.
    ASSERT_TRUE(testsupport::WriteFileBytes(m_setAside.Path(), "in the way"));
    const std::exception_ptr failure = std::make_exception_ptr(InjectedFailure("unrecorded"));
    const InjectedFailure* failureObject = HeldObject(failure);

    for (const WrappedCase& c : kWrappedCases) {
        ThrowingRootInstaller installer(failure);
        bool arrived = false;
        try {
            c.call(installer);
        } catch (const InjectedFailure& error) {
            arrived = true;
            EXPECT_EQ(&error, failureObject) << c.description;
        }
        EXPECT_TRUE(arrived) << c.description;
    }
    try {
        throw 7;
    } catch (...) {
        LogException("Probe::Blocked", __FILE__, __LINE__);
    }

    const DWORD attributes = GetFileAttributesA(m_setAside.Path().c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(testsupport::ReadFileBytes(m_setAside.Path()), "in the way");
    EXPECT_FALSE(testsupport::PathExists(testsupport::CrashLogPath()));
}

// --- A shared folder that another account prepared --------------------------------------------

constexpr char kLinkFixtures[] = "C:\\vantorel-e2e-links";

void LogOneProbe() {
    try {
        throw std::runtime_error("probe through a prepared folder");
    } catch (...) {
        LogException("Probe::Prepared", __FILE__, __LINE__);
    }
}

// Another account could have made the shared folder, or the log file in it, point wherever it
// chose: no record may land there, the program goes on, and nothing else changes.
TEST_F(CrashLog, NoRecordGoesThroughALinkOrASecondNameAnotherAccountPrepared) {
    const std::string fixtures = kLinkFixtures;
    ASSERT_TRUE(testsupport::PathExists(fixtures + "\\log-target"))
        << "run through tests/e2e/run-with-link-fixtures.sh";
    const std::string targetFile = fixtures + "\\log-target-file.txt";
    const std::string hardLinkBase = fixtures + "\\log-hard-link-appdata";
    const std::string hardLink = hardLinkBase + "\\Tavrene\\CrashLog.txt";
    ASSERT_TRUE(CreateHardLinkA(hardLink.c_str(), targetFile.c_str(), nullptr));

    struct Case {
        const char* description;
        std::string commonAppData;  // its Tavrene folder is the one prepared
    };
    const Case cases[] = {
        {"the folder is a link to another folder", fixtures + "\\log-folder-link-appdata"},
        {"the log file is a link to a file elsewhere", fixtures + "\\log-file-link-appdata"},
        {"the log file is a second name of a file elsewhere", hardLinkBase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        const testsupport::ShellFolderOverride common("Common AppData", c.commonAppData,
                                                      HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(common.Set());
        LogOneProbe();
        EXPECT_FALSE(testsupport::PathExists(fixtures + "\\log-target\\CrashLog.txt"));
        EXPECT_EQ(testsupport::ReadFileBytes(targetFile), "chosen by another account");
    }

    // The same call with a plain folder there writes its record: the cases above were reached.
    const std::string plainBase = fixtures + "\\log-plain-appdata";
    ASSERT_TRUE(testsupport::MakeFolders(plainBase));
    const testsupport::ShellFolderOverride common("Common AppData", plainBase, HKEY_LOCAL_MACHINE);
    LogOneProbe();
    const std::string written = testsupport::ReadFileBytes(plainBase + "\\Tavrene\\CrashLog.txt");
    EXPECT_NE(written.find("probe through a prepared folder"), std::string::npos) << written;
    EXPECT_FALSE(testsupport::PathExists(m_setAside.Path()));
}

// The file is opened relative to the folder that was checked and is held: when the folder's
// path names another folder after the checks (here its parent is renamed and a new folder put
// where it was), nothing is created in that other folder.
TEST(CheckedFolder, TheFileIsMadeInTheHeldFolderNotWhereItsPathNowLeads) {
    const std::string fixtures = kLinkFixtures;
    ASSERT_TRUE(testsupport::PathExists(fixtures)) << "run through tests/e2e/run-with-link-fixtures.sh";
    const std::string base = fixtures + "\\held-base";
    const std::string moved = fixtures + "\\held-moved";
    testsupport::RemoveIfPresent(base);
    testsupport::RemoveIfPresent(moved);
    ASSERT_TRUE(testsupport::MakeFolders(base + "\\Tavrene"));

    {
        const CheckedFolder folder = OpenCheckedFolder(testsupport::AnsiToWide(base + "\\Tavrene"));
        ASSERT_TRUE(folder.handle) << "the plain folder failed its checks";
        if (!MoveFileA(base.c_str(), moved.c_str())) {
            const DWORD error = GetLastError();
            testsupport::RemoveIfPresent(base);
            GTEST_SKIP() << "the system keeps the held folder's parent from being renamed (error "
                         << error << "), so its path cannot name another folder";
        }
        ASSERT_TRUE(testsupport::MakeFolders(base + "\\Tavrene"));

        const tavrene::UniqueHandle file = OpenInCheckedFolderForAppend(folder, L"CrashLog.txt");
        EXPECT_FALSE(testsupport::PathExists(base + "\\Tavrene\\CrashLog.txt"))
            << "the file was opened through the path again";
        EXPECT_TRUE(testsupport::PathExists(moved + "\\Tavrene\\CrashLog.txt"));
        // Its final path is no longer the checked one: the records are not written.
        EXPECT_FALSE(file);
    }
    testsupport::RemoveIfPresent(base);
    testsupport::RemoveIfPresent(moved);
}

// In a folder left as it was checked, the file is created once, then opened for appending;
// a name that is not one plain name creates nothing.
TEST(CheckedFolder, AppendsToTheFileByItsNameAndRefusesOtherNames) {
    const std::string fixtures = kLinkFixtures;
    ASSERT_TRUE(testsupport::PathExists(fixtures)) << "run through tests/e2e/run-with-link-fixtures.sh";
    const std::string base = fixtures + "\\held-plain";
    testsupport::RemoveIfPresent(base);
    ASSERT_TRUE(testsupport::MakeFolders(base + "\\Tavrene\\sub"));
    auto folder = std::make_unique<CheckedFolder>(
        OpenCheckedFolder(testsupport::AnsiToWide(base + "\\Tavrene")));
    ASSERT_TRUE(folder->handle);

    for (const char* text : {"first ", "second"}) {
        const tavrene::UniqueHandle file = OpenInCheckedFolderForAppend(*folder, L"CrashLog.txt");
        ASSERT_TRUE(file) << text;
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file.get(), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr));
    }
    EXPECT_EQ(testsupport::ReadFileBytes(base + "\\Tavrene\\CrashLog.txt"), "first second");

    for (const wchar_t* name : {L"", L".", L"..", L"..\\CrashLog.txt", L"sub\\CrashLog.txt",
                                L"sub/CrashLog.txt", L"CrashLog.txt:stream"}) {
        EXPECT_FALSE(OpenInCheckedFolderForAppend(*folder, name))
            << testing::PrintToString(std::wstring(name));
    }
    EXPECT_FALSE(testsupport::PathExists(base + "\\CrashLog.txt"));
    EXPECT_FALSE(testsupport::PathExists(base + "\\Tavrene\\sub\\CrashLog.txt"));
    // A folder that failed its checks opens nothing.
    EXPECT_FALSE(OpenInCheckedFolderForAppend(CheckedFolder{}, L"CrashLog.txt"));
    folder.reset();
    testsupport::RemoveIfPresent(base);
}

// SIDs as text, "user" for the account the test runs as.
TEST(TrustedFolderOwner, OnlyTheAdministratorsSystemAndTheCurrentUser) {
    HANDLE tokenHandle = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tokenHandle));
    const tavrene::UniqueHandle token(tokenHandle);
    BYTE userBuffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)] = {};
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token.get(), TokenUser, userBuffer, sizeof(userBuffer), &size));
    const PSID user = reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid;

    struct Case {
        const char* owner;
        bool trusted;
    };
    const Case cases[] = {
        {"S-1-5-32-544", true},            // administrators
        {"S-1-5-18", true},                // SYSTEM
        {"user", true},
        {"S-1-5-21-1-2-3-1001", false},    // another account
        {"S-1-1-0", false},                // everyone
        {"S-1-5-32-545", false},           // users
        {"S-1-5-11", false},               // authenticated users
        {"S-1-5-32-544-1", false},         // not the administrators, though it starts so
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner);
        PSID converted = nullptr;
        const bool isUser = std::string(c.owner) == "user";
        if (!isUser) {
            ASSERT_TRUE(ConvertStringSidToSidA(c.owner, &converted));
        }
        const tavrene::UniqueLocal<void> owned(converted);
        const PSID owner = isUser ? user : converted;
        EXPECT_EQ(IsTrustedFolderOwner(owner, user), c.trusted);
        // Without a current user only the two machine-wide owners remain.
        EXPECT_EQ(IsTrustedFolderOwner(owner, nullptr), c.trusted && !isUser);
    }
    EXPECT_FALSE(IsTrustedFolderOwner(nullptr, user));
}

}  // namespace
