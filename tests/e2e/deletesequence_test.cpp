// The removal run (OSDeletePrevInstall) in this process against real client processes,
// folders, links and registry keys.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "e2esupport.h"
#include "uninstalllog.h"

namespace {

using e2e::BaseFolder;
using e2e::InstallState;
using e2e::V2Folder;

// Notes, on the tick count, when a process ends; gives up after a minute or when destroyed.
class ExitWatch {
public:
    explicit ExitWatch(HANDLE process)
        : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), thread_([this, process] {
              const HANDLE waitFor[] = {process, stop_.get()};
              if (WaitForMultipleObjects(2, waitFor, FALSE, 60000) == WAIT_OBJECT_0) {
                  endedAtMs_ = GetTickCount64();
              }
          }) {}
    ~ExitWatch() {
        SetEvent(stop_.get());
        if (thread_.joinable()) thread_.join();
    }
    // When the process ended, 0 if it had not within the minute.
    ULONGLONG EndedAtMs() {
        if (thread_.joinable()) thread_.join();
        return endedAtMs_;
    }

private:
    const tavrene::UniqueHandle stop_;
    ULONGLONG endedAtMs_ = 0;
    std::thread thread_;
};

struct ClientCase {
    const char* what;
    const char* options;
    bool endsOnceAsked;  // the test makes it end on its own once it has had the quit request
    DWORD exitCode;
    const char* record;
    // When the client ended, counted from the start of the removal.
    ULONGLONG endedAfterAtLeastMs;
    ULONGLONG endedAfterAtMostMs;
};

TEST(DeleteSequence, WaitsForTheClientAndTerminatesItOnlyWhenItStaysAboutASecond) {
    const ClientCase cases[] = {
        {"ignores the quit request", "--ignore-quit", false, 1, "started\nWM_QUIT\n", 1000, 2000},
        {"quits on the request", "", false, 7, "started\nWM_QUIT\nexit quit\n", 0, 500},
        {"ignores the request but ends on its own within the wait", "--ignore-quit", true, 7,
         "started\nWM_QUIT\nexit event\n", 0, 2000},
    };
    const std::string scratch = testsupport::NewScratchFolder("clients");
    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        const std::string record = scratch + "\\" + std::to_string(&c - cases) + ".txt";
        const std::string eventName = "vantorel-client-end-" + std::to_string(GetCurrentProcessId());
        const tavrene::UniqueHandle endEvent(CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()));
        ASSERT_TRUE(endEvent);
        std::string options = std::string(c.options) + " --exit-code 7 --record \"" + record + "\"";
        if (c.endsOnceAsked) options += " --exit-on-event " + eventName;
        testsupport::StartedProcess client =
            testsupport::StartStandInClient(testsupport::TestProgramPath("VantorelClient.exe"), options);
        ASSERT_TRUE(client.ok()) << "error " << client.StartError();
        ASSERT_FALSE(client.WaitForExit(0)) << "the client ended before the removal";

        TestInstaller installer;
        const ULONGLONG start = GetTickCount64();
        ExitWatch clientExit(client.Handle());
        // The client is told to end as soon as it has had the quit request, within the wait.
        std::thread ender;
        if (c.endsOnceAsked) {
            ender = std::thread([&] {
                const ULONGLONG deadline = GetTickCount64() + testsupport::ScaledMs(5000);
                while (e2e::ReadRecord(record).find("WM_QUIT") == std::string::npos && GetTickCount64() < deadline) {
                    Sleep(2);
                }
                SetEvent(endEvent.get());
            });
        }
        EXPECT_EQ(installer.OSDeletePrevInstall(), kInstallerSuccess);
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (ender.joinable()) ender.join();

        ASSERT_TRUE(client.WaitForExit(0)) << "the removal returned with the client still running";
        EXPECT_EQ(client.ExitCode(), c.exitCode);
        EXPECT_EQ(e2e::ReadRecord(record), c.record);
        const ULONGLONG endedAt = clientExit.EndedAtMs();
        ASSERT_GE(endedAt, start);
        // The watch notes the end when its thread wakes, a moment after it.
        const ULONGLONG endedAfter = endedAt - start;
        EXPECT_GE(endedAfter, c.endedAfterAtLeastMs);
        EXPECT_LE(endedAfter, testsupport::ScaledMs(c.endedAfterAtMostMs));
        EXPECT_LT(elapsed, endedAfter + testsupport::ScaledMs(1200))
            << "looked up at most ten times after the end";
    }
    testsupport::RemoveIfPresent(scratch);
}

