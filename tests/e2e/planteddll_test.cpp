// DLLs planted beside the program: the installed uninstall.exe and its copy in the temp folder,
// where any download can leave a file, must load no DLL from their own folder.

#include <gtest/gtest.h>

#include <regex>

#include "e2esupport.h"

namespace {

// The DLLs that the system may load by name on the two runs' behalf once they run: the window
// station's theme (WINEDEBUG=+loaddll under Wine 8, while the runs listed windows through
// EnumWindows, which sets up the thread's desktop window), the DLL behind the random number generator
// that seeds the stack protector's guard on Windows (cryptbase; Wine keeps it in advapi32), and
// the crypto provider that seeds it where that generator is missing (rsaenh with crypt32 and
// bcrypt, which Wine 8 loaded before the generator was used); and the program's own: ole32, which
// the first run loads by name for its copy's folder name. The DLLs named by the program's imports
// and by theirs are loaded before any code of the program runs: on Windows they are known DLLs,
// never taken from the program's folder, which Wine does not copy.
const char* const kLoadedDllNames[] = {"bcrypt", "crypt32", "cryptbase", "ole32", "rsaenh", "uxtheme"};

// Tells Wine to prefer a DLL of each name found beside the program over its own, for the
// programs of both runs, as Windows does for every name that is not a known DLL (Wine reads
// these keys at each load; it takes WINEDLLOVERRIDES only from a process's start). The keys
// are removed before and after.
class PreferDllsBesideTheRuns {
public:
    explicit PreferDllsBesideTheRuns(const std::vector<std::string>& names) {
        Remove();
        for (const char* program : kPrograms) {
            for (const std::string& name : names) {
                e2e::SetString(HKEY_CURRENT_USER, Key(program), name, "native,builtin");
            }
        }
    }
    ~PreferDllsBesideTheRuns() { Remove(); }
    PreferDllsBesideTheRuns(const PreferDllsBesideTheRuns&) = delete;
    PreferDllsBesideTheRuns& operator=(const PreferDllsBesideTheRuns&) = delete;

private:
    static constexpr const char* kPrograms[] = {"uninstall.exe", "tav_cli_uninstall.exe"};
    static std::string Key(const char* program) {
        return std::string("Software\\Wine\\AppDefaults\\") + program + "\\DllOverrides";
    }
    static void Remove() {
        for (const char* program : kPrograms) {
            testsupport::DeleteRegistryTree(HKEY_CURRENT_USER,
                                            std::string("Software\\Wine\\AppDefaults\\") + program);
        }
    }
};

std::vector<std::string> Markers(const std::string& folder) {
    std::vector<std::string> found;
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA((folder + "\\*.loaded").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return found;
    do found.push_back(entry.cFileName);
    while (FindNextFileA(search, &entry));
    FindClose(search);
    return found;
}

// A marker DLL under each name, beside the installed uninstaller and beside its copy in the
// temp folder, with Wine told to prefer a DLL of that name found there: the uninstall started
// from the entry's command loads none of them and still completes.
TEST(PlantedDlls, NoneIsLoadedAndTheUninstallCompletes) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    const std::string markers = testsupport::NewScratchFolder("markers");
    for (const char* name : kLoadedDllNames) {
        for (const std::string& folder : {e2e::BaseFolder(), e2e::TempFolder()}) {
            ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("marker.dll", folder + "\\" + name + ".dll"));
        }
    }
    testsupport::RemoveIfPresent(e2e::TempCopyPath());
    const e2e::EnvironmentOverride markerFolder("VANTOREL_DLL_MARKERS", markers);

