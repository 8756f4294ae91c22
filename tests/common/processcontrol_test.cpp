#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process/processcontrol.h"
#include "testsupport.h"

namespace {

using tavrene::EnvironmentMap;
using tavrene::kProcessFailure;
using tavrene::ProcessControl;

// Given without ".exe", so each search by this name also relies on the extension being optional.
constexpr char kClientImage[] = "VantorelClient";
// Put into an output before a call. Finding it afterwards shows that the call left the output
// alone; finding 0 shows that the call itself wrote the 0.
constexpr uint32_t kUntouched = 0xDEADBEEF;
// Ids that no process can have: 0 is refused by OpenProcess, and ids are small multiples of 4.
constexpr uint32_t kImpossibleIds[] = {0, 0x7FFFFFF0};

std::string ClientPath() { return testsupport::TestProgramPath("VantorelClient.exe"); }
// In these tests its arguments are the exit code and, optionally, how long it runs in
// milliseconds: "3 400" ends with code 3 after about 400 ms.
std::string ConsolePath() { return testsupport::TestProgramPath("console_exit.exe"); }

// A process found by id: the handle keeps its id from being reused, and the process is
// terminated when the owner goes away if it still runs.
class OpenedProcess {
public:
    // SYNCHRONIZE serves the waits, PROCESS_TERMINATE the destructor, and the query and read
    // rights the exit code and image path. Opening fails for id 0, which is what a launch that
    // started nothing gives; the object then holds no handle and its methods return fallback
    // values, so ok() has to be checked before those mean anything.
    explicit OpenedProcess(uint32_t id)
        : m_handle(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION |
                                   PROCESS_VM_READ,
                               FALSE, id)) {}
    ~OpenedProcess() {
        // A wait of 0 ms only asks: WAIT_TIMEOUT means the process still runs, and one that has
        // ended keeps its own exit code.
        if (m_handle && WaitForSingleObject(m_handle.get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(m_handle.get(), 99);
            // TerminateProcess returns before the process is gone. Without this wait its image
            // file and current folder could still be in use when the scratch folder is removed.
            WaitForSingleObject(m_handle.get(), 5000);
        }
    }
    bool ok() const { return static_cast<bool>(m_handle); }
    // False means either that the time ran out or that no process was opened.
    bool WaitForExit(DWORD timeoutMs) {
        return m_handle && WaitForSingleObject(m_handle.get(), timeoutMs) == WAIT_OBJECT_0;
    }
    DWORD ExitCode() const {
        // STILL_ACTIVE is also the answer without a handle, so a check that a process is still
        // running proves something only after ok().
        DWORD code = STILL_ACTIVE;
        if (m_handle) GetExitCodeProcess(m_handle.get(), &code);
        return code;
    }
    std::wstring ImagePath() const {
        wchar_t path[MAX_PATH] = {};
        // A null module asks for the program file of the process. When the path cannot be read the
        // zeroed buffer gives an empty string, which then fails the comparison with the expected
        // path.
        if (m_handle) K32GetModuleFileNameExW(m_handle.get(), nullptr, path, MAX_PATH);
        return path;
    }

private:
    // Members are destroyed after the destructor's body, so the handle is still open while the
    // body ends the process.
    tavrene::UniqueHandle m_handle;
};

std::vector<DWORD> ProcessSnapshot() {
    std::vector<DWORD> ids(1024);
    DWORD bytes = 0;
    // The count comes back in bytes, not entries: 800 bytes are 200 ids. The order the system gave
    // is kept, because one test compares positions in it.
    K32EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes);
    ids.resize(bytes / sizeof(DWORD));
    return ids;
}

// Lines of a text file, without line ends; UTF-16 text (what the stand-in client's C library
// writes) is turned into ANSI text first.
std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = testsupport::ReadFileBytes(path);
    // A zero byte is the sign of UTF-16, where each ASCII character has a zero high byte. ANSI
    // text, such as the command shell's redirected output, holds none and is used as it is.
    if (text.find('\0') != std::string::npos) {
        std::wstring wide;
        // The low byte comes first: 0x41 0x00 becomes U+0041. The casts to unsigned char keep
        // bytes from 0x80 up from being sign-extended into the other half. An odd last byte, as
        // when the child is in the middle of writing, is left out.
        for (size_t i = 0; i + 1 < text.size(); i += 2) {
            wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(text[i]) |
                                                (static_cast<unsigned char>(text[i + 1]) << 8)));
        }
        // Two ANSI bytes for each UTF-16 unit is room enough for a double-byte code page; the text
        // is then cut to the length really converted, or to nothing if the conversion fails.
        text.assign(wide.size() * 2, '\0');
        const int length =
            WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), &text[0],
                                static_cast<int>(text.size()), nullptr, nullptr);
        text.resize(length > 0 ? length : 0);
    }
    size_t start = 0;
    // "a\r\nb" gives "a" and "b": the first line ends at index 2 and loses its '\r', the next
    // starts at 3 and ends with the text. A line end at the very end of the text adds no empty
    // line, while empty lines in between are kept.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The file is read before the clock is looked at, so it is checked at least once even with a
// time-out of 0. It is read afresh each round because the child may still be writing: a
// half-written line simply does not match yet.
bool WaitForFileLine(const std::string& path, const std::string& line, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    do {
        if (Contains(ReadLines(path), line)) return true;
        Sleep(20);
    } while (GetTickCount64() < deadline);
    return false;
}