// With no client there is no pause; a process of another name with a client-like window
// is neither asked to quit nor terminated.
TEST(DeleteSequence, WithoutAClientTakesNoPauseAndTerminatesNothing) {
    e2e::Install install;
    const std::string scratch = testsupport::NewScratchFolder("bystander");
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("VantorelClient.exe", scratch + "\\OtherApp.exe"));
    const std::string record = scratch + "\\record.txt";
    testsupport::StartedProcess bystander = testsupport::StartStandInClient(
        scratch + "\\OtherApp.exe", "--title \"Vantorel Client\" --record \"" + record + "\"");
    ASSERT_TRUE(bystander.ok()) << "start error " << bystander.StartError();

    TestInstaller installer;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(installer.OSDeletePrevInstall(), kInstallerSuccess);
    EXPECT_LT(GetTickCount64() - start, testsupport::ScaledMs(500));

    Sleep(200);
    EXPECT_FALSE(bystander.WaitForExit(0));
    EXPECT_EQ(e2e::ReadRecord(record), "started\n");
    TerminateProcess(bystander.Handle(), 0);
    bystander.WaitForExit(5000);
    testsupport::RemoveIfPresent(scratch);
}

// Helpers of other names running from a subfolder of the base folder and from the older
// folder (one quits when asked, one ignores the request and has no window title the quit
// broadcast knows) would hold their files: they are ended and the uninstall completes.
// Programs of the same names outside the install folders keep running, also in a folder
// whose name begins with the base folder's name.
TEST(DeleteSequence, EndsEveryProgramRunningFromTheInstallFoldersAndNothingElse) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    const std::string scratch = testsupport::NewScratchFolder("helpers");
    struct Helper {
        std::string path;
        const char* options;
        bool inside;
        DWORD exitCode;
        const char* record;
    };
    const std::vector<Helper> helpers = {
        {BaseFolder() + "\\bin\\reporter\\CrashReporter.exe", "--title Reporter --exit-code 7", true, 7,
         "started\nWM_QUIT\nexit quit\n"},
        {V2Folder() + "\\Updater.exe", "--title Updater --ignore-quit", true, 1, "started\nWM_QUIT\n"},
        {scratch + "\\CrashReporter.exe", "--title Reporter", false, STILL_ACTIVE, "started\n"},
        {e2e::RootFolder() + "\\VantorelClient_V3\\Updater.exe", "--title Updater", false,
         STILL_ACTIVE, "started\n"},
    };
    std::vector<testsupport::StartedProcess> running;
    for (const Helper& helper : helpers) {
        ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("VantorelClient.exe", helper.path));
        const std::string record = scratch + "\\record" + std::to_string(running.size()) + ".txt";
        running.push_back(testsupport::StartStandInClient(
            helper.path, std::string(helper.options) + " --record \"" + record + "\""));
        ASSERT_TRUE(running.back().ok()) << helper.path;
    }

    TestInstaller installer;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(installer.OSDeletePrevInstall(), kInstallerSuccess) << installer.ErrorString();
    const ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_EQ(InstallState::Now(), InstallState::All(false));
    // The updater ignores the request: about a second, then it is terminated.
    EXPECT_GE(elapsed, 1000u);
    EXPECT_LT(elapsed, testsupport::ScaledMs(2500));

    Sleep(200);
    for (size_t i = 0; i < helpers.size(); ++i) {
        SCOPED_TRACE(helpers[i].path);
        EXPECT_EQ(running[i].WaitForExit(0), helpers[i].inside);
        EXPECT_EQ(running[i].ExitCode(), helpers[i].exitCode);
        const std::string record = e2e::ReadRecord(scratch + "\\record" + std::to_string(i) + ".txt");
        if (helpers[i].inside && helpers[i].exitCode == 1) {
            EXPECT_PRED1(e2e::IsTerminatedClientRecord, record);
        } else {
            EXPECT_EQ(record, helpers[i].record);
        }
    }
    running.clear();
    testsupport::RemoveIfPresent(e2e::RootFolder() + "\\VantorelClient_V3");
    testsupport::RemoveIfPresent(scratch);
}

