// The second run cut off at many points, and every platform call of it made to fail in turn,
// through uninstall_faults.exe (uninstall.exe with fault injection, see faultinjection.cpp).
//   Interruption.*   cut points over the removal of an install of a few thousand files; after
//                    each cut the uninstall is run again as a user would and must complete
//   FaultInjection.* one run per (call site, occurrence) of a small install; each run must
//                    keep every rule, and a clean retry must complete the uninstall; and what
//                    the system shows of a file with several names where Wine shows it otherwise
// VANTOREL_FAULT_RUNS: how many injected runs (default 40, spread over every call site; 16 on an
// emulated bench, spread over the sites in call order); "all" runs the whole set.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2esupport.h"
#include "exceptions/src/exceptions.h"

namespace {

using e2e::BaseFolder;
using e2e::InstallState;
using e2e::V2Folder;

constexpr DWORD kRunTimeoutMs = 60000;
constexpr DWORD kCutExitCode = 99;

e2e::RunResult RunWithPlan(const std::string& plan) { return e2e::RunWithFaultPlan(plan, kRunTimeoutMs); }

struct CallSite {
    std::string name;
    std::string rva;
    long count;
};

struct Counts {
    std::vector<CallSite> sites;
    std::vector<std::string> calls;  // function names in call order
};

Counts CountingRun() {
    Counts counts;
    const std::string path = e2e::TempFolder() + "fault-counts.txt";
    DeleteFileA(path.c_str());
    const e2e::RunResult run = RunWithPlan("count:" + path);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 1u);
    std::ifstream file(path);
    std::string kind;
    while (file >> kind) {
        if (kind == "site") {
            CallSite site;
            file >> site.name >> site.rva >> site.count;
            counts.sites.push_back(site);
        } else {
            std::string name;
            file >> name;
            counts.calls.push_back(name);
        }
    }
    DeleteFileA(path.c_str());
    return counts;
}

// The client's install as it is found, with more files and deeper folders than e2e::Install
// lays out, and the stand-in client running from it.
class RunningInstall {
public:
    explicit RunningInstall(int extraFiles) {
        LayOut(extraFiles);
        m_client = testsupport::StartStandInClient(BaseFolder() + "\\VantorelClient.exe", "--exit-code 7");
        if (!m_client.ok()) {
            // Seen once under Wine 8 right after a cut run: the start failed; a second start
            // tells a passing moment from a lasting fault.
            std::cout << "[ NOTE     ] the stand-in client did not start (error " << m_client.StartError()
                      << "); starting it again\n";
            Sleep(500);
            m_client = testsupport::StartStandInClient(BaseFolder() + "\\VantorelClient.exe", "--exit-code 7");
        }
        EXPECT_TRUE(m_client.ok()) << "error " << m_client.StartError();
    }

private:
    void LayOut(int extraFiles) {
        m_install.LayOutAll();
        for (int i = 0; i < extraFiles; ++i) {
            const std::string folder = BaseFolder() + "\\lib\\" + std::to_string(i % 7) + "\\" +
                                       std::to_string(i % 3);
            if (i < 21) {
                ASSERT_TRUE(testsupport::MakeFolders(folder)) << folder;
            }
            const std::string path = folder + "\\file" + std::to_string(i) + ".dat";
            const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
            DWORD written = 0;
            WriteFile(file, "client file", 11, &written, nullptr);
            CloseHandle(file);
        }
    }

    e2e::Install m_install;
    testsupport::StartedProcess m_client;
};

// Everything around the install that no uninstall may change (files and registry).
e2e::Snapshot Surroundings() {
    e2e::Snapshot snapshot = e2e::Neighbours::Take();
    for (const std::string& ours :
         {BaseFolder(), V2Folder(), e2e::DesktopLink(), e2e::MenuLink(),
          std::string("HKCU\\") + e2e::kEntryKey, std::string("HKCU\\") + e2e::kV2EntryKey,
          std::string("HKCU\\") + e2e::kSchemeKey}) {
        e2e::Forget(snapshot, ours);
    }
    return snapshot;
}

