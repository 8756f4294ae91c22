// Ending the processes that run from given folders, against real processes and windows.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "process/folderprocesses.h"
#include "testsupport.h"

namespace {

using tavrene::FolderProcessEnd;

TEST(PathIsInsideFolder, ComparesWholePathsWhateverTheirForm) {
    const std::wstring folder = L"C:\\Tav\\VantorelClient";
    struct Case {
        const wchar_t* path;
        const wchar_t* folder;
        bool inside;
    };
    const Case cases[] = {
        {L"C:\\Tav\\VantorelClient\\helper.exe", folder.c_str(), true},
        {L"c:\\tav\\vantorelclient\\BIN\\Helper.EXE", folder.c_str(), true},
        {L"C:/Tav/VantorelClient/bin/helper.exe", folder.c_str(), true},
        {L"\\\\?\\C:\\Tav\\VantorelClient\\helper.exe", folder.c_str(), true},
        {L"C:\\Tav\\Other\\..\\VantorelClient\\.\\helper.exe", folder.c_str(), true},
        {L"C:\\Tav\\VantorelClient\\helper.exe", L"\\\\?\\c:\\TAV\\vantorelclient\\", true},
        {L"\\\\?\\UNC\\server\\share\\Tav\\a.exe", L"\\\\SERVER\\share\\tav", true},
        {L"C:\\helper.exe", L"C:\\", true},
        // a name that only begins like the folder, the folder itself, a way out through ".."
        {L"C:\\Tav\\VantorelClient_V2\\helper.exe", folder.c_str(), false},
        {L"C:\\Tav\\VantorelClient.exe", folder.c_str(), false},
        {L"C:\\Tav\\VantorelClient", folder.c_str(), false},
        {L"C:\\Tav\\VantorelClient\\", folder.c_str(), false},
        {L"C:\\Tav\\VantorelClient\\..\\VantorelClient_V3\\helper.exe", folder.c_str(), false},
        {L"\\\\?\\C:\\Tav\\VantorelClient\\..\\helper.exe", folder.c_str(), false},
        {L"D:\\Tav\\VantorelClient\\helper.exe", folder.c_str(), false},
        {L"C:\\Tav\\VantorelClient\\helper.exe", L"", false},
        {L"", folder.c_str(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "path " << testing::PrintToString(std::wstring(c.path))
                                        << ", folder " << testing::PrintToString(std::wstring(c.folder)));
        EXPECT_EQ(tavrene::PathIsInsideFolder(c.path, c.folder), c.inside);
    }
}

// Programs of any name started from the folders: one that quits on WM_QUIT, one that ignores
// it, one without windows, each in a folder of its own; programs of the same names outside the
// folders (one in a folder whose name begins with a given folder's name) keep running.
TEST(EndProcessesInFolders, EndsEveryProgramInsideTheFoldersAndNothingOutside) {
    const std::string scratch = testsupport::NewScratchFolder("folderprocesses");
    const std::string first = scratch + "\\Client";
    const std::string second = scratch + "\\Older";
    struct Program {
        std::string path;
        const char* options;  // the stand-in client's options; nullptr: the console program
        bool inside;
        FolderProcessEnd end;
        DWORD exitCode;
    };
    const std::vector<Program> programs = {
        {first + "\\bin\\Reporter.exe", "--title Reporter --exit-code 7", true, FolderProcessEnd::kQuit, 7},
        {second + "\\Updater.exe", "--title Updater --ignore-quit", true, FolderProcessEnd::kTerminated, 1},
        {first + "\\Indexer.exe", nullptr, true, FolderProcessEnd::kTerminated, 1},
        {scratch + "\\Reporter.exe", "--title Reporter", false, FolderProcessEnd::kStillRunning, 0},
        {scratch + "\\Client_V3\\Updater.exe", "--title Updater", false, FolderProcessEnd::kStillRunning, 0},
        {scratch + "\\Indexer.exe", nullptr, false, FolderProcessEnd::kStillRunning, 0},
    };
    std::vector<testsupport::StartedProcess> started;
    for (const Program& program : programs) {
        const std::string folder = program.path.substr(0, program.path.find_last_of('\\'));
        ASSERT_TRUE(testsupport::MakeFolders(folder));
        const std::string source = program.options ? "VantorelClient.exe" : "console_exit.exe";
        ASSERT_TRUE(testsupport::WriteFileBytes(
            program.path, testsupport::ReadFileBytes(testsupport::TestProgramPath(source))));
        started.push_back(program.options
                              ? testsupport::StartStandInClient(program.path, program.options)
                              : testsupport::StartedProcess::Start(program.path, "0 600000", folder));
        ASSERT_TRUE(started.back().ok()) << program.path;
    }

    const ULONGLONG start = GetTickCount64();
    const std::vector<tavrene::FolderProcess> ended = tavrene::EndProcessesInFolders(
        {std::wstring(first.begin(), first.end()), std::wstring(second.begin(), second.end())}, 1000);
    const ULONGLONG elapsed = GetTickCount64() - start;

    EXPECT_EQ(ended.size(), 3u);
    for (size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(programs[i].path);
        if (!programs[i].inside) {
            EXPECT_FALSE(started[i].WaitForExit(0)) << "a program outside the folders was ended";
            continue;
        }
        EXPECT_TRUE(started[i].WaitForExit(0));
        EXPECT_EQ(started[i].ExitCode(), programs[i].exitCode);
        bool reported = false;
        for (const tavrene::FolderProcess& process : ended) {
            if (process.id != started[i].Id()) continue;
            reported = true;
            EXPECT_EQ(process.end, programs[i].end);
            EXPECT_EQ(lstrcmpiW(process.image.c_str(),
                                std::wstring(programs[i].path.begin(), programs[i].path.end()).c_str()),
                      0);
        }
        EXPECT_TRUE(reported);
    }
    // About a second for the one that ignores the request, then its termination.
    EXPECT_GE(elapsed, 1000u);
    EXPECT_LT(elapsed, testsupport::ScaledMs(2000));

    // With nothing left in the folders, no pause at all.
    const ULONGLONG again = GetTickCount64();
    EXPECT_TRUE(tavrene::EndProcessesInFolders({std::wstring(first.begin(), first.end())}, 1000).empty());
    EXPECT_LT(GetTickCount64() - again, testsupport::ScaledMs(300));

    started.clear();
    testsupport::RemoveIfPresent(scratch);
}

}  // namespace