// A file that a virus scanner holds for a moment is deleted once the scanner lets it go, and
// the uninstall completes; one held for good fails the removal as before, once the removal's
// pauses for held files (about two seconds in all) are spent.
TEST(DeleteSequence, AFileHeldForAMomentIsDeletedOnceLetGoAndOneHeldForGoodFailsSoon) {
    struct Case {
        const char* what;
        DWORD heldMs;  // INFINITE: for good
        int32_t result;
        const char* message;
        InstallState after;
        ULONGLONG atLeastMs;
        ULONGLONG atMostMs;
    };
    const Case cases[] = {
        {"held for half a second", 500, kInstallerSuccess, "", InstallState::All(false), 500, 1500},
        {"held for good", INFINITE, kInstallerFailure, "Could not remove previous install directory",
         InstallState::All(true), 2000, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        const std::string heldPath = BaseFolder() + "\\data\\cache\\deep\\blob.bin";
        const HANDLE file = CreateFileA(heldPath.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        std::thread scanner;
        if (c.heldMs != INFINITE) {
            scanner = std::thread([file, &c] {
                Sleep(c.heldMs);
                CloseHandle(file);
            });
        }

        TestInstaller installer;
        const ULONGLONG start = GetTickCount64();
        EXPECT_EQ(installer.OSDeletePrevInstall(), c.result);
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (scanner.joinable()) scanner.join();
        else CloseHandle(file);
        EXPECT_EQ(installer.ErrorString(), c.message);
        EXPECT_EQ(InstallState::Now(), c.after);
        EXPECT_GE(elapsed, c.atLeastMs);
        EXPECT_LT(elapsed, testsupport::ScaledMs(static_cast<DWORD>(c.atMostMs)));
    }
}

std::string LogPath() { return e2e::TempFolder() + "tav_cli_uninstall.log"; }

std::vector<std::string> LogLines() {
    const std::string text = testsupport::ReadFileBytes(LogPath());
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 2;
    }
    return lines;
}

// Every step of a removal run is logged in order, one line each, with the local time and the
// run; a failure with the Win32 error's code and text and the file concerned.
TEST(DeleteSequence, EveryStepOfTheRemovalIsLoggedWithItsResult) {
    const std::string prefix = "removal[" + std::to_string(GetCurrentProcessId()) + "] ";
    const std::string held = BaseFolder() + "\\data\\cache\\deep\\blob.bin";
    struct Case {
        const char* what;
        bool holdFile;
        std::vector<std::string> steps;  // a step ending in '*' matches any line that begins so
    };
    const Case cases[] = {
        {"everything removed", false,
         {"run: started", "quit request to the client's windows: sent",
          "client VantorelClient: not found after the quit request",
          "install folder " + BaseFolder() + ": emptied but for uninstall.exe",
          "install folder " + V2Folder() + ": removed", "links: removed", "URI scheme: removed",
          "install folder " + BaseFolder() + ": removed", "uninstall entries: removed",
          "vendor folder " + e2e::RootFolder() + ": removed", "result: success"}},
        {"a file held for good", true,
         {"run: started", "quit request to the client's windows: sent",
          "client VantorelClient: not found after the quit request",
          "install folder " + BaseFolder() + ": failed, cannot open, error 32 (*",
          "result: failure: Could not remove previous install directory"}},
    };
    const std::regex line("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)$");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        testsupport::RemoveIfPresent(LogPath());
        tavrene::UniqueHandle file;
        if (c.holdFile) {
            file.reset(CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
        }
        TestInstaller installer;
        installer.OSDeletePrevInstall();
        file.reset();

        const std::vector<std::string> lines = LogLines();
        ASSERT_EQ(lines.size(), c.steps.size()) << testsupport::ReadFileBytes(LogPath());
        for (size_t i = 0; i < lines.size(); ++i) {
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(lines[i], parts, line)) << lines[i];
            const std::string& expected = c.steps[i];
            const std::string step = parts[1].str();
            if (expected.back() == '*') {
                EXPECT_EQ(step.compare(0, prefix.size() + expected.size() - 1,
                                       prefix + expected.substr(0, expected.size() - 1)), 0)
                    << step;
            } else {
                EXPECT_EQ(step, prefix + expected);
            }
        }
        if (c.holdFile) {
            // The error's code and the system's text for it, and the file that was held.
            EXPECT_TRUE(std::regex_search(
                lines[3], std::regex(", error 32 \\([^)]+\\), holder unknown, nothing removed, at \\\\\\\\\\?\\\\")))
                << lines[3];
            const std::string suffix = "\\data\\cache\\deep\\blob.bin";
            EXPECT_EQ(lines[3].compare(lines[3].size() - suffix.size(), suffix.size(), suffix), 0)
                << lines[3];
        }
    }
    testsupport::RemoveIfPresent(LogPath());
}