// Image paths reported by the system can differ in letter case from the ones a test put together,
// so both sides of such a comparison pass through here.
std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
    return text;
}

// Copies each byte into one wide character, which is right for ASCII only. The tests with other
// characters therefore widen just the scratch path here and append the rest as a wide literal or
// through AnsiToWide.
std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Every test starts and ends with no stand-in client running.
class ProcessControlTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::EndAllStandInClients(); }
    void TearDown() override {
        // The clients go first: Windows does not delete the image file or the current folder of a
        // running process, and both can lie in the scratch folder.
        testsupport::EndAllStandInClients();
        testsupport::RemoveIfPresent(m_scratch);
    }
    // GoogleTest builds a new fixture object for each test, so each test asks for its own scratch
    // folder and process control.
    const std::string m_scratch = testsupport::NewScratchFolder("process");
    ProcessControl m_processes;
};

// --- Image names -----------------------------------------------------------------------

TEST(ImageNameMatches, ExtensionIsOptionalAndLetterCaseIgnored) {
    struct Case {
        std::wstring image;
        std::string wanted;
        bool matches;
    };
    // The rows agree with one reading: take a single ".exe" off the wanted name, and the image
    // must be what is left, with or without one ".exe". So wanted "VantorelClient.exe.exe" leaves
    // "VantorelClient.exe", which matches that image, while image "VantorelClient.exe.exe" has one
    // extension too many for wanted "VantorelClient".
    const Case cases[] = {
        {L"VantorelClient.exe", "VantorelClient", true},
        {L"VantorelClient.exe", "VantorelClient.exe", true},
        {L"VantorelClient.exe", "vantorelclient", true},
        {L"VantorelClient.exe", "VANTORELCLIENT.EXE", true},
        {L"VANTORELCLIENT.EXE", "VantorelClient", true},
        {L"VantorelClient", "VantorelClient.exe", true},
        {L"VantorelClient", "vantorelclient", true},
        {L"VantorelClient.com", "VantorelClient", false},
        {L"VantorelClient.exe", "VantorelClient.com", false},
        {L"VantorelClient.exe", "C:\\Clients\\VantorelClient.exe", false},
        {L"VantorelClient.exe", "VantorelClien", false},
        {L"VantorelClient.exe", "VantorelClient.exe.exe", true},
        {L"VantorelClient.exe.exe", "VantorelClient", false},
        {L"VantorelClient.exe", "", false},
        // Only a to z change case: U+00E9 matches its own UTF-8 bytes, never U+00C9's.
        {L"caf\u00E9.exe", "CAF\xC3\xA9", true},
        {L"caf\u00E9.exe", "caf\xC3\x89", false},
        // The strict conversion stops at an unpaired surrogate and keeps what came before.
        {std::wstring(L"ab") + wchar_t(0xD800) + L"cd.exe", "ab", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tavrene::ImageNameMatches(c.image, c.wanted), c.matches)
            << "wanted \"" << c.wanted << "\" case " << (&c - cases);
    }
}

// --- Finding and terminating by name --------------------------------------------------------