// The removal's order: both folders but the base folder's uninstaller, the links and the URI
// scheme (each of those on its own, best effort), the base folder's uninstaller with its folder,
// then the uninstall entries. A later step done while an earlier one is unfinished breaks it.
std::string OrderViolation(const InstallState& state) {
    const bool linksOrSchemeGone = !state.desktopLink || !state.menuLink || !state.scheme;
    const bool entriesGone = !state.entry || !state.v2Entry;
    if (state.v2Folder && !testsupport::PathExists(BaseFolder() + "\\uninstall.exe")) {
        return "older folder left, the base folder's uninstaller gone";
    }
    if (state.v2Folder && (linksOrSchemeGone || entriesGone)) {
        return "older folder left, links or registrations removed";
    }
    if (state.baseFolder && entriesGone) return "base folder left, uninstall entries removed";
    return "";
}

// Every crash-log record appended since before is well-formed.
void ExpectWellFormedRecords(const std::string& before) {
    static const std::regex record(
        "^(\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d)?: (std::runtime_error|std::exception|CATCH): "
        "[^\\r\\n]*, File: [^\\r\\n]+ Line#:\\d+ Thread:\\d+\\r\\r\\n$");
    for (const std::string& line : testsupport::NewCrashLogRecords(before)) {
        EXPECT_TRUE(std::regex_match(line, record)) << line;
    }
}

// Runs the uninstall again as a user would: the entry's stored command, as the programs list
// runs it. An entry whose program is gone (a cut after the uninstaller's delete) is removed
// from the list with the older generation's, as the programs list offers for each; the base
// folder such a cut can leave is then empty, with nothing left to run, and is removed here
// (counted in emptyFoldersLeft). Waits for the copy the entry's command started to end; its
// lines and the first run's go to outcome.
void RunAgainAsAUserWould(int& emptyFoldersLeft, std::string& outcome) {
    DWORD type = 0;
    std::string command;
    if (!testsupport::ReadRegistryValue(HKEY_CURRENT_USER, e2e::kEntryKey, "UninstallString", type,
                                        command)) {
        return;
    }
    if (!testsupport::PathExists(BaseFolder() + "\\uninstall.exe")) {
        testsupport::DeleteRegistryTree(HKEY_CURRENT_USER, e2e::kEntryKey);
        testsupport::DeleteRegistryTree(HKEY_CURRENT_USER, e2e::kV2EntryKey);
        if (RemoveDirectoryA(BaseFolder().c_str())) ++emptyFoldersLeft;
        return;
    }
    command.resize(command.find('\0'));
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &created))
        << command;
    const tavrene::UniqueHandle process(created.hProcess);
    CloseHandle(created.hThread);
    ASSERT_EQ(WaitForSingleObject(process.get(), testsupport::ScaledMs(kRunTimeoutMs)), WAIT_OBJECT_0)
        << command << ": the first run did not end";
    ASSERT_TRUE(e2e::WaitForCopiedRun(created.dwProcessId, kRunTimeoutMs, outcome))
        << command << ": no uninstall it started was seen to its end (each wait "
        << testsupport::ScaledMs(kRunTimeoutMs) << " ms at most); the outcome log holds:\n"
        << outcome;
}

// Failed assertions of the running test so far.
int FailedParts() {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed();
    return failed;
}

// ---- Interruption ----------------------------------------------------------------------

// The calls of a whole uninstall of an install of extraFiles more files with the client
// running, counted; the run must remove it all.
void CountWholeRun(int extraFiles, Counts& counts) {
    testsupport::RemoveIfPresent(e2e::TempCopyPath());
    RunningInstall install(extraFiles);
    counts = CountingRun();
    ASSERT_EQ(InstallState::Now(), InstallState::All(false)) << "the counting run is a whole uninstall";
}


