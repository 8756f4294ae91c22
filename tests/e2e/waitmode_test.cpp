// What a caller that waits sees: "-copy -wait" returns once the uninstall is done, with an exit
// code it can trust (0, 1603, 1618); one uninstall runs at a time; nothing ordinary stops the
// removal, and a failed one can always be run again from the programs list.

#include <gtest/gtest.h>

#include <regex>

#include "e2esupport.h"

namespace {

using e2e::BaseFolder;
using e2e::InstallState;
using e2e::V2Folder;

constexpr DWORD kUninstallTimeoutMs = 30000;

std::string LogPath() { return e2e::TempFolder() + "tav_cli_uninstall.log"; }

void ExpectLogged(const std::string& pattern) {
    const std::string log = testsupport::ReadFileBytes(LogPath());
    EXPECT_TRUE(std::regex_search(log, std::regex(pattern))) << pattern << "\n" << log;
}

// Opens a file the way a program that holds it for good does: no delete or write sharing.
tavrene::UniqueHandle Hold(const std::string& path) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    return tavrene::UniqueHandle(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

// Runs the entry's UninstallString as the programs list does and waits for the uninstall to end.
void RunTheEntryCommand() {
    DWORD type = 0;
    std::string command;
    ASSERT_TRUE(testsupport::ReadRegistryValue(HKEY_CURRENT_USER, e2e::kEntryKey, "UninstallString",
                                               type, command));
    command.resize(command.find('\0'));
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                               e2e::TempFolder().c_str(), &startup, &created))
        << command << ": the entry starts no uninstaller (error " << GetLastError() << ")";
    const tavrene::UniqueHandle process(created.hProcess);
    CloseHandle(created.hThread);
    ASSERT_EQ(WaitForSingleObject(process.get(), testsupport::ScaledMs(kUninstallTimeoutMs)), WAIT_OBJECT_0);
    ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, kUninstallTimeoutMs));
}

// With "-wait" (in either order) the first run returns once the folders, links, entries and
// scheme are gone, and the copy removes the uninstaller and the base folder soon after; without
// it, the first run returns at once with 1, before anything is removed.
TEST(WaitMode, ReturnsTheOutcomeOnceTheEntryIsGoneAndWithoutItReturnsAtOnce) {
    struct Case {
        const char* arguments;
        DWORD exitCode;
        bool doneAtReturn;
    };
    for (const Case& c : {Case{"-copy -wait", 0, true}, Case{"-wait -copy", 0, true},
                          Case{"-copy", 1, false}}) {
        SCOPED_TRACE(c.arguments);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        testsupport::RemoveIfPresent(LogPath());

        // Started from the install folder, as a programs list may start it.
        const e2e::RunResult run =
            e2e::Run(BaseFolder() + "\\uninstall.exe", c.arguments, BaseFolder(), kUninstallTimeoutMs);
        const InstallState atReturn = InstallState::Now();
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, c.exitCode);
        if (c.doneAtReturn) {
            EXPECT_FALSE(atReturn.entry || atReturn.v2Entry || atReturn.scheme || atReturn.desktopLink ||
                         atReturn.menuLink || atReturn.v2Folder)
                << atReturn;
        } else {
            EXPECT_EQ(atReturn, InstallState::All(true)) << "the copy pauses before it removes anything";
        }
        ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 15000));
        EXPECT_EQ(InstallState::Now(), InstallState::All(false));
        if (c.doneAtReturn) {
            ExpectLogged("copy\\[\\d+\\] result: exit code 0\\r\\n");
            ExpectLogged("removal\\[\\d+\\] waiting caller \\d+: ended\\r\\n");
            ExpectLogged("removal\\[\\d+\\] install folder [^\\r]*\\\\VantorelClient: removed\\r\\n");
        }
    }
    testsupport::RemoveIfPresent(LogPath());
}