    // The marker works: the DLL loaded from the temp folder leaves its record.
    const std::string probe = e2e::TempFolder() + "vantorel-marker-probe.dll";
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("marker.dll", probe));
    const HMODULE loaded = LoadLibraryA(probe.c_str());
    ASSERT_NE(loaded, nullptr) << probe;
    FreeLibrary(loaded);
    testsupport::RemoveIfPresent(probe);
    ASSERT_EQ(Markers(markers), std::vector<std::string>{"vantorel-marker-probe.dll.loaded"});
    testsupport::RemoveIfPresent(markers + "\\vantorel-marker-probe.dll.loaded");

    {
        const PreferDllsBesideTheRuns preferPlanted(
            std::vector<std::string>(std::begin(kLoadedDllNames), std::end(kLoadedDllNames)));
        const e2e::RunResult firstRun =
            e2e::Run(e2e::BaseFolder() + "\\uninstall.exe", "-copy", e2e::BaseFolder());
        ASSERT_TRUE(firstRun.ended);
        EXPECT_EQ(firstRun.exitCode, 1u);
        EXPECT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 15000));
    }
    EXPECT_EQ(Markers(markers), std::vector<std::string>{});
    EXPECT_EQ(e2e::InstallState::Now(), e2e::InstallState::All(false));

    for (const char* name : kLoadedDllNames) {
        testsupport::RemoveIfPresent(e2e::TempFolder() + name + ".dll");
    }
    testsupport::RemoveIfPresent(e2e::TempCopyPath());
    testsupport::RemoveIfPresent(markers);
}

// The Restart Manager, asked who holds a file when a run fails on one, comes from the system
// folder only: the stand-in Restart Manager, told to name a holder of the file, beside the
// installed uninstaller, in the temp folder (the runs' current folder) and beside a removal
// run's own file, with Wine told to prefer those, is not loaded, and the failure line says what
// the system knows of the holder (under Wine, nothing). The entry's command runs the removal
// from a copy folder that the first run makes; the second case runs the removal (the program
// without arguments) from a folder where the stand-in waits beside it.
TEST(PlantedDlls, TheRestartManagerComesFromTheSystemFolderOnly) {
    const std::string ownFolder = testsupport::NewScratchFolder("removal-run");
    struct Case {
        const char* what;
        std::string program;
        const char* arguments;
        DWORD exitCode;
    };
    const Case cases[] = {
        {"the entry's command", e2e::BaseFolder() + "\\uninstall.exe", "-copy -wait", 1603},
        {"the removal beside the stand-in", ownFolder + "\\tav_cli_uninstall.exe", "", 1},
    };
    const std::string markers = testsupport::NewScratchFolder("markers");
    const std::string heldFile = e2e::V2Folder() + "\\old.dat";
    const e2e::EnvironmentOverride markerFolder("VANTOREL_DLL_MARKERS", markers);
    const e2e::EnvironmentOverride standInFile(e2e::kStandInHeldFileVariable, e2e::Wide(heldFile));
    const e2e::EnvironmentOverride standInHolders(e2e::kStandInHoldersVariable,
                                                  std::to_wstring(GetCurrentProcessId()) + L":Stand-in holder");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall.exe", ownFolder + "\\tav_cli_uninstall.exe"));
        for (const std::string& folder : {e2e::BaseFolder(), e2e::TempFolder(), ownFolder}) {
            ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("rstrtmgr.dll", folder + "\\rstrtmgr.dll"));
        }
        testsupport::RemoveIfPresent(e2e::OutcomeLogPath());
        tavrene::UniqueHandle held = e2e::Hold(heldFile);
        ASSERT_TRUE(held);
        {
            const PreferDllsBesideTheRuns preferPlanted({"rstrtmgr"});
            const e2e::RunResult run = e2e::Run(c.program, c.arguments, e2e::TempFolder(), 30000);
            ASSERT_TRUE(run.ended);
            EXPECT_EQ(run.exitCode, c.exitCode);
        }
        EXPECT_EQ(Markers(markers), std::vector<std::string>{});
        const std::string log = testsupport::ReadFileBytes(e2e::OutcomeLogPath());
        const std::string heldBy = testsupport::RunningUnderWine() ? "holder unknown" : "held by [^\\r]+";
        EXPECT_TRUE(std::regex_search(log, std::regex("VantorelClient_V2: failed, [^\\r]*, " + heldBy +
                                                      ", nothing removed, at [^\\r]*\\\\old\\.dat\\r\\n")))
            << log;
        EXPECT_EQ(log.find("Stand-in holder"), std::string::npos) << log;
    }
    testsupport::RemoveIfPresent(e2e::TempFolder() + "rstrtmgr.dll");
    testsupport::RemoveIfPresent(ownFolder);
    testsupport::RemoveIfPresent(markers);
}

}  // namespace