TEST_F(ProcessControlTest, FindWithNoneRunningWritesZero) {
    uint32_t id = kUntouched;
    // Finding nothing is a success with id 0, not a failure, so callers have to look at the id.
    // Terminating by a name that nobody has also succeeds.
    EXPECT_EQ(m_processes.FindProcessByName(kClientImage, &id), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(m_processes.TerminateProcessesByName(kClientImage), 0);
}

TEST_F(ProcessControlTest, TwoClientsAreFoundLastInSnapshotOrderAndBothTerminated) {
    testsupport::StartedProcess first = testsupport::StartStandInClient(ClientPath(), "");
    testsupport::StartedProcess second = testsupport::StartStandInClient(ClientPath(), "");
    ASSERT_TRUE(first.ok()) << "error " << first.StartError();
    ASSERT_TRUE(second.ok()) << "error " << second.StartError();

    const std::vector<DWORD> snapshot = ProcessSnapshot();
    const auto firstAt = std::find(snapshot.begin(), snapshot.end(), first.Id());
    const auto secondAt = std::find(snapshot.begin(), snapshot.end(), second.Id());
    ASSERT_NE(firstAt, snapshot.end());
    ASSERT_NE(secondAt, snapshot.end());
    const uint32_t later = firstAt > secondAt ? first.Id() : second.Id();

    for (const char* name : {"VantorelClient", "vantorelclient.EXE"}) {
        uint32_t id = kUntouched;
        EXPECT_EQ(m_processes.FindProcessByName(name, &id), 0) << name;
        EXPECT_EQ(id, later) << name;
    }

    EXPECT_EQ(m_processes.TerminateProcessesByName(kClientImage), 0);
    ASSERT_TRUE(first.WaitForExit(5000));
    ASSERT_TRUE(second.WaitForExit(5000));
    EXPECT_EQ(first.ExitCode(), 1u);
    EXPECT_EQ(second.ExitCode(), 1u);

    uint32_t id = kUntouched;
    EXPECT_EQ(m_processes.FindProcessByName(kClientImage, &id), 0);
    EXPECT_EQ(id, 0u);
}

// A 32-bit caller cannot read a 64-bit process's module names; its image name still names it.
TEST_F(ProcessControlTest, ClientOfTheOtherBitnessIsFoundAndTerminated) {
    const std::string peerClient = testsupport::PeerProgramPath("VantorelClient.exe");
    if (peerClient.empty()) GTEST_SKIP() << testsupport::kNoPeerPrograms;
    testsupport::StartedProcess client = testsupport::StartStandInClient(peerClient, "");
    ASSERT_TRUE(client.ok()) << peerClient << ": error " << client.StartError();
    BOOL clientIsWow64 = FALSE;
    // Windows reports TRUE for a 32-bit process on a 64-bit system. A 32-bit peer must therefore
    // give TRUE and a 64-bit one FALSE; otherwise the test would not be exercising the other
    // bitness at all.
    IsWow64Process(client.Handle(), &clientIsWow64);
    EXPECT_EQ(clientIsWow64 != FALSE, testsupport::kPeerBits == 32) << "the client's bitness";

    for (const char* name : {"VantorelClient", "VANTORELCLIENT.exe"}) {
        uint32_t id = kUntouched;
        EXPECT_EQ(m_processes.FindProcessByName(name, &id), 0) << name;
        EXPECT_EQ(id, client.Id()) << name;
    }
    EXPECT_EQ(m_processes.TerminateProcessesByName(kClientImage), 0);
    ASSERT_TRUE(client.WaitForExit(5000));
    EXPECT_EQ(client.ExitCode(), 1u);
    uint32_t id = kUntouched;
    EXPECT_EQ(m_processes.FindProcessByName(kClientImage, &id), 0);
    EXPECT_EQ(id, 0u);
}

TEST_F(ProcessControlTest, OtherImageNamesAreLeftRunning) {
    testsupport::StartedProcess console =
        testsupport::StartedProcess::Start(ConsolePath(), "0 10000");
    ASSERT_TRUE(console.ok()) << "error " << console.StartError();
    EXPECT_EQ(m_processes.TerminateProcessesByName(kClientImage), 0);
    EXPECT_FALSE(console.WaitForExit(300));

    uint32_t id = kUntouched;
    EXPECT_EQ(m_processes.FindProcessByName("console_exit", &id), 0);
    EXPECT_EQ(id, console.Id());
}

// --- Waiting --------------------------------------------------------------------------------

TEST_F(ProcessControlTest, WaitReportsTheExitCodeAndStillActiveAs254) {
    struct Case {
        const char* arguments;
        uint32_t timeoutMs;
        uint32_t expectedCode;
    };
    // 259 is the value of STILL_ACTIVE, so a process that really ended with 259 is reported as
    // kExitCodeStillRunning, just like one that still runs: the code alone does not tell the two
    // apart. "3 400" is there to have a process that normally still runs when the wait begins.
    const Case cases[] = {
        {"7", INFINITE, 7},
        {"3 400", INFINITE, 3},
        {"0", 10000, 0},
        {"259", INFINITE, tavrene::kExitCodeStillRunning},
    };
    for (const Case& c : cases) {
        testsupport::StartedProcess process = testsupport::StartedProcess::Start(ConsolePath(),
                                                                                 c.arguments);
        ASSERT_TRUE(process.ok()) << c.arguments;
        uint32_t code = kUntouched;
        EXPECT_EQ(m_processes.WaitForProcessExit(process.Id(), &code, c.timeoutMs), 0)
            << c.arguments;
        EXPECT_EQ(code, c.expectedCode) << c.arguments;
        // A wait of 0 ms shows that the process had ended by the time the call returned, also in
        // the 259 row, whose code would suggest otherwise.
        EXPECT_TRUE(process.WaitForExit(0)) << c.arguments;
    }
}

TEST_F(ProcessControlTest, WaitOnARunningProcessTimesOutWith254) {
    testsupport::StartedProcess client = testsupport::StartStandInClient(ClientPath(), "");
    ASSERT_TRUE(client.ok()) << "error " << client.StartError();
    const ULONGLONG start = GetTickCount64();
    uint32_t code = kUntouched;
    EXPECT_EQ(m_processes.WaitForProcessExit(client.Id(), &code, 300), 0);
    EXPECT_GE(GetTickCount64() - start, 250u);
    EXPECT_EQ(code, tavrene::kExitCodeStillRunning);
    EXPECT_EQ(client.ExitCode(), static_cast<DWORD>(STILL_ACTIVE));
}

TEST_F(ProcessControlTest, WaitOnAnIdThatCannotBeOpenedFails) {
    for (uint32_t id : kImpossibleIds) {
        uint32_t code = kUntouched;
        EXPECT_EQ(m_processes.WaitForProcessExit(id, &code, 100), kProcessFailure) << id;
        // On this failure the output stays as it was, unlike in GetProcessState and LaunchProcess,
        // which write theirs even for an id or program that is not there.
        EXPECT_EQ(code, kUntouched) << id;
    }
}

// --- State and termination by id --------------------------------------------------------------

TEST_F(ProcessControlTest, StateIsZeroWhileRunningAndFiveAfterwards) {
    testsupport::StartedProcess process = testsupport::StartedProcess::Start(ConsolePath(), "0 500");
    ASSERT_TRUE(process.ok()) << "error " << process.StartError();
    uint32_t state = kUntouched;
    EXPECT_EQ(m_processes.GetProcessState(process.Id(), &state), 0);
    EXPECT_EQ(state, tavrene::kProcessRunning);

    // The handle held by the test keeps the id from being given to another process.
    ASSERT_TRUE(process.WaitForExit(10000));
    state = kUntouched;
    EXPECT_EQ(m_processes.GetProcessState(process.Id(), &state), 0);
    EXPECT_EQ(state, tavrene::kProcessNotRunning);

    for (uint32_t id : kImpossibleIds) {
        state = kUntouched;
        EXPECT_EQ(m_processes.GetProcessState(id, &state), 0) << id;
        EXPECT_EQ(state, tavrene::kProcessNotRunning) << id;
    }
}

TEST_F(ProcessControlTest, KillEndsTheProcessWithExitCodeOne) {
    testsupport::StartedProcess client = testsupport::StartStandInClient(ClientPath(), "");
    ASSERT_TRUE(client.ok()) << "error " << client.StartError();
    EXPECT_EQ(m_processes.KillProcess(client.Id()), 0);
    ASSERT_TRUE(client.WaitForExit(5000));
    EXPECT_EQ(client.ExitCode(), 1u);

    // Never there: nothing to terminate.
    for (uint32_t id : kImpossibleIds) {
        EXPECT_EQ(m_processes.KillProcess(id), kProcessFailure) << id;
        EXPECT_EQ(m_processes.TerminateProcessById(id), kProcessFailure) << id;
    }
}

// --- Launching ----------------------------------------------------------------------------------

TEST(BuildCommandLine, ProgramIsQuotedOnlyWhenItHoldsABlankAndIsNotQuotedYet) {
    struct Case {
        std::string program;
        std::string arguments;
        std::string expected;
    };
    // The blank after the program stays even when there are no arguments, and with both texts
    // empty it is the whole result. Arguments go in unchanged, so quotes inside them are up to the
    // caller, as with the record paths in the launch tests.
    const Case cases[] = {
        {"C:\\Tools\\prog.exe", "-a -b", "C:\\Tools\\prog.exe -a -b"},
        {"C:\\Tools\\prog.exe", "", "C:\\Tools\\prog.exe "},
        {"C:\\Program Files\\prog.exe", "-a", "\"C:\\Program Files\\prog.exe\" -a"},
        {"C:\\Program Files\\prog.exe", "", "\"C:\\Program Files\\prog.exe\" "},
        {"\"C:\\Program Files\\prog.exe\"", "-a", "\"C:\\Program Files\\prog.exe\" -a"},
        {"\"C:\\Tools\\prog.exe\"", "x", "\"C:\\Tools\\prog.exe\" x"},
        {"", "", " "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tavrene::BuildCommandLine(c.program, c.arguments), c.expected) << c.program;
    }
}

TEST(BuildEnvironmentBlock, EntriesInMapOrderEachEndedByNulThenOneMoreNul) {
    using namespace std::string_literals;
    struct Case {
        EnvironmentMap environment;
        std::string expected;
    };
    // The s suffix keeps the whole literal; as a plain C string it would end at the first NUL. In
    // the second row "b" is listed first but "A" comes out first, because the map sorts its keys
    // and 'A' (0x41) is below 'b' (0x62). An empty value keeps its entry, as "EMPTY=".
    const Case cases[] = {
        {{{"ONE", "1"}}, "ONE=1\0\0"s},
        {{{"b", "2"}, {"A", "1"}}, "A=1\0b=2\0\0"s},
        {{{"EMPTY", ""}, {"WITH", "a=b c"}}, "EMPTY=\0WITH=a=b c\0\0"s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tavrene::BuildEnvironmentBlock(c.environment), c.expected);
    }
}

TEST_F(ProcessControlTest, GuiProgramLaunchSucceedsAndWritesItsId) {
    const std::string record = m_scratch + "\\record.txt";
    for (bool detached : {false, true}) {
        // Removed before each round, so that a "started" found later comes from this round's
        // client and not from the previous one.
        testsupport::RemoveIfPresent(record);
        uint32_t id = 0;
        EXPECT_EQ(m_processes.LaunchProcess(ClientPath(), &id, "--record \"" + record + "\"", "",
                                            {}, detached),
                  0)
            << detached;
        ASSERT_NE(id, 0u);
        // Goes out of scope at the end of the round and ends the client, so the second launch does
        // not run beside the first.
        OpenedProcess launched(id);
        ASSERT_TRUE(launched.ok());
        EXPECT_TRUE(WaitForFileLine(record, "started", 5000));
        EXPECT_EQ(Lower(launched.ImagePath()), Lower(Wide(ClientPath())));
        EXPECT_EQ(launched.ExitCode(), static_cast<DWORD>(STILL_ACTIVE));
    }
}

TEST_F(ProcessControlTest, ConsoleProgramStartsButTheLaunchFails) {
    for (bool detached : {false, true}) {
        const ULONGLONG start = GetTickCount64();
        uint32_t id = 0;
        // The launch fails because a console program has no message queue for the input-idle wait.
        // The id is written and the program runs on regardless, so a caller must not take this
        // failure to mean that nothing was started.
        EXPECT_EQ(m_processes.LaunchProcess(ConsolePath(), &id, "4 1500", "", {}, detached),
                  kProcessFailure)
            << detached;
        // The input-idle wait fails at once instead of using its 10 s.
        EXPECT_LT(GetTickCount64() - start, testsupport::ScaledMs(1000));
        ASSERT_NE(id, 0u);
        OpenedProcess launched(id);
        ASSERT_TRUE(launched.ok());
        uint32_t code = kUntouched;
        // The program still has most of its 1.5 s left, and the handle held above keeps the id
        // valid until the wait has read the code.
        EXPECT_EQ(m_processes.WaitForProcessExit(id, &code, 10000), 0);
        EXPECT_EQ(code, 4u) << detached;
    }
}

// The texts are UTF-8: a program and a working folder under a name the ANSI code page cannot
// hold start as named.
TEST_F(ProcessControlTest, ProgramAndWorkingFolderOutsideTheAnsiCodePageAreUsedAsNamed) {
    // 0xC5 0x82 is U+0142 and 0xC3 0xB3 is U+00F3 in UTF-8, the two characters that the wide name
    // below spells out, so both strings name the same folder.
    const std::string folder = m_scratch + "\\o\xC5\x82\xC3\xB3wek";  // "ołówek" in UTF-8
    const std::wstring wideFolder = Wide(m_scratch) + L"\\o\u0142\u00F3wek";
    BOOL lossy = FALSE;
    char ansi[MAX_PATH] = {};
    // Without WC_NO_BEST_FIT_CHARS a similar letter could stand in for one the code page lacks,
    // and lossy would stay FALSE although the name had changed.
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wideFolder.c_str(), -1, ansi, MAX_PATH,
                        nullptr, &lossy);
    if (!lossy) GTEST_SKIP() << "the ANSI code page holds the folder's name";
    ASSERT_TRUE(CreateDirectoryW(wideFolder.c_str(), nullptr));
    const std::wstring wideProgram = wideFolder + L"\\VantorelClient.exe";
    ASSERT_TRUE(CopyFileW(Wide(ClientPath()).c_str(), wideProgram.c_str(), FALSE));

    uint32_t id = 0;
    EXPECT_EQ(m_processes.LaunchProcess(folder + "\\VantorelClient.exe", &id,
                                        "--record relative.txt", folder, {}, false),
              0);
    ASSERT_NE(id, 0u);
    OpenedProcess launched(id);
    ASSERT_TRUE(launched.ok());
    EXPECT_EQ(Lower(launched.ImagePath()), Lower(wideProgram));
    // The record named relative to the working folder appears there.
    const std::wstring record = wideFolder + L"\\relative.txt";
    // Polled here by its wide name, because WaitForFileLine takes a narrow path and such a path
    // cannot hold this folder's name.
    const ULONGLONG deadline = GetTickCount64() + testsupport::ScaledMs(5000);
    while (GetFileAttributesW(record.c_str()) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < deadline) {
        Sleep(20);
    }
    EXPECT_NE(GetFileAttributesW(record.c_str()), INVALID_FILE_ATTRIBUTES);
}