// A file in the older folder held for good fails the run: 1603, the log names the file, the
// entry stays and still starts an uninstaller (the base folder's uninstaller outlives the older
// folder); once the file is let go, the entry's command completes the uninstall.
TEST(WaitMode, AFileHeldForGoodFailsWith1603AndTheEntryStillUninstallsOnceItIsFreed) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    testsupport::RemoveIfPresent(LogPath());
    tavrene::UniqueHandle held = Hold(V2Folder() + "\\old.dat");
    ASSERT_TRUE(held);

    const e2e::RunResult run =
        e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder(), kUninstallTimeoutMs);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 1603u);
    ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 15000));
    const InstallState after = InstallState::Now();
    EXPECT_TRUE(after.entry && after.v2Entry && after.scheme && after.desktopLink) << after;
    EXPECT_TRUE(testsupport::PathExists(BaseFolder() + "\\uninstall.exe"));
    ExpectLogged("install folder [^\\r]*\\\\VantorelClient_V2: failed, cannot (open|delete file), error 32 "
                 "[^\\r]*, at [^\\r]*\\\\old\\.dat\\r\\n");
    ExpectLogged("copy\\[\\d+\\] result: exit code 1603\\r\\n");

    held.reset();
    ASSERT_NO_FATAL_FAILURE(RunTheEntryCommand());
    EXPECT_EQ(InstallState::Now(), InstallState::All(false));
    testsupport::RemoveIfPresent(LogPath());
}

// A second waiting uninstall started while one runs touches nothing and returns 1618; the first
// completes. The first is kept busy by a client and a helper that ignore the request to quit;
// the second is started from outside the install folders, as an installer's own copy would be.
TEST(WaitMode, ASecondUninstallWhileOneRunsReturns1618AndTheFirstCompletes) {
    // The first uninstall is busy for about two seconds of the product's own waits; under
    // software emulation the second one's start alone can take longer.
    if (testsupport::EmulatedBench()) GTEST_SKIP() << "needs native speed; the x86_64 halves run it";
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("VantorelClient.exe", BaseFolder() + "\\tools\\Updater.exe"));
    const std::string elsewhere = testsupport::NewScratchFolder("second");
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall.exe", elsewhere + "\\uninstall.exe"));
    testsupport::RemoveIfPresent(LogPath());
    testsupport::StartedProcess client =
        testsupport::StartedProcess::Start(BaseFolder() + "\\VantorelClient.exe", "--ignore-quit", BaseFolder());
    testsupport::StartedProcess helper = testsupport::StartedProcess::Start(
        BaseFolder() + "\\tools\\Updater.exe", "--ignore-quit", BaseFolder());
    ASSERT_TRUE(client.ok() && helper.ok());
    ASSERT_TRUE(client.WaitUntilIdle() && helper.WaitUntilIdle());

    testsupport::StartedProcess first = testsupport::StartedProcess::Start(
        BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder());
    ASSERT_TRUE(first.ok());
    const ULONGLONG deadline = GetTickCount64() + testsupport::ScaledMs(10000);
    while (e2e::FindProcess(e2e::kCopyImageName) == 0 && GetTickCount64() < deadline) Sleep(10);
    ASSERT_NE(e2e::FindProcess(e2e::kCopyImageName), 0u) << "the first uninstall's copy never ran";

    const e2e::RunResult second =
        e2e::Run(elsewhere + "\\uninstall.exe", "-copy -wait", elsewhere, kUninstallTimeoutMs);
    ASSERT_TRUE(second.ended);
    EXPECT_EQ(second.exitCode, 1618u);
    ASSERT_TRUE(first.WaitForExit(kUninstallTimeoutMs));
    EXPECT_EQ(first.ExitCode(), 0u);
    ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 15000));
    EXPECT_EQ(InstallState::Now(), InstallState::All(false));
    ExpectLogged("removal\\[\\d+\\] lock: another uninstall of the client is running; nothing was touched\\r\\n");
    ExpectLogged("copy\\[\\d+\\] result: exit code 1618\\r\\n");
    testsupport::RemoveIfPresent(elsewhere);
    testsupport::RemoveIfPresent(LogPath());
}