// The log keeps only the most recent runs once it has grown; one that cannot be opened is
// skipped and the uninstall goes on as it would.
TEST(DeleteSequence, TheLogStaysSmallAndALogThatCannotBeWrittenChangesNothing) {
    std::string oldRuns;
    for (int run = 0; oldRuns.size() < 200 * 1024; ++run) {
        oldRuns += "2026-01-01 00:00:00 removal[" + std::to_string(run) + "] run: started\r\n";
        for (int step = 0; step < 10; ++step) {
            oldRuns += "2026-01-01 00:00:00 removal[" + std::to_string(run) + "] step " +
                       std::to_string(step) + ": done\r\n";
        }
    }
    {
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        ASSERT_TRUE(testsupport::WriteFileBytes(LogPath(), oldRuns));
        TestInstaller installer;
        EXPECT_EQ(installer.OSDeletePrevInstall(), kInstallerSuccess);
        const std::string log = testsupport::ReadFileBytes(LogPath());
        EXPECT_LT(log.size(), 20u * 1024);
        EXPECT_GT(log.size(), 10u * 1024) << "the most recent runs stay";
        EXPECT_TRUE(std::regex_search(log, std::regex("^[^\\r\\n]* run: started\\r\\n")))
            << "starts with a run's first line";
        // What stays of the old runs is their end, whole runs only.
        const size_t newRun = log.rfind('\n', log.rfind(" run: started")) + 1;
        ASSERT_GT(newRun, 0u);
        EXPECT_EQ(oldRuns.compare(oldRuns.size() - newRun, newRun, log, 0, newRun), 0);
        const std::vector<std::string> lines = LogLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("result: success"), std::string::npos) << lines.back();
    }
    // A log that cannot be opened, or whose name another account made a link or a second name
    // of another file, is left as it is, and so is that file; the uninstall goes on.
    enum class InItsPlace { kFolder, kHeldWithoutSharing, kSecondName, kLink };
    struct Case {
        const char* what;
        InItsPlace kind;
    };
    const std::string other = testsupport::NewScratchFolder("log-target") + "\\other.txt";
    // A Unix link from the fixtures (Wine's CreateSymbolicLink makes none), in a temp folder of
    // its own.
    const std::string linkFixtures = "C:\\vantorel-e2e-links";
    for (const Case& c : {Case{"a folder in its place", InItsPlace::kFolder},
                          Case{"held without sharing", InItsPlace::kHeldWithoutSharing},
                          Case{"a second name of another file", InItsPlace::kSecondName},
                          Case{"a link to another file", InItsPlace::kLink}}) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        testsupport::RemoveIfPresent(LogPath());
        ASSERT_TRUE(testsupport::WriteFileBytes(other, "kept"));
        tavrene::UniqueHandle held;
        switch (c.kind) {
        case InItsPlace::kFolder:
            ASSERT_TRUE(testsupport::MakeFolders(LogPath()));
            break;
        case InItsPlace::kHeldWithoutSharing:
            ASSERT_TRUE(testsupport::WriteFileBytes(LogPath(), "kept"));
            held.reset(CreateFileA(LogPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
            ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);
            break;
        case InItsPlace::kSecondName:
            ASSERT_TRUE(CreateHardLinkA(LogPath().c_str(), other.c_str(), nullptr));
            break;
        case InItsPlace::kLink:
            break;
        }
        std::unique_ptr<testsupport::TempVariablesOverride> linkTemp;
        if (c.kind == InItsPlace::kLink) {
            linkTemp.reset(new testsupport::TempVariablesOverride(e2e::Wide(linkFixtures + "\\log-temp")));
            ASSERT_EQ(testsupport::ReadFileBytes(LogPath()), "kept") << "no link fixture at " << LogPath();
        }
        TestInstaller installer;
        EXPECT_EQ(installer.OSDeletePrevInstall(), kInstallerSuccess);
        EXPECT_EQ(installer.ErrorString(), "");
        EXPECT_EQ(InstallState::Now(), InstallState::All(false));
        held.reset();
        if (c.kind != InItsPlace::kFolder) { EXPECT_EQ(testsupport::ReadFileBytes(LogPath()), "kept"); }
        EXPECT_EQ(testsupport::ReadFileBytes(c.kind == InItsPlace::kLink ? linkFixtures + "\\log-temp-target.txt"
                                                                          : other),
                  "kept");
        if (c.kind != InItsPlace::kLink) testsupport::RemoveIfPresent(LogPath());
    }
    testsupport::RemoveIfPresent(other.substr(0, other.find_last_of('\\')));
}