// Cut points spread over the whole run: before the first delete, during the walk and the
// deletes, around the start of the second folder, and over the links and registrations (the
// last of them the run's last call). With fewer samples (an emulated bench) it takes fewer over
// the same phases.
std::vector<long> CutPoints(const std::vector<std::string>& calls) {
    const bool fewer = testsupport::FewerSamples();
    const int beforeDeletes = fewer ? 1 : 5;
    const int overDeletes = fewer ? 3 : 12;
    const int afterTheDeletes = fewer ? 2 : 8;
    std::set<long> points;
    const auto first = std::find(calls.begin(), calls.end(), "SetFileInformationByHandle");
    const auto lastDelete = std::find(calls.rbegin(), calls.rend(), "SetFileInformationByHandle");
    if (first == calls.end()) return {};
    const long firstDelete = static_cast<long>(first - calls.begin()) + 1;
    const long afterDeletes = static_cast<long>(calls.rend() - lastDelete) + 1;
    const long total = static_cast<long>(calls.size());
    for (int i = 0; i < beforeDeletes; ++i) points.insert(1 + (firstDelete - 1) * i / beforeDeletes);
    for (int i = 0; i < overDeletes; ++i) {
        points.insert(firstDelete + (afterDeletes - firstDelete) * i / overDeletes);
    }
    // The second folder's removal starts with the first full-path call after the first delete.
    const auto secondFolder = std::find(first, calls.end(), "GetFullPathNameW");
    if (secondFolder != calls.end()) {
        const long i = static_cast<long>(secondFolder - calls.begin());
        for (long around = i - 1; around <= i + 2; around += fewer ? 3 : 1) points.insert(around + 1);
    }
    for (int i = 0; i < afterTheDeletes; ++i) {
        points.insert(afterDeletes + (total - afterDeletes) * i / (afterTheDeletes - 1));
    }
    return std::vector<long>(points.begin(), points.end());
}

TEST(Interruption, EveryCutIsFinishedByRunningTheUninstallAgain) {
    // Enough files that the deletes run on several threads (500 with fewer samples).
    const int extraFiles = testsupport::FewerSamples() ? 500 : 2000;
    e2e::Neighbours neighbours;
    Counts counts;
    ASSERT_NO_FATAL_FAILURE(CountWholeRun(extraFiles, counts));
    const std::vector<long> points = CutPoints(counts.calls);
    ASSERT_GE(points.size(), testsupport::FewerSamples() ? 8u : 25u) << counts.calls.size() << " calls";

    int completed = 0;
    int emptyFoldersLeft = 0;
    for (long point : points) {
        SCOPED_TRACE("cut at call " + std::to_string(point) + " of " +
                     std::to_string(counts.calls.size()) + " (" + counts.calls[point - 1] + ")");
        const int partsBefore = FailedParts();
        RunningInstall install(extraFiles);
        const e2e::Snapshot expected = Surroundings();
        const e2e::RunResult cut = RunWithPlan("cut:" + std::to_string(point));
        ASSERT_TRUE(cut.ended);
        EXPECT_TRUE(cut.exitCode == kCutExitCode || cut.exitCode == 1u) << cut.exitCode;
        EXPECT_EQ(OrderViolation(InstallState::Now()), "");

        std::string outcome;
        ASSERT_NO_FATAL_FAILURE(RunAgainAsAUserWould(emptyFoldersLeft, outcome));
        EXPECT_EQ(InstallState::Now(), InstallState::All(false))
            << "the uninstall run again wrote:\n" << outcome;
        EXPECT_EQ(e2e::Differences(expected, Surroundings()), "");
        if (FailedParts() == partsBefore) ++completed;
        e2e::EndUninstallProcesses();
        testsupport::RemoveIfPresent(e2e::TempCopyPath());
    }
    std::cout << "[ REPORT   ] interruption: " << completed << " of " << points.size()
              << " cut points completed by running the uninstall again (" << counts.calls.size()
              << " platform calls in a whole run); " << emptyFoldersLeft
              << " left the base folder empty with no program to remove it\n";
}

