// Ending the processes that run from given folders, against real processes and windows.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process/folderprocesses.h"
#include "win/windowenumeration.h"
#include "testsupport.h"

namespace {

using tavrene::FolderProcessEnd;

TEST(PathIsInsideFolder, ComparesWholePathsWhateverTheirForm) {
    const std::wstring folder = L"C:\\Tav\\VantorelClient";
    wchar_t current[MAX_PATH] = {};
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, current), 0u);
    const std::wstring relativeVolume =
        std::wstring(current) + L"\\Volume{0b1c2d3e-0000-0000-0000-100000000000}";
    const std::wstring relativeGlobalRoot = std::wstring(current) + L"\\GLOBALROOT\\Device";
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
        // a volume, the object namespace or a device is no drive or network path: never inside,
        // not even a folder that its name, read as a relative path, would lie in
        {L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\Tav\\a.exe", relativeVolume.c_str(), false},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\a.exe", relativeGlobalRoot.c_str(), false},
        {L"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume1\\a.exe", relativeGlobalRoot.c_str(), false},
        {L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\Tav\\a.exe",
         L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\Tav", false},
        {L"\\\\.\\C:\\Tav\\VantorelClient\\helper.exe", folder.c_str(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "path " << testing::PrintToString(std::wstring(c.path))
                                        << ", folder " << testing::PrintToString(std::wstring(c.folder)));
        EXPECT_EQ(tavrene::PathIsInsideFolder(c.path, c.folder), c.inside);
    }
}

// Paths of existing entries are also compared resolved: a file named through the short (8.3)
// form of its folder's name, a folder named through a link to the folder the file is in.
TEST(PathIsInsideFolder, ComparesExistingEntriesInTheirResolvedForms) {
    const std::string fixtures = "C:\\vantorel-e2e-links";
    ASSERT_TRUE(testsupport::PathExists(fixtures + "\\process-target"))
        << "run through tests/e2e/run-with-link-fixtures.sh";
    const std::string scratch = testsupport::NewScratchFolder("resolvedpaths");
    const std::string longFolder = scratch + "\\Client Folder With A Long Name";
    ASSERT_TRUE(testsupport::MakeFolders(longFolder));
    ASSERT_TRUE(testsupport::WriteFileBytes(longFolder + "\\helper.exe", "x"));
    const std::string linked = fixtures + "\\process-target\\helper.exe";
    ASSERT_TRUE(testsupport::WriteFileBytes(linked, "x"));
    char shortFolder[MAX_PATH] = {};
    const DWORD shortLength = GetShortPathNameA(longFolder.c_str(), shortFolder, MAX_PATH);
    ASSERT_GT(shortLength, 0u);
    ASSERT_LT(shortLength, static_cast<DWORD>(MAX_PATH));

    struct Case {
        const char* what;
        std::string path;
        std::string folder;
        bool inside;
    };
    const Case cases[] = {
        {"short name inside the long one", std::string(shortFolder) + "\\helper.exe", longFolder, true},
        {"long name inside the short one", longFolder + "\\helper.exe", shortFolder, true},
        {"the link's target inside the link", linked, fixtures + "\\process-link", true},
        {"a file beside the folder", scratch + "\\helper.exe", shortFolder, false},
        {"the folder itself by its short name", shortFolder, longFolder, false},
    };
    const bool hasShortName = lstrcmpiA(shortFolder, longFolder.c_str()) != 0;
    for (const Case& c : cases) {
        if (!hasShortName && c.path.find(shortFolder) == 0) continue;
        EXPECT_EQ(tavrene::PathIsInsideFolder(testsupport::AnsiToWide(c.path), testsupport::AnsiToWide(c.folder)),
                  c.inside)
            << c.what;
    }
    testsupport::RemoveIfPresent(linked);
    testsupport::RemoveIfPresent(scratch);
    if (!hasShortName) GTEST_SKIP() << "the volume gives the folder no short name; the link cases ran";
}