// Runs of the uninstall that write the log at once (a copy and a second uninstall) lose no
// line and tear none, also while one of them cuts the log down.
TEST(DeleteSequence, RunsWritingTheLogAtOnceLoseNoLine) {
    testsupport::RemoveIfPresent(LogPath());
    constexpr int kRuns = 4;
    constexpr int kLinesPerRun = 300;
    for (const bool trimming : {false, true}) {
        SCOPED_TRACE(trimming ? "while runs cut the log down" : "appends only");
        // Past the size at which a new run cuts the log down, in whole runs.
        std::string oldRuns;
        while (trimming && oldRuns.size() <= kLogTrimBytes) {
            oldRuns += "2026-01-01 00:00:00 removal[1] run: started\r\n2026-01-01 00:00:00 removal[1] old: line\r\n";
        }
        ASSERT_TRUE(testsupport::WriteFileBytes(LogPath(), oldRuns));
        // Every run opens the log (where one of them cuts it down) before any writes its lines:
        // a run that opened it only after the others had written their lines would cut those
        // down, as it should.
        std::vector<std::thread> runs;
        std::mutex openedLock;
        std::condition_variable allOpened;
        int opened = 0;
        for (int run = 0; run < kRuns; ++run) {
            runs.emplace_back([run, &openedLock, &allOpened, &opened] {
                UninstallLog log(("writer" + std::to_string(run)).c_str());
                {
                    std::unique_lock<std::mutex> guard(openedLock);
                    if (++opened == kRuns) allOpened.notify_all();
                    allOpened.wait(guard, [&opened] { return opened == kRuns; });
                }
                for (int line = 0; line < kLinesPerRun; ++line) {
                    log.Step("line " + std::to_string(line), "of run " + std::to_string(run));
                }
            });
        }
        for (std::thread& run : runs) run.join();
        const std::string log = testsupport::ReadFileBytes(LogPath());
        std::map<std::string, int> counts;
        const std::regex whole("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (removal\\[1\\] (run: started|old: line)|"
                               "writer\\d\\[\\d+\\] (run: started|line \\d+: of run \\d))$");
        size_t start = 0;
        for (size_t end = log.find("\r\n"); end != std::string::npos; end = log.find("\r\n", start)) {
            const std::string line = log.substr(start, end - start);
            EXPECT_TRUE(std::regex_match(line, whole)) << "torn: " << line;
            const size_t writer = line.find("writer");
            if (writer != std::string::npos && line.find(" line ") != std::string::npos) {
                ++counts[line.substr(writer, 7) + line.substr(line.find(" line "))];
            }
            start = end + 2;
        }
        EXPECT_EQ(start, log.size()) << "the log ends with a whole line";
        EXPECT_EQ(counts.size(), static_cast<size_t>(kRuns * kLinesPerRun)) << "lines lost";
        for (const auto& count : counts) EXPECT_EQ(count.second, 1) << count.first;
        testsupport::RemoveIfPresent(LogPath());
    }
}

