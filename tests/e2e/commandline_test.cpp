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
};

TEST(CommandLine, SelectsTheRunByTheCaseSensitiveSubstringMinusCopy) {
    const CommandLineCase cases[] = {
        {"", false, false},
        {"-copy", true, false},
        {"--copy", true, false},
        {"x-copyx", true, false},
        {"-copy other args", true, false},
        {"\"C:\\Program Files\\some-copy folder\\a.txt\"", true, false},
        {"-COPY", false, false},
        {"-Copy", false, false},
        {"/copy", false, false},
        {"copy", false, false},
        {"", false, true},
    };
    const std::string uninstaller = testsupport::TestProgramPath("uninstall.exe");
    const std::string marker = e2e::V2Folder() + "\\marker.txt";
    for (const CommandLineCase& c : cases) {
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

        const e2e::RunResult run = e2e::Run(uninstaller, c.arguments, e2e::TempFolder());
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 1u);
        EXPECT_EQ(e2e::FindProcess(e2e::kCopyImageName), 0u);
        if (c.firstRun) {
            EXPECT_LT(run.elapsedMs, testsupport::ScaledMs(1000));
            EXPECT_TRUE(testsupport::PathExists(marker));
        } else {
            EXPECT_GE(run.elapsedMs, 1000u);
            EXPECT_EQ(testsupport::PathExists(marker), c.markerLocked);
        }
        lock.reset();
        testsupport::RemoveIfPresent(e2e::TempCopyPath());
    }
}

}  // namespace