TEST(ComparablePath, DrivePathsAndNetworkPathsOnly) {
    struct Case {
        const wchar_t* path;
        const wchar_t* comparable;  // "" when the form is refused
    };
    const Case cases[] = {
        {L"\\\\?\\C:\\Tav\\Client\\", L"C:\\Tav\\Client"},
        {L"\\\\.\\C:\\Tav\\Client", L"C:\\Tav\\Client"},
        {L"C:/Tav/./Client/", L"C:\\Tav\\Client"},
        {L"\\\\?\\C:\\", L"C:\\"},
        {L"\\\\?\\UNC\\server\\share\\Tav", L"\\\\server\\share\\Tav"},
        {L"\\\\server\\share\\Tav\\", L"\\\\server\\share\\Tav"},
        {L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\Tav", L""},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\Tav", L""},
        {L"\\\\.\\PhysicalDrive0", L""},
        {L"\\\\.\\pipe\\Tav", L""},
        {L"\\\\?\\C:", L""},
        {L"", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tavrene::ComparablePath(c.path), std::wstring(c.comparable))
            << testing::PrintToString(std::wstring(c.path));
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

// Given a list taken before, the look-up takes the programs inside from it, each opened and named
// again: one that has ended since is neither reported nor waited for, one still running is ended,
// and one started after the list is not in it and runs on.
TEST(EndProcessesInFolders, TakesTheProgramsFromAListTakenBefore) {
    const std::string scratch = testsupport::NewScratchFolder("listedprocesses");
    const std::string console = testsupport::ReadFileBytes(testsupport::TestProgramPath("console_exit.exe"));
    const std::vector<std::string> programs = {scratch + "\\Running.exe", scratch + "\\Ended.exe",
                                               scratch + "\\Later.exe"};
    for (const std::string& program : programs) ASSERT_TRUE(testsupport::WriteFileBytes(program, console)) << program;
    std::vector<testsupport::StartedProcess> started;
    for (size_t i = 0; i < 2; ++i) {
        started.push_back(testsupport::StartedProcess::Start(programs[i], "0 600000", scratch));
        ASSERT_TRUE(started.back().ok()) << programs[i];
    }
    std::vector<tavrene::ListedProcess> listed;
    ASSERT_TRUE(tavrene::ListRunningProcesses(listed));
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                                [&](const tavrene::ListedProcess& p) { return p.id == started[i].Id(); }))
            << programs[i];
    }
    ASSERT_TRUE(TerminateProcess(started[1].Handle(), 5));
    ASSERT_TRUE(started[1].WaitForExit(5000));
    started.push_back(testsupport::StartedProcess::Start(programs[2], "0 600000", scratch));
    ASSERT_TRUE(started.back().ok());

    const std::vector<tavrene::FolderProcess> ended =
        tavrene::EndProcessesInFolders({testsupport::AnsiToWide(scratch)}, 1000, 0, {}, &listed);

    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].id, started[0].Id());
    EXPECT_EQ(ended[0].end, FolderProcessEnd::kTerminated);
    EXPECT_TRUE(started[0].WaitForExit(0));
    EXPECT_EQ(started[1].ExitCode(), 5u) << "the program that had ended was ended again";
    EXPECT_FALSE(started[2].WaitForExit(0)) << "a program started after the list was ended";
    started.clear();
    testsupport::RemoveIfPresent(scratch);
}

// The stand-in's record (UTF-16 text) as narrow text, one character per code unit.
std::string ReadRecord(const std::string& path) {
    const std::string bytes = testsupport::ReadFileBytes(path);
    std::string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += bytes[i + 1] == 0 ? bytes[i] : '?';
    return text;
}