// The client's files and folders (names, read-only attributes, bytes), for comparing before
// and after a run.
std::map<std::string, std::string> ClientFiles() {
    std::map<std::string, std::string> files;
    for (const auto& entry : e2e::SnapshotTree(BaseFolder())) files["base\\" + entry.first] = entry.second;
    for (const auto& entry : e2e::SnapshotTree(V2Folder())) files["V2\\" + entry.first] = entry.second;
    return files;
}

// Cut points over the take of both folders: from its first delete mark (each entry's mark is
// set and taken back there, and the marks are set again in one pass before the deletes) over
// the first 60 % of the run's marks, which stay before the pass for an install of many more
// files than folders.
std::vector<long> TakeCutPoints(const std::vector<std::string>& calls) {
    std::vector<long> marks;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] == "SetFileInformationByHandle") marks.push_back(static_cast<long>(i) + 1);
    }
    const int wanted = testsupport::FewerSamples() ? 3 : 10;
    std::set<long> points;
    if (marks.empty()) return {};
    const long first = marks.front();
    const long last = marks[marks.size() * 6 / 10];
    for (int i = 0; i < wanted; ++i) points.insert(first + (last - first) * i / (wanted - 1));
    return std::vector<long>(points.begin(), points.end());
}

// A run cut off during its take (a deployment agent's time-out, the user ending it) leaves
// every file and folder of the client as it was but at most the one file whose mark was being
// checked at that call; the client still starts (where that file is not its program), and the
// entry's command then completes the uninstall.
TEST(Interruption, ACutDuringTheTakeChangesAtMostTheFileWhoseMarkIsBeingChecked) {
    const int extraFiles = testsupport::FewerSamples() ? 500 : 2000;
    e2e::Neighbours neighbours;
    Counts counts;
    ASSERT_NO_FATAL_FAILURE(CountWholeRun(extraFiles, counts));
    const std::vector<long> points = TakeCutPoints(counts.calls);
    ASSERT_GE(points.size(), 3u) << counts.calls.size() << " calls";
    for (long point : points) {
        SCOPED_TRACE("cut at call " + std::to_string(point) + " of " + std::to_string(counts.calls.size()));
        RunningInstall install(extraFiles);
        const std::map<std::string, std::string> before = ClientFiles();
        const e2e::RunResult cut = RunWithPlan("cut:" + std::to_string(point));
        ASSERT_TRUE(cut.ended);
        EXPECT_EQ(cut.exitCode, kCutExitCode);
        const std::map<std::string, std::string> after = ClientFiles();
        std::vector<std::string> changed;
        for (const auto& entry : before) {
            const auto now = after.find(entry.first);
            if (now == after.end() || now->second != entry.second) changed.push_back(entry.first);
        }
        for (const auto& entry : after) {
            EXPECT_EQ(before.count(entry.first), 1u) << "new: " << entry.first;
        }
        EXPECT_LE(changed.size(), 1u) << "changed or gone: " << (changed.empty() ? "" : changed.front()) << " and "
                                      << changed.size() - 1 << " more";
        EXPECT_EQ(InstallState::Now(), InstallState::All(true));
        if (changed.empty() || changed.front() != "base\\VantorelClient.exe") {
            const e2e::RunResult client =
                e2e::Run(BaseFolder() + "\\VantorelClient.exe", "--exit-after 10 --exit-code 7", BaseFolder());
            EXPECT_TRUE(client.ended && client.exitCode == 7u) << "the client no longer starts: " << client.exitCode;
        }
        int emptyFoldersLeft = 0;
        std::string outcome;
        ASSERT_NO_FATAL_FAILURE(RunAgainAsAUserWould(emptyFoldersLeft, outcome));
        EXPECT_EQ(InstallState::Now(), InstallState::All(false)) << "the uninstall run again wrote:\n" << outcome;
        e2e::EndUninstallProcesses();
        testsupport::RemoveIfPresent(e2e::TempCopyPath());
    }
}

// ---- Fault injection -------------------------------------------------------------------

struct Injection {
    const CallSite* site;
    long occurrence;
};