// A text that is not UTF-8 starts nothing, not even the program its bytes name in the ANSI
// code page.
TEST_F(ProcessControlTest, TextThatIsNotUtf8FailsTheLaunchAndStartsNothing) {
    // In UTF-8 the byte 0xE9 opens a sequence of three bytes; the backslash that follows it in the
    // paths below is no continuation byte, so the text is invalid.
    const std::string ansiName = "caf\xE9";  // "café" in the Western code pages, not UTF-8
    const std::wstring wideName = testsupport::AnsiToWide(ansiName);
    if (wideName.empty()) GTEST_SKIP() << "the ANSI code page has no character 0xE9";
    const std::wstring wideFolder = Wide(m_scratch) + L"\\" + wideName;
    ASSERT_TRUE(CreateDirectoryW(wideFolder.c_str(), nullptr));
    // The client really lies where the bytes lead when read as ANSI. A launch that fell back to
    // the code page would thus find it, start it and leave a record.
    ASSERT_TRUE(CopyFileW(Wide(ClientPath()).c_str(), (wideFolder + L"\\VantorelClient.exe").c_str(), FALSE));
    const std::string record = m_scratch + "\\record.txt";
    const std::string recordArgument = "--record \"" + record + "\"";

    struct Case {
        const char* what;
        std::string program;
        std::string arguments;
        std::string folder;
    };
    // Each row spoils one text and keeps the others valid, so the refusal can only be due to that
    // one. 0xFF occurs nowhere in UTF-8. The environment takes its turn after the loop.
    const Case cases[] = {
        {"program", m_scratch + "\\" + ansiName + "\\VantorelClient.exe", recordArgument, ""},
        {"arguments", ClientPath(), recordArgument + " --title \xFF", ""},
        {"working folder", ClientPath(), recordArgument, m_scratch + "\\" + ansiName},
    };
    for (const Case& c : cases) {
        uint32_t id = kUntouched;
        EXPECT_EQ(m_processes.LaunchProcess(c.program, &id, c.arguments, c.folder, {}, false),
                  kProcessFailure)
            << c.what;
        EXPECT_EQ(id, 0u) << c.what;
    }
    uint32_t id = kUntouched;
    EXPECT_EQ(m_processes.LaunchProcess(ClientPath(), &id, recordArgument, "", {{"NAME", "\xFF"}}, false),
              kProcessFailure);
    EXPECT_EQ(id, 0u);
    // Gives a client started by mistake time to write its record; checked at once, the missing
    // file would prove little.
    Sleep(300);
    EXPECT_FALSE(testsupport::PathExists(record)) << "a launch started a program";
}