// A program whose image path names the folder another way than the look-up gave it is inside
// all the same: one started through the short (8.3) form of its folder's name, one in the
// target of a folder link that is the folder given. A program beside them is left running.
TEST(EndProcessesInFolders, ComparesTheProgramsAndTheFoldersInTheirResolvedForms) {
    const std::string fixtures = "C:\\vantorel-e2e-links";
    ASSERT_TRUE(testsupport::PathExists(fixtures + "\\process-target"))
        << "run through tests/e2e/run-with-link-fixtures.sh";
    const std::string scratch = testsupport::NewScratchFolder("resolvedprocesses");
    const std::string longFolder = scratch + "\\Client Folder With A Long Name";
    ASSERT_TRUE(testsupport::MakeFolders(longFolder));
    char shortFolder[MAX_PATH] = {};
    const DWORD shortLength = GetShortPathNameA(longFolder.c_str(), shortFolder, MAX_PATH);
    ASSERT_GT(shortLength, 0u);
    ASSERT_LT(shortLength, static_cast<DWORD>(MAX_PATH));
    if (lstrcmpiA(shortFolder, longFolder.c_str()) == 0) {
        testsupport::RemoveIfPresent(scratch);
        GTEST_SKIP() << "the volume gives the folder no short name";
    }
    const std::string console = testsupport::ReadFileBytes(testsupport::TestProgramPath("console_exit.exe"));
    const std::string shortHelper = longFolder + "\\ShortHelper.exe";
    const std::string linkedHelper = fixtures + "\\process-target\\LinkedHelper.exe";
    const std::string besideHelper = scratch + "\\BesideHelper.exe";
    for (const std::string& program : {shortHelper, linkedHelper, besideHelper}) {
        ASSERT_TRUE(testsupport::WriteFileBytes(program, console)) << program;
    }
    std::vector<testsupport::StartedProcess> started;
    started.push_back(testsupport::StartedProcess::Start(std::string(shortFolder) + "\\ShortHelper.exe", "0 600000"));
    started.push_back(testsupport::StartedProcess::Start(linkedHelper, "0 600000"));
    started.push_back(testsupport::StartedProcess::Start(besideHelper, "0 600000"));
    for (const testsupport::StartedProcess& process : started) ASSERT_TRUE(process.ok()) << "error " << process.StartError();

    const std::vector<tavrene::FolderProcess> ended = tavrene::EndProcessesInFolders(
        {testsupport::AnsiToWide(longFolder), testsupport::AnsiToWide(fixtures + "\\process-link")}, 500);

    EXPECT_TRUE(started[0].WaitForExit(0)) << "the program started through the short name runs on";
    EXPECT_TRUE(started[1].WaitForExit(0)) << "the program in the link's target runs on";
    EXPECT_FALSE(started[2].WaitForExit(0)) << "a program outside the folders was ended";
    ASSERT_EQ(ended.size(), 2u);
    for (const tavrene::FolderProcess& process : ended) {
        EXPECT_TRUE(process.id == started[0].Id() || process.id == started[1].Id()) << process.id;
        EXPECT_EQ(process.end, FolderProcessEnd::kTerminated);
    }
    started.clear();
    testsupport::RemoveIfPresent(linkedHelper);
    testsupport::RemoveIfPresent(scratch);
}

BOOL CALLBACK CollectWindow(HWND window, LPARAM listAddress) {
    reinterpret_cast<std::vector<HWND>*>(listAddress)->push_back(window);
    return TRUE;
}

std::vector<HWND> Sorted(std::vector<HWND> windows) {
    std::sort(windows.begin(), windows.end());
    return windows;
}

bool Holds(const std::vector<HWND>& windows, HWND window) {
    return std::find(windows.begin(), windows.end(), window) != windows.end();
}