// The whole set, or a sample of the given size that holds the first occurrence of every site
// (of sites spread evenly over the call order, when the sample is smaller than the sites) and
// spreads the rest evenly over the remaining occurrences.
std::vector<Injection> Injections(const Counts& counts, long wanted) {
    std::vector<Injection> all;
    std::vector<Injection> firsts;
    for (const CallSite& site : counts.sites) {
        for (long k = 1; k <= site.count; ++k) (k == 1 ? firsts : all).push_back({&site, k});
    }
    if (wanted <= 0 || wanted >= static_cast<long>(all.size() + firsts.size())) {
        all.insert(all.end(), firsts.begin(), firsts.end());
        return all;
    }
    std::vector<Injection> sample;
    const long sites = std::min(wanted, static_cast<long>(firsts.size()));
    for (long i = 0; i < sites; ++i) {
        sample.push_back(firsts[static_cast<size_t>(i * static_cast<long>(firsts.size()) / sites)]);
    }
    const long rest = wanted - sites;
    for (long i = 0; i < rest && !all.empty(); ++i) {
        sample.push_back(all[static_cast<size_t>(i * static_cast<long>(all.size()) / rest)]);
    }
    return sample;
}

// VANTOREL_FAULT_RUNS, else 40 (16 with fewer samples).
long WantedRuns() {
    char text[32] = {};
    if (GetEnvironmentVariableA("VANTOREL_FAULT_RUNS", text, sizeof(text)) == 0) {
        return testsupport::FewerSamples() ? 16 : 40;
    }
    if (std::string(text) == "all") return 0;
    return std::strtol(text, nullptr, 10);
}

TEST(FaultInjection, EveryFailingCallKeepsEveryRule) {
    e2e::Neighbours neighbours;
    testsupport::RemoveIfPresent(e2e::TempCopyPath());
    Counts counts;
    {
        RunningInstall install(8);
        counts = CountingRun();
        ASSERT_EQ(InstallState::Now(), InstallState::All(false));
    }
    ASSERT_FALSE(counts.sites.empty());
    long total = 0;
    for (const CallSite& site : counts.sites) total += site.count;
    const std::vector<Injection> injections = Injections(counts, WantedRuns());

    int held = 0;
    for (const Injection& injection : injections) {
        const std::string plan = "fail:" + injection.site->name + "@" + injection.site->rva + "#" +
                                 std::to_string(injection.occurrence);
        SCOPED_TRACE(plan);
        const int partsBefore = FailedParts();
        RunningInstall install(8);
        const e2e::Snapshot expected = Surroundings();
        const std::string logBefore = testsupport::ReadCrashLog();

        const e2e::RunResult run = RunWithPlan(plan);
        ASSERT_TRUE(run.ended) << "no end within " << kRunTimeoutMs << " ms: a hang or a dialog";
        EXPECT_TRUE(run.exitCode == 1u || run.exitCode == kUncaughtExceptionExitCode)
            << "exit code " << run.exitCode;
        if (run.exitCode == kUncaughtExceptionExitCode) {
            const std::vector<std::string> records = testsupport::NewCrashLogRecords(logBefore);
            EXPECT_FALSE(records.empty()) << "an exception ended the run without a record";
        }
        ExpectWellFormedRecords(logBefore);
        EXPECT_EQ(OrderViolation(InstallState::Now()), "");
        EXPECT_EQ(e2e::Differences(expected, Surroundings()), "");

        // A clean retry of the second run completes the uninstall.
        TestInstaller retry;
        EXPECT_EQ(retry.OSDeletePrevInstall(), kInstallerSuccess) << retry.ErrorString();
        EXPECT_EQ(InstallState::Now(), InstallState::All(false));
        EXPECT_EQ(e2e::Differences(expected, Surroundings()), "");
        if (FailedParts() == partsBefore) ++held;
    }
    std::cout << "[ REPORT   ] fault injection: " << counts.sites.size() << " call sites, " << total
              << " calls in a whole run; " << injections.size() << " injected runs, " << held
              << " held every check\n";
}