TEST_F(ProcessControlTest, MissingProgramFailsWithNoId) {
    // A launch that started nothing writes id 0, while the failed launch of a console program
    // leaves a real id. The id, not the status, tells the two apart.
    uint32_t id = kUntouched;
    EXPECT_EQ(m_processes.LaunchProcess(m_scratch + "\\absent.exe", &id, "", "", {}, false),
              kProcessFailure);
    EXPECT_EQ(id, 0u);
}

TEST_F(ProcessControlTest, ProgramPathWithABlankIsStartedItself) {
    // Unquoted, "<scratch>\with blank\VantorelClient.exe" would start "<scratch>\with.exe".
    const std::string folder = m_scratch + "\\with blank";
    const std::string program = folder + "\\VantorelClient.exe";
    const std::string decoy = m_scratch + "\\with.exe";
    ASSERT_TRUE(testsupport::MakeFolders(folder));
    ASSERT_TRUE(CopyFileA(ClientPath().c_str(), program.c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(ClientPath().c_str(), decoy.c_str(), FALSE));
    const std::string record = m_scratch + "\\record.txt";
    const std::string arguments = "--record \"" + record + "\"";

    {
        // The decoy really is what an unquoted command line starts.
        std::string unquoted = program + " " + arguments;
        // With no application name, CreateProcess tries the command line up to each blank in turn
        // and adds ".exe": "<scratch>\with" becomes "<scratch>\with.exe", which exists and wins
        // over the longer path.
        STARTUPINFOA startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION created = {};
        ASSERT_TRUE(CreateProcessA(nullptr, &unquoted[0], nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &created));
        CloseHandle(created.hThread);
        // Opened before created.hProcess is closed, so that a handle exists throughout and the id
        // cannot pass to another process. It ends the decoy at the close of this block, before the
        // launches below.
        OpenedProcess decoyProcess(created.dwProcessId);
        // The image path can be read only once the new process has set up its list of modules; a
        // client waiting for input is past that point.
        WaitForInputIdle(created.hProcess, 10000);
        CloseHandle(created.hProcess);
        ASSERT_EQ(Lower(decoyProcess.ImagePath()), Lower(Wide(decoy)));
    }

    for (const std::string& given : {program, "\"" + program + "\""}) {
        testsupport::RemoveIfPresent(record);
        uint32_t id = 0;
        EXPECT_EQ(m_processes.LaunchProcess(given, &id, arguments, "", {}, false), 0) << given;
        ASSERT_NE(id, 0u) << given;
        OpenedProcess launched(id);
        EXPECT_EQ(Lower(launched.ImagePath()), Lower(Wide(program))) << given;
        ASSERT_TRUE(WaitForFileLine(record, "started", 5000)) << given;
        // The blank did not split the program path into an argument.
        EXPECT_EQ(ReadLines(record), std::vector<std::string>{"started"}) << given;
    }
}

TEST_F(ProcessControlTest, WorkingFolderIsTheChildsCurrentFolder) {
    uint32_t id = 0;
    EXPECT_EQ(m_processes.LaunchProcess(ClientPath(), &id, "--record relative.txt", m_scratch, {},
                                        false),
              0);
    // Declared before the wait so that the client ends on leaving the test: m_scratch is its
    // current folder and cannot be deleted while it runs.
    OpenedProcess launched(id);
    EXPECT_TRUE(WaitForFileLine(m_scratch + "\\relative.txt", "started", 5000));
}

TEST_F(ProcessControlTest, EnvironmentMapReplacesTheInheritedEnvironment) {
    char systemFolder[MAX_PATH] = {};
    GetSystemDirectoryA(systemFolder, MAX_PATH);
    const std::string shell = std::string(systemFolder) + "\\cmd.exe";
    // Set in the test's own process, so a child that inherits the environment shows it and one
    // given a map of its own does not. It is taken out again at the end of the test.
    SetEnvironmentVariableA("TAVRENE_PARENT_ONLY", "inherited");

    struct Case {
        const char* description;
        EnvironmentMap environment;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // An empty map stands for the caller's environment, not for an environment without entries.
    const Case cases[] = {
        {"empty map: the caller's environment",
         {},
         {"TAVRENE_PARENT_ONLY=inherited"},
         {"TAVRENE_FIRST=one"}},
        {"two entries: only those",
         {{"TAVRENE_FIRST", "one"}, {"TAVRENE_SECOND", "two words"}},
         {"TAVRENE_FIRST=one", "TAVRENE_SECOND=two words"},
         {"TAVRENE_PARENT_ONLY=inherited"}},
    };
    for (const Case& c : cases) {
        const std::string dump = m_scratch + "\\environment.txt";
        testsupport::RemoveIfPresent(dump);
        uint32_t id = 0;
        // A console program: the launch reports failure, but the program runs.
        m_processes.LaunchProcess(shell, &id, "/c set > environment.txt", m_scratch,
                                  c.environment, false);
        ASSERT_NE(id, 0u) << c.description;
        uint32_t code = kUntouched;
        // The shell has finished once this returns, so the file is complete when it is read. The
        // shell wrote it to m_scratch, its working folder.
        EXPECT_EQ(m_processes.WaitForProcessExit(id, &code, 10000), 0) << c.description;
        const std::vector<std::string> lines = ReadLines(dump);
        // A missing or empty dump would satisfy every check for absent lines, so it has to be
        // ruled out first.
        ASSERT_FALSE(lines.empty()) << c.description;
        for (const std::string& line : c.present) {
            EXPECT_TRUE(Contains(lines, line)) << c.description << ": " << line;
        }
        for (const std::string& line : c.absent) {
            EXPECT_FALSE(Contains(lines, line)) << c.description << ": " << line;
        }
    }
    SetEnvironmentVariableA("TAVRENE_PARENT_ONLY", nullptr);
}

TEST_F(ProcessControlTest, DocumentIsOpenedByItsAssociatedProgram) {
    // A document type of this test whose "open" command is the stand-in client.
    const std::string classes = "Software\\Classes\\";
    // The process id in both names keeps test runs at the same time from overwriting or deleting
    // each other's registry keys.
    const std::string extension = ".tavtestdoc" + std::to_string(GetCurrentProcessId());
    const std::string type = "TavTestDocument" + std::to_string(GetCurrentProcessId());
    const std::string record = m_scratch + "\\record.txt";
    // Windows puts the document's path in place of %1; the quotes keep a path with blanks in one
    // argument.
    const std::string command = "\"" + ClientPath() + "\" --record \"" + record + "\" \"%1\"";
    struct KeyWriter {
        bool ok = true;
        void Set(const std::string& path, const std::string& value) {
            HKEY key = nullptr;
            // After a first failure ok stays false and && skips the call, so key stays null and
            // later Set calls write nothing.
            ok = ok && RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                       KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS;
            if (!key) return;
            // The empty name sets the key's default value, which is where Windows looks for the
            // type and the command. The size counts the ending NUL, as REG_SZ requires.
            ok = ok && RegSetValueExA(key, "", 0, REG_SZ,
                                      reinterpret_cast<const BYTE*>(value.c_str()),
                                      static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
    } writer;
    // Opening goes by two steps: the extension's key names the type, and the type's
    // shell\open\command key holds the command line.
    writer.Set(classes + extension, type);
    writer.Set(classes + type + "\\shell\\open\\command", command);
    const std::string document = m_scratch + "\\letter" + extension;
    ASSERT_TRUE(testsupport::WriteFileBytes(document, "text"));

    uint32_t id = 0;
    const int32_t status =
        writer.ok ? m_processes.LaunchProcess(document, &id, "", "", {}, false) : kProcessFailure;
    // Both keys are deleted straight after the launch, before any check or skip can leave the
    // test, so they do not stay in the registry. If registering failed, id is still 0 and nothing
    // is opened here.
    OpenedProcess opened(id);
    testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, classes + extension);
    testsupport::DeleteRegistryTree(HKEY_LOCAL_MACHINE, classes + type);
    if (!writer.ok) GTEST_SKIP() << "cannot register a document type under HKEY_LOCAL_MACHINE";

    EXPECT_EQ(status, 0);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(Lower(opened.ImagePath()), Lower(Wide(ClientPath())));
    EXPECT_TRUE(WaitForFileLine(record, "argument " + document, 5000));
}

TEST_F(ProcessControlTest, DocumentWithoutAProgramFails) {
    // The file does exist, so the failure comes from the extension having no program and not from
    // a missing file.
    const std::string document = m_scratch + "\\orphan.tavnoassociation";
    ASSERT_TRUE(testsupport::WriteFileBytes(document, "text"));
    uint32_t id = kUntouched;
    EXPECT_EQ(m_processes.LaunchProcess(document, &id, "", "", {}, false), kProcessFailure);
    EXPECT_EQ(id, 0u);
}

TEST_F(ProcessControlTest, LaunchAndWaitReportsTheExitCode) {
    uint32_t code = kUntouched;
    EXPECT_EQ(m_processes.LaunchProcessAndWait(ClientPath(), &code, "--exit-after 300 --exit-code 9",
                                               "", {}, false, 10000),
              0);
    EXPECT_EQ(code, 9u);

    // Still running when the time-out passes.
    code = kUntouched;
    // The time-out is a success again and leaves the client running. No id is handed out here, so
    // it is TearDown that ends this client.
    EXPECT_EQ(m_processes.LaunchProcessAndWait(ClientPath(), &code, "", "", {}, false, 200), 0);
    EXPECT_EQ(code, tavrene::kExitCodeStillRunning);
}

TEST_F(ProcessControlTest, LaunchAndWaitDoesNotWaitWhenTheLaunchFails) {
    uint32_t code = kUntouched;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(m_processes.LaunchProcessAndWait(ConsolePath(), &code, "5 20000", "", {}, false,
                                               INFINITE),
              kProcessFailure);
    // The console program runs 20 s: the failed launch must not wait for it.
    EXPECT_LT(GetTickCount64() - start, testsupport::ScaledMs(1500));
    EXPECT_EQ(code, kUntouched);

    // It did start and is still running; the owner ends it so that nothing outlives the test.
    uint32_t id = 0;
    ASSERT_EQ(m_processes.FindProcessByName("console_exit", &id), 0);
    ASSERT_NE(id, 0u);
    OpenedProcess started(id);
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started.ExitCode(), static_cast<DWORD>(STILL_ACTIVE));

    code = kUntouched;
    EXPECT_EQ(m_processes.LaunchProcessAndWait(m_scratch + "\\absent.exe", &code, "", "", {}, false,
                                               INFINITE),
              kProcessFailure);
    EXPECT_EQ(code, kUntouched);
}

// --- Operations that use other operations go through the interface ------------------------------

// Process control whose launch, wait and terminate-by-id are replaced and recorded.
class RecordingProcessControl : public ProcessControl {
public:
    int32_t LaunchProcess(const std::string& program, uint32_t* processId,
                          const std::string& arguments, const std::string& workingFolder,
                          const EnvironmentMap& environment, bool detached) override {
        // One call becomes one text to compare, with the environment reduced to its number of
        // entries: "prog.exe|-x|C:\work|2|1" is a detached launch with two variables.
        launches.push_back(program + "|" + arguments + "|" + workingFolder + "|" +
                           std::to_string(environment.size()) + "|" + (detached ? "1" : "0"));
        *processId = launchedId;
        // The id is written even when the status is a failure, so a caller that went on to wait
        // after a failed launch would pass 4321 and show up in waits.
        return launchStatus;
    }
    int32_t WaitForProcessExit(uint32_t processId, uint32_t* exitCode,
                               uint32_t timeoutMs) override {
        waits.push_back({processId, timeoutMs});
        *exitCode = 42;
        // The code 42 is written whatever the status is, which lets a test see whether it reaches
        // the caller when the wait fails.
        return waitStatus;
    }
    int32_t TerminateProcessById(uint32_t processId) override {
        terminated.push_back(processId);
        return terminateStatus;
    }

    // The statuses start as success; a test changes them before the call it checks.
    uint32_t launchedId = 4321;
    int32_t launchStatus = 0;
    int32_t waitStatus = 0;
    int32_t terminateStatus = 0;
    std::vector<std::string> launches;
    std::vector<std::pair<uint32_t, uint32_t>> waits;
    std::vector<uint32_t> terminated;
};

TEST(ProcessControlInterface, LaunchAndWaitUsesTheLaunchAndWaitOperations) {
    struct Case {
        int32_t launchStatus;
        int32_t waitStatus;
        int32_t expectedStatus;
        bool waited;
        uint32_t expectedCode;
    };
    // A failed wait still passes on the code it wrote, 42. A failed launch ends the operation
    // there: no wait is made and the caller's code stays untouched.
    const Case cases[] = {
        {0, 0, 0, true, 42},
        {0, kProcessFailure, kProcessFailure, true, 42},
        {kProcessFailure, 0, kProcessFailure, false, kUntouched},
    };
    for (const Case& c : cases) {
        RecordingProcessControl processes;
        processes.launchStatus = c.launchStatus;
        processes.waitStatus = c.waitStatus;
        uint32_t code = kUntouched;
        EXPECT_EQ(processes.LaunchProcessAndWait("prog.exe", &code, "-x", "C:\\work",
                                                 {{"A", "1"}, {"B", "2"}}, true, 1234),
                  c.expectedStatus);
        EXPECT_EQ(processes.launches, std::vector<std::string>{"prog.exe|-x|C:\\work|2|1"});
        if (c.waited) {
            ASSERT_EQ(processes.waits.size(), 1u);
            // 4321 can only have come from the replaced launch, and 1234 is the caller's time-out,
            // so both are handed on to the wait unchanged.
            EXPECT_EQ(processes.waits[0], std::make_pair(4321u, 1234u));
        } else {
            EXPECT_TRUE(processes.waits.empty());
        }
        EXPECT_EQ(code, c.expectedCode);
    }
}

TEST(ProcessControlInterface, KillUsesTerminateById) {
    for (int32_t status : {0, kProcessFailure}) {
        RecordingProcessControl processes;
        processes.terminateStatus = status;
        // The replaced operation touches no process, so 77 need not be a real id; its status must
        // come back unchanged.
        EXPECT_EQ(processes.KillProcess(77), status);
        EXPECT_EQ(processes.terminated, std::vector<uint32_t>{77});
    }
}

// Each process is ended through the handle its name was read with, never looked up again by
// its id (which may have been reused by then): a replaced terminate-by-id plays no part.
TEST_F(ProcessControlTest, TerminateByNameEndsThroughTheHandleItNamedNotById) {
    testsupport::StartedProcess first = testsupport::StartStandInClient(ClientPath(), "");
    testsupport::StartedProcess second = testsupport::StartStandInClient(ClientPath(), "");
    ASSERT_TRUE(first.ok()) << "error " << first.StartError();
    ASSERT_TRUE(second.ok()) << "error " << second.StartError();

    RecordingProcessControl processes;
    processes.terminateStatus = kProcessFailure;
    EXPECT_EQ(processes.TerminateProcessesByName(kClientImage), 0);

    EXPECT_TRUE(processes.terminated.empty());
    ASSERT_TRUE(first.WaitForExit(5000));
    ASSERT_TRUE(second.WaitForExit(5000));
    EXPECT_EQ(first.ExitCode(), 1u);
    EXPECT_EQ(second.ExitCode(), 1u);
}

}  // namespace