// The windows that the quit requests look at are the ones EnumWindows lists: every top-level
// window of this desktop, this process's own (shown, hidden, a tool window) and another
// program's, and no message-only window.
TEST(EnumTopLevelWindows, ReachesTheWindowsThatEnumWindowsLists) {
    testsupport::StartedProcess client = testsupport::StartStandInClient(
        testsupport::TestProgramPath("VantorelClient.exe"), "--ignore-quit --windows 2 --title \"Listed\"");
    ASSERT_TRUE(client.ok()) << "error " << client.StartError();
    struct OwnWindow {
        const char* what;
        DWORD extendedStyle;
        DWORD style;
        HWND parent;
        bool listed;
    };
    const OwnWindow own[] = {
        {"shown", 0, WS_VISIBLE, nullptr, true},
        {"hidden", 0, 0, nullptr, true},
        {"tool window", WS_EX_TOOLWINDOW, WS_VISIBLE, nullptr, true},
        {"message-only", 0, 0, HWND_MESSAGE, false},
    };
    std::vector<HWND> windows;
    for (const OwnWindow& w : own) {
        windows.push_back(CreateWindowExA(w.extendedStyle, "STATIC", w.what, w.style, 0, 0, 10, 10, w.parent,
                                          nullptr, nullptr, nullptr));
        ASSERT_NE(windows.back(), nullptr) << w.what;
    }
    // Taken between two lists of EnumWindows that agree, so that no window came or went meanwhile.
    std::vector<HWND> listed;
    std::vector<HWND> reached;
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::vector<HWND> before;
        std::vector<HWND> after;
        reached.clear();
        EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&before));
        EnumTopLevelWindows(CollectWindow, reinterpret_cast<LPARAM>(&reached));
        EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&after));
        listed = Sorted(before);
        if (listed == Sorted(after)) break;
    }
    EXPECT_EQ(Sorted(reached), listed);
    for (size_t i = 0; i < windows.size(); ++i) EXPECT_EQ(Holds(reached, windows[i]), own[i].listed) << own[i].what;
    size_t clientWindows = 0;
    for (HWND window : reached) {
        DWORD processId = 0;
        GetWindowThreadProcessId(window, &processId);
        if (processId == client.Id()) ++clientWindows;
    }
    EXPECT_GE(clientWindows, 2u) << "the stand-in's windows";
    for (HWND window : windows) DestroyWindow(window);
}

struct WindowSearch {
    DWORD processId;
    DWORD threadId;  // of the first window of that process, 0 until found
};

BOOL CALLBACK FindThreadOfProcessWindow(HWND window, LPARAM searchAddress) {
    WindowSearch& search = *reinterpret_cast<WindowSearch*>(searchAddress);
    DWORD processId = 0;
    const DWORD threadId = GetWindowThreadProcessId(window, &processId);
    if (processId != search.processId) return TRUE;
    search.threadId = threadId;
    return FALSE;
}

// WM_QUIT goes to a window's thread only when that thread belongs to the window's process, as
// its handle shows: a thread id taken over by a thread of another process gets nothing.
TEST(PostQuitToThreadOfProcess, PostsOnlyToAThreadOfTheGivenProcess) {
    const std::string scratch = testsupport::NewScratchFolder("quitthread");
    const std::string record = scratch + "\\record.txt";
    testsupport::StartedProcess client = testsupport::StartStandInClient(
        testsupport::TestProgramPath("VantorelClient.exe"),
        "--ignore-quit --title \"Thread check\" --record \"" + record + "\"");
    ASSERT_TRUE(client.ok()) << "error " << client.StartError();
    WindowSearch search{client.Id(), 0};
    EnumWindows(FindThreadOfProcessWindow, reinterpret_cast<LPARAM>(&search));
    ASSERT_NE(search.threadId, 0u) << "the stand-in has no window";

    for (const DWORD otherProcess : {GetCurrentProcessId(), DWORD(0)}) {
        EXPECT_FALSE(PostQuitToThreadOfProcess(search.threadId, otherProcess)) << otherProcess;
    }
    EXPECT_FALSE(PostQuitToThreadOfProcess(0, client.Id()));
    Sleep(300);
    EXPECT_EQ(ReadRecord(record).find("WM_QUIT"), std::string::npos)
        << "a quit request reached a thread of another process";

    EXPECT_TRUE(PostQuitToThreadOfProcess(search.threadId, client.Id()));
    const ULONGLONG deadline = GetTickCount64() + testsupport::ScaledMs(5000);
    while (ReadRecord(record).find("WM_QUIT") == std::string::npos && GetTickCount64() < deadline) {
        Sleep(20);
    }
    EXPECT_NE(ReadRecord(record).find("WM_QUIT"), std::string::npos);
    client = testsupport::StartedProcess();
    testsupport::RemoveIfPresent(scratch);
}

}  // namespace