// Windows 10 before 1809 refuses the flag that deletes a read-only entry as it is, as the
// plan makes the system do here: read-only files are still removed, and where the system has
// POSIX deletes (Wine 10) they stay on, which the installed uninstaller, held open by a
// scanner with delete sharing to the end, shows: only a POSIX delete lets its folder go then.
TEST(FaultInjection, ARefusedReadOnlyFlagKeepsPosixDeletesAndReadOnlyFilesStillGo) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    for (const std::string& path : {BaseFolder() + "\\readonly.txt", BaseFolder() + "\\data\\readonly.ini",
                                    V2Folder() + "\\readonly.dat"}) {
        ASSERT_TRUE(testsupport::WriteFileBytes(path, "x")) << path;
        ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY)) << path;
    }
    const bool posix = testsupport::BenchWine() == 10;
    HANDLE scanner = INVALID_HANDLE_VALUE;
    if (posix) {
        scanner = CreateFileA((BaseFolder() + "\\uninstall.exe").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    }
    const e2e::RunResult run = RunWithPlan("refuse-ignore-readonly");
    if (scanner != INVALID_HANDLE_VALUE) CloseHandle(scanner);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(InstallState::Now(), InstallState::All(false));
}

// ---- A file with several names, as NTFS and ReFS show it ---------------------------------

// Gives existing the further name link; the link's folder is made first.
void AddName(const std::string& existing, const std::string& link) {
    ASSERT_TRUE(testsupport::MakeFolders(link.substr(0, link.find_last_of('\\')))) << link;
    ASSERT_TRUE(CreateHardLinkA(link.c_str(), existing.c_str(), nullptr))
        << link << " -> " << existing << " (error " << GetLastError() << ")";
}

// An install with one file of the given names (the first made first, then linked), read-only
// where asked, after the usual layout.
void LayOutWithNames(e2e::Install& install, const std::vector<std::string>& names, bool readOnly) {
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    ASSERT_NO_FATAL_FAILURE(e2e::WriteFile(names.front(), "one file, several names"));
    for (size_t i = 1; i < names.size(); ++i) ASSERT_NO_FATAL_FAILURE(AddName(names.front(), names[i]));
    if (readOnly) {
        ASSERT_TRUE(SetFileAttributesA(names.front().c_str(), FILE_ATTRIBUTE_READONLY));
    }
}

// A second run under the plan removes everything and says so.
void ExpectRemovedUnder(const std::string& plan) {
    testsupport::RemoveIfPresent(e2e::OutcomeLogPath());
    const e2e::RunResult run = RunWithPlan(plan);
    const std::string log = testsupport::ReadFileBytes(e2e::OutcomeLogPath());
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(InstallState::Now(), InstallState::All(false)) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("removal\\[\\d+\\] result: success\r\n"))) << log;
}

std::string OutsideFolder() { return e2e::LocalAppData() + "\\vantorel-outside-names"; }