// A line that cannot have the log's lock within about two seconds (another program holds it) is
// dropped, and so are the next ones without waiting again; the first line written once the
// lock is free says how many were lost.
TEST(DeleteSequence, LinesThatCannotHaveTheLogsLockAreDroppedAndTheNextOneSaysSo) {
    testsupport::RemoveIfPresent(LogPath());
    e2e::OutcomeLogLockHold logLock;
    ASSERT_TRUE(logLock.Held());
    {
        UninstallLog log("writer");  // its cut-down waits in vain; its first line is dropped at once
        const ULONGLONG start = GetTickCount64();
        log.Step("while held", "dropped");
        EXPECT_LT(GetTickCount64() - start, static_cast<ULONGLONG>(testsupport::ScaledMs(1000)))
            << "a second dropped line waited again";
        ASSERT_TRUE(logLock.Release());
        log.Step("once free", "written");
        log.Step("after", "written");
    }
    const std::string pid = std::to_string(GetCurrentProcessId());
    EXPECT_TRUE(std::regex_match(
        testsupport::ReadFileBytes(LogPath()),
        std::regex("[^\\r\\n]* writer\\[" + pid + "\\] outcome log: 2 line\\(s\\) dropped: another program held "
                   "the log's lock\\r\\n[^\\r\\n]* writer\\[" + pid + "\\] once free: written\\r\\n"
                   "[^\\r\\n]* writer\\[" + pid + "\\] after: written\\r\\n")))
        << testsupport::ReadFileBytes(LogPath());
    testsupport::RemoveIfPresent(LogPath());
}

