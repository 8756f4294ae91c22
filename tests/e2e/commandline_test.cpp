// Which run the command line selects, seen from outside the program: without an installed
// uninstall.exe the first run fails at once and starts nothing, while the second run pauses
// a second and then removes the "VantorelClient_V2" folder laid out as a marker.

#include <gtest/gtest.h>

#include "e2esupport.h"

namespace {

struct CommandLineCase {
    const char* arguments;
    bool firstRun;
    bool markerLocked;  // a file of the marker folder held open: the removal fails
    // One case of each run and each answer is enough on the emulated bench: the other
    // arguments take the same calls with other text (the x86_64 halves run them all).
    bool onEmulatedBench;
};

TEST(CommandLine, SelectsTheRunByTheCaseSensitiveSubstringMinusCopy) {
    const CommandLineCase cases[] = {
        {"", false, false, true},
        {"-copy", true, false, true},
        {"--copy", true, false, false},
        {"x-copyx", true, false, false},
        {"-copy other args", true, false, false},
        {"\"C:\\Program Files\\some-copy folder\\a.txt\"", true, false, true},
        {"-COPY", false, false, true},
        {"-Copy", false, false, false},
        {"/copy", false, false, false},
        {"copy", false, false, false},
        {"", false, true, true},
    };
    const std::string uninstaller = testsupport::TestProgramPath("uninstall.exe");
    const std::string marker = e2e::V2Folder() + "\\marker.txt";
    for (const CommandLineCase& c : cases) {
        if (testsupport::EmulatedBench() && !c.onEmulatedBench) continue;
        SCOPED_TRACE(std::string("arguments [") + c.arguments + "]" + (c.markerLocked ? " locked" : ""));
        e2e::Install install;
        // A stale copy that would stay up if it were started.
        ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("VantorelClient.exe", e2e::TempCopyPath()));
        ASSERT_NO_FATAL_FAILURE(e2e::WriteFile(marker, "marker"));
        tavrene::UniqueHandle lock;
        if (c.markerLocked) {
            const HANDLE file = CreateFileA(marker.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            lock.reset(file);
        }

        testsupport::RemoveIfPresent(e2e::OutcomeLogPath());
        const ULONGLONG start = GetTickCount64();
        testsupport::StartedProcess process = testsupport::StartedProcess::Start(uninstaller, c.arguments,
                                                                                 e2e::TempFolder());
        ASSERT_TRUE(process.ok()) << "error " << process.StartError();
        ASSERT_TRUE(process.WaitForExit(15000));
        const ULONGLONG elapsedMs = GetTickCount64() - start;
        EXPECT_EQ(process.ExitCode(), 1u);
        EXPECT_EQ(e2e::FindProcess(e2e::kCopyImageName), 0u);
        // Which run it was, by its own lines in the outcome log.
        const std::vector<std::string> lines = e2e::OutcomeLogLines();
        const auto logged = [&](const std::string& run) {
            const std::regex started(run + "\\[" + std::to_string(process.Id()) + "\\] run: started");
            return e2e::FindLogLine(lines, started) < lines.size();
        };
        EXPECT_EQ(logged("copy"), c.firstRun) << testsupport::ReadFileBytes(e2e::OutcomeLogPath());
        EXPECT_EQ(logged("removal"), !c.firstRun) << testsupport::ReadFileBytes(e2e::OutcomeLogPath());
        if (c.firstRun) {
            EXPECT_TRUE(testsupport::PathExists(marker));
        } else {
            EXPECT_GE(elapsedMs, 1000u) << "the second run pauses a second first";
            EXPECT_EQ(testsupport::PathExists(marker), c.markerLocked);
        }
        lock.reset();
        testsupport::RemoveIfPresent(e2e::TempCopyPath());
    }
    testsupport::RemoveIfPresent(e2e::OutcomeLogPath());
}

}  // namespace