// NTFS changes a file's attributes only in the listing entry of the name they were changed
// through; the file's other names are listed as they were (the fault build lists the names that
// hold the plan's text so, the read-only attribute the other way round). The removal goes by
// the file's own attribute: a stale name met first, or met as another name after the first is
// gone, is removed all the same, as is a file listed read-only that is not; a name outside the
// install folders keeps the file and its read-only attribute.
TEST(FaultInjection, ReadOnlyIsTheFilesOwnNotWhatAStaleListingShows) {
    struct Case {
        const char* what;
        bool readOnly;
        std::vector<std::string> names;  // the first outside the install folders where it is there
        const char* plan;
    };
    const Case cases[] = {
        {"read-only, linked between the folders, the older folder's name stale", true,
         {BaseFolder() + "\\data\\frozen.log", V2Folder() + "\\logs\\frozen-stale.log"}, "stale-readonly:frozen-stale"},
        {"read-only, linked between the folders, the base folder's name stale", true,
         {V2Folder() + "\\logs\\frozen.log", BaseFolder() + "\\data\\frozen-stale.log"}, "stale-readonly:frozen-stale"},
        {"read-only, linked within the base folder, one name stale", true,
         {BaseFolder() + "\\frozen.log", BaseFolder() + "\\data\\cache\\frozen-stale.log"}, "stale-readonly:frozen-stale"},
        {"read-only, one name only, listed without it", true, {V2Folder() + "\\frozen-stale.log"},
         "stale-readonly:frozen-stale"},
        {"not read-only, linked between the folders, one name listed read-only", false,
         {BaseFolder() + "\\data\\plain.dat", V2Folder() + "\\plain-stale.dat"}, "stale-readonly:plain-stale"},
        {"read-only, also named outside, the names inside stale", true,
         {OutsideFolder() + "\\kept.dat", BaseFolder() + "\\data\\kept-stale.dat", V2Folder() + "\\kept-stale.dat"},
         "stale-readonly:kept-stale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::RemoveIfPresent(OutsideFolder());
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(LayOutWithNames(install, c.names, c.readOnly));
        ExpectRemovedUnder(c.plan);
        const std::string& first = c.names.front();
        if (first.compare(0, OutsideFolder().size(), OutsideFolder()) != 0) continue;
        EXPECT_EQ(testsupport::ReadFileBytes(first), "one file, several names");
        const DWORD attributes = GetFileAttributesA(first.c_str());
        EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
            << "the name outside lost its read-only attribute";
        SetFileAttributesA(first.c_str(), FILE_ATTRIBUTE_NORMAL);
        testsupport::RemoveIfPresent(OutsideFolder());
    }
}

// On ReFS and a Dev Drive a file's 64-bit id can be all ones, the same for many files (the fault
// build gives every 64-bit id so, and FileIdInfo the file's own 128-bit id): the removal tells
// the files and their names apart by the 128-bit id. A second name of a file the run holds is
// removed as that file's name, not opened against the run's own hold; distinct files stay
// distinct (the install's other files share the all-ones id).
TEST(FaultInjection, FilesWhose64BitIdIsAllOnesAreMetByTheir128BitId) {
    struct Case {
        const char* what;
        bool readOnly;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"linked between the two folders", false, {BaseFolder() + "\\data\\shared.dll", V2Folder() + "\\shared.dll"}},
        {"linked within the base folder", false,
         {BaseFolder() + "\\renderer.dll", BaseFolder() + "\\data\\cache\\renderer.dll"}},
        {"read-only, three names in both folders", true,
         {V2Folder() + "\\logs\\frozen.log", BaseFolder() + "\\data\\frozen.log", BaseFolder() + "\\frozen.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(LayOutWithNames(install, c.names, c.readOnly));
        ExpectRemovedUnder("wide-ids");
    }
}

// The installed uninstaller with a second name in the older folder, and a waiting caller running
// from it, on a volume whose 64-bit ids are all ones (the plan applies to the copy the caller
// starts): the older folder's name is kept back as the kept file's by its 128-bit id, both go
// before the caller hears 0.
TEST(FaultInjection, TheUninstallersOtherNameIsKeptBackByIts128BitId) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall_faults.exe", BaseFolder() + "\\uninstall.exe"));
    ASSERT_NO_FATAL_FAILURE(AddName(BaseFolder() + "\\uninstall.exe", V2Folder() + "\\uninstall.exe"));
    testsupport::RemoveIfPresent(e2e::OutcomeLogPath());
    SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", "copy:wide-ids");
    const DWORD exitCode = e2e::RunTheEntryCommand("QuietUninstallString", kRunTimeoutMs);
    SetEnvironmentVariableA("VANTOREL_FAULT_PLAN", nullptr);
    const std::string log = testsupport::ReadFileBytes(e2e::OutcomeLogPath());
    EXPECT_EQ(exitCode, 0u) << log;
    EXPECT_EQ(InstallState::Now(), InstallState::All(false)) << log;
    EXPECT_NE(log.find("VantorelClient_V2: emptied but for uninstall.exe (other names of the uninstaller"),
              std::string::npos)
        << log;
    EXPECT_FALSE(testsupport::PathExists(e2e::RootFolder()));
}

}  // namespace