// The maker's folder goes when the uninstall leaves it empty, and only then.
TEST(DeleteSequence, TheVendorFolderGoesOnlyWhenTheUninstallLeavesItEmpty) {
    struct Case {
        const char* what;
        const char* file;    // left in the vendor folder, or nullptr
        const char* folder;  // an empty folder left in it, or nullptr
    };
    const Case cases[] = {
        {"nothing else in it", nullptr, nullptr},
        {"another file in it", "notes.txt", nullptr},
        {"an empty folder in it", nullptr, "VantorelData"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        if (c.file) { ASSERT_NO_FATAL_FAILURE(e2e::WriteFile(e2e::RootFolder() + "\\" + c.file, "keep")); }
        if (c.folder) { ASSERT_TRUE(testsupport::MakeFolders(e2e::RootFolder() + "\\" + c.folder)); }
        TestInstaller installer;
        EXPECT_EQ(installer.OSDeletePrevInstall(), kInstallerSuccess);
        EXPECT_EQ(InstallState::Now(), InstallState::All(false));
        const bool kept = c.file || c.folder;
        EXPECT_EQ(testsupport::PathExists(e2e::RootFolder()), kept);
        if (c.file) { EXPECT_EQ(testsupport::ReadFileBytes(e2e::RootFolder() + "\\" + c.file), "keep"); }
        if (c.folder) { EXPECT_TRUE(testsupport::PathExists(e2e::RootFolder() + "\\" + c.folder)); }
        testsupport::RemoveIfPresent(e2e::RootFolder() + "\\notes.txt");
        testsupport::RemoveIfPresent(e2e::RootFolder() + "\\VantorelData");
    }
}

struct FolderCase {
    const char* what;
    bool baseFolder;
    bool desktopLink;
    bool lockBaseFile;  // a base folder file held open without delete sharing
    int32_t result;
    const char* message;
    InstallState after;
};

TEST(DeleteSequence, RemovesEveryExistingFolderThenLinksAndRegistrationsOrStopsAtAFolder) {
    const FolderCase cases[] = {
        {"everything installed", true, true, false, kInstallerSuccess, "", InstallState::All(false)},
        {"first folder missing", false, true, false, kInstallerSuccess, "", InstallState::All(false)},
        {"desktop link missing", true, false, false, kInstallerSuccess,
         "Could not delete previous desktop client link", InstallState::All(false)},
        {"first folder cannot be removed", true, true, true, kInstallerFailure,
         "Could not remove previous install directory", InstallState::All(true)},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        if (!c.baseFolder) testsupport::RemoveIfPresent(BaseFolder());
        if (!c.desktopLink) testsupport::RemoveIfPresent(e2e::DesktopLink());
        tavrene::UniqueHandle lock;
        if (c.lockBaseFile) {
            const HANDLE file = CreateFileA((BaseFolder() + "\\data\\settings.ini").c_str(),
                                            GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            lock.reset(file);
        }

        TestInstaller installer;
        EXPECT_EQ(installer.OSDeletePrevInstall(), c.result);
        EXPECT_EQ(installer.ErrorString(), c.message);
        EXPECT_EQ(InstallState::Now(), c.after);
        if (c.lockBaseFile) {
            EXPECT_TRUE(testsupport::PathExists(BaseFolder() + "\\data\\settings.ini"));
            EXPECT_TRUE(testsupport::PathExists(V2Folder() + "\\old.dat")) << "second folder tried";
        }
    }
}

// An installer whose folder list a test chooses.
class FolderListInstaller : public TestInstaller {
public:
    explicit FolderListInstaller(std::vector<std::string> folders) : m_folders(std::move(folders)) {}
    int32_t OSGetPreviousInstallDirs(std::vector<std::string>& dirs) override {
        dirs = m_folders;
        return kInstallerSuccess;
    }

private:
    std::vector<std::string> m_folders;
};

// A folder that cannot be named (the list holds one empty entry when the application-data
// folder is unavailable, and no second entry when only the second look-up of it failed) or
// whose existence cannot be tested may still hold the client's files:
// the removal fails there, as for a folder that cannot be removed, and keeps the entry that
// lets the user try again.
TEST(DeleteSequence, AFolderThatCannotBeNamedOrTestedStopsTheRemoval) {
    struct Case {
        const char* what;
        std::vector<std::string> list;
    };
    const Case cases[] = {
        {"no application-data folder", {""}},
        {"the older folder cannot be named (the second look-up failed)", {BaseFolder()}},
        {"existence cannot be tested", {"C:\\invalid<name", V2Folder()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string>& list = c.list;
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        FolderListInstaller installer(list);
        EXPECT_EQ(installer.OSDeletePrevInstall(), kInstallerFailure);
        EXPECT_EQ(installer.ErrorString(), "Could not remove previous install directory");
        EXPECT_EQ(InstallState::Now(), InstallState::All(true));
    }
}

// ---- Links inside an install folder ------------------------------------------------------
// The ctest command (run-with-link-fixtures.sh) lays out, under C:\vantorel-e2e-links, install
// folders that hold Unix symbolic links to targets in "outside". Wine follows such a link in
// every Win32 call (deleting it deletes its target), so the removal has to refuse it.

const char kFixtures[] = "C:\\vantorel-e2e-links";

std::string FinalPath(const std::string& path) {
    const HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    const tavrene::UniqueHandle owner(file);
    char buffer[MAX_PATH * 2] = {};
    const DWORD length = GetFinalPathNameByHandleA(file, buffer, sizeof(buffer), FILE_NAME_NORMALIZED);
    return std::string(buffer, length < sizeof(buffer) ? length : 0);
}

// Moves a fixture install folder into the base folder's place and back again at the end.
class MovedFixture {
public:
    explicit MovedFixture(const std::string& fixture) : m_fixture(fixture) {
        testsupport::MakeFolders(e2e::RootFolder());
        m_moved = MoveFileA(m_fixture.c_str(), BaseFolder().c_str()) != 0;
    }
    ~MovedFixture() {
        if (m_moved) MoveFileA(BaseFolder().c_str(), m_fixture.c_str());
    }
    bool Moved() const { return m_moved; }

private:
    std::string m_fixture;
    bool m_moved;
};

// Five folders of 60 letters: the link's path is longer than Windows' plain paths.
const char kDeepLink[] =
    "level00000000000000000000000000000000000000000000000000000001\\"
    "level00000000000000000000000000000000000000000000000000000002\\"
    "level00000000000000000000000000000000000000000000000000000003\\"
    "level00000000000000000000000000000000000000000000000000000004\\"
    "level00000000000000000000000000000000000000000000000000000005\\file-link.txt";

// Twenty folders named "d": below where the removal moves deep folders up under Wine.
const std::string kMovedFileLink = [] {
    std::string path;
    for (int level = 0; level < 20; ++level) path += "d\\";
    return path + "file-link.txt";
}();
// A folder link as the sixteenth level: where such a move would be made.
const std::string kMovedFolderLink = [] {
    std::string path;
    for (int level = 0; level < 15; ++level) path += "d\\";
    return path + "folder-link";
}();

struct LinkCase {
    const char* fixture;  // install folder under the fixture root
    const char* link;     // the link inside it
    const char* target;   // what it points to, under the fixture root
};

TEST(DeleteSequence, ALinkInsideAnInstallFolderNeverCostsItsTarget) {
    ASSERT_TRUE(testsupport::PathExists(std::string(kFixtures) + "\\outside"))
        << "no link fixtures: run this program through ctest (tests/e2e/run-with-link-fixtures.sh)";
    const LinkCase cases[] = {
        {"file-link-install", "file-link.txt", "outside\\target-file.txt"},
        {"folder-link-install", "data\\folder-link", "outside\\target-folder"},
        {"empty-folder-link-install", "empty-link", "outside\\empty-target"},
        {"many-files-install", "d2\\file-link.txt", "outside\\target-file.txt"},
        {"deep-link-install", kDeepLink, "outside\\target-file.txt"},
        {"moved-file-link-install", kMovedFileLink.c_str(), "outside\\target-file.txt"},
        {"moved-folder-link-install", kMovedFolderLink.c_str(), "outside\\target-folder"},
        {"dot-link-install", "file-link.", "outside\\target-file.txt"},
        {"space-link-install", "data\\folder-link ", "outside\\target-folder"},
    };
    const std::string root = kFixtures;
    e2e::Snapshot outside;
    e2e::AddFolder(outside, root + "\\outside");
    ASSERT_EQ(outside.size(), 7u) << "fixture targets as laid out";

    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        e2e::Install install;
        const std::string fixture = root + "\\" + c.fixture;
        ASSERT_TRUE(testsupport::PathExists(fixture));
        {
            const MovedFixture moved(fixture);
            ASSERT_TRUE(moved.Moved());
            const std::string link = BaseFolder() + "\\" + c.link;
            // Wine names no final path longer than a plain path; the target check below holds.
            const bool nameable = link.size() < MAX_PATH;
            if (nameable) {
                ASSERT_EQ(FinalPath("\\\\?\\" + link), "\\\\?\\" + root + "\\" + c.target)
                    << "the link was moved as a link";
            }
            ASSERT_NO_FATAL_FAILURE(install.LayOutV2Folder());
            ASSERT_NO_FATAL_FAILURE(install.LayOutLinks());
            ASSERT_NO_FATAL_FAILURE(install.LayOutRegistrations());

            TestInstaller installer;
            EXPECT_EQ(installer.OSDeletePrevInstall(), kInstallerFailure);
            EXPECT_EQ(installer.ErrorString(), "Could not remove previous install directory");
            if (nameable) {
                // Under Wine the removal may have moved the link's folder up within the install
                // folder before it stopped at the link.
                std::string left = link;
                if (!testsupport::PathExists(left)) {
                    e2e::Snapshot installed;
                    e2e::AddFolder(installed, BaseFolder());
                    const std::string tail = link.substr(link.find_last_of('\\'));
                    left.clear();
                    for (const auto& entry : installed) {
                        const std::string& path = entry.first;
                        if (path.size() > tail.size() &&
                            path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
                            left = path;
                        }
                    }
                }
                EXPECT_EQ(FinalPath("\\\\?\\" + left), "\\\\?\\" + root + "\\" + c.target)
                    << "the link stays inside the install folder: " << left;
            }
            EXPECT_EQ(InstallState::Now(), InstallState::All(true));
        }
        e2e::Snapshot now;
        e2e::AddFolder(now, root + "\\outside");
        EXPECT_EQ(e2e::Differences(outside, now), "");
    }
}

// The maker's folder as a link to an empty folder elsewhere: the uninstall leaves both.
TEST(DeleteSequence, AVendorFolderThatIsALinkStaysWithWhatItPointsTo) {
    const std::string root = kFixtures;
    ASSERT_TRUE(testsupport::PathExists(root + "\\vendor-target"))
        << "no link fixtures: run this program through ctest (tests/e2e/run-with-link-fixtures.sh)";
    const std::string vendorLink = root + "\\vendor-appdata\\Tavrene";
    const std::string target = "\\\\?\\" + root + "\\vendor-target";
    ASSERT_EQ(FinalPath(vendorLink), target);
    {
        const testsupport::ShellFolderOverride appData("Local AppData", root + "\\vendor-appdata");
        ASSERT_EQ(e2e::RootFolder(), vendorLink);
        TestInstaller installer;
        EXPECT_EQ(installer.OSDeletePrevInstall(), kInstallerSuccess);
    }
    EXPECT_EQ(FinalPath(vendorLink), target) << "the link stays";
    EXPECT_TRUE(testsupport::PathExists(root + "\\vendor-target")) << "and what it points to";
}

}  // namespace