// A copy that ends without an outcome (killed here while it waits for the client) gives 1603
// at once: the first run notices its end, not a timer.
TEST(WaitMode, ACopyKilledMidRemovalGives1603AtOnce) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    testsupport::StartedProcess client =
        testsupport::StartedProcess::Start(BaseFolder() + "\\VantorelClient.exe", "--ignore-quit", BaseFolder());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.WaitUntilIdle());

    testsupport::StartedProcess first = testsupport::StartedProcess::Start(
        BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder());
    ASSERT_TRUE(first.ok());
    const ULONGLONG deadline = GetTickCount64() + testsupport::ScaledMs(10000);
    uint32_t copyId = 0;
    while ((copyId = e2e::FindProcess(e2e::kCopyImageName)) == 0 && GetTickCount64() < deadline) Sleep(10);
    ASSERT_NE(copyId, 0u) << "the copy never ran";
    Sleep(200);
    const tavrene::UniqueHandle copy(OpenProcess(PROCESS_TERMINATE, FALSE, copyId));
    ASSERT_TRUE(copy);
    ASSERT_TRUE(TerminateProcess(copy.get(), 9));
    const ULONGLONG killed = GetTickCount64();
    ASSERT_TRUE(first.WaitForExit(5000));
    EXPECT_LT(GetTickCount64() - killed, static_cast<ULONGLONG>(testsupport::ScaledMs(2000)));
    EXPECT_EQ(first.ExitCode(), 1603u);
    EXPECT_TRUE(InstallState::Now().entry);
}

// Clears the read-only attribute of everything under folder (test clean-up of a failed case).
void MakeWritable(const std::string& folder) {
    SetFileAttributesA(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = entry.cFileName;
        if (name == "." || name == "..") continue;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) MakeWritable(folder + "\\" + name);
        SetFileAttributesA((folder + "\\" + name).c_str(), FILE_ATTRIBUTE_NORMAL);
    } while (FindNextFileA(search, &entry));
    FindClose(search);
}

// Read-only, hidden and system files and a read-only folder are removed; a read-only installed
// uninstaller neither stops this uninstall nor, after a reinstall, the next one.
TEST(WaitMode, ReadOnlyHiddenAndSystemEntriesAreRemovedUninstallAfterUninstall) {
    for (const char* round : {"first install", "reinstall"}) {
        SCOPED_TRACE(round);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        ASSERT_NO_FATAL_FAILURE(e2e::WriteFile(BaseFolder() + "\\data\\hidden.bin", "h"));
        ASSERT_NO_FATAL_FAILURE(e2e::WriteFile(V2Folder() + "\\system.bin", "s"));
        struct Marked {
            std::string path;
            DWORD attributes;
        };
        for (const Marked& marked : {Marked{BaseFolder() + "\\uninstall.exe", FILE_ATTRIBUTE_READONLY},
                                     Marked{BaseFolder() + "\\logo.ico", FILE_ATTRIBUTE_READONLY},
                                     Marked{BaseFolder() + "\\data\\hidden.bin", FILE_ATTRIBUTE_HIDDEN},
                                     Marked{V2Folder() + "\\system.bin",
                                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY},
                                     Marked{BaseFolder() + "\\data\\cache", FILE_ATTRIBUTE_READONLY}}) {
            ASSERT_TRUE(SetFileAttributesA(marked.path.c_str(), marked.attributes)) << marked.path;
        }
        const e2e::RunResult run = e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait",
                                            e2e::TempFolder(), kUninstallTimeoutMs);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 0u);
        ASSERT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 15000));
        EXPECT_EQ(InstallState::Now(), InstallState::All(false));
        MakeWritable(BaseFolder());
        MakeWritable(V2Folder());
    }
}

}  // namespace
