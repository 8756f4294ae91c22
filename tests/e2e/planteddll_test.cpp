// DLLs planted beside the program: the installed uninstall.exe and its copy in the temp folder,
// where any download can leave a file, must load no DLL from their own folder.

#include <gtest/gtest.h>

#include "e2esupport.h"

namespace {

// Every DLL that the two runs load by name under Wine (WINEDEBUG=+loaddll), but the ones that
// cannot be replaced there (ntdll, kernel32, kernelbase and the loader's own).
const char* const kLoadedDllNames[] = {"advapi32", "bcrypt", "combase", "crypt32", "gdi32", "imm32", "msvcrt", "ole32", "rpcrt4", "rsaenh", "sechost", "shcore", "shell32", "shlwapi", "ucrtbase", "user32", "uxtheme", "version", "zlib1"};

// Sets an environment variable of this process, which started programs inherit; puts it back.
class EnvironmentOverride {
public:
    EnvironmentOverride(const char* name, const std::string& value) : m_name(name) {
        char old[4096] = {};
        const DWORD length = GetEnvironmentVariableA(name, old, sizeof(old));
        m_had = length > 0 && length < sizeof(old);
        m_old = old;
        SetEnvironmentVariableA(name, value.c_str());
    }
    ~EnvironmentOverride() { SetEnvironmentVariableA(m_name, m_had ? m_old.c_str() : nullptr); }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

    const std::string& Old() const { return m_old; }

private:
    const char* m_name;
    bool m_had = false;
    std::string m_old;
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
// temp folder, with Wine told to prefer a DLL of that name found there (as Windows does for
// every name that is not a known DLL): the uninstall started from the entry's command loads
// none of them and still completes.
TEST(PlantedDlls, NoneIsLoadedAndTheUninstallCompletes) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    const std::string markers = testsupport::NewScratchFolder("markers");
    std::string overrides;
    for (const char* name : kLoadedDllNames) {
        for (const std::string& folder : {e2e::BaseFolder(), e2e::TempFolder()}) {
            ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("marker.dll", folder + "\\" + name + ".dll"));
        }
        overrides += (overrides.empty() ? "" : ",") + std::string(name);
    }
    testsupport::RemoveIfPresent(e2e::TempCopyPath());
    const EnvironmentOverride markerFolder("VANTOREL_DLL_MARKERS", markers);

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
        EnvironmentOverride wineOverrides("WINEDLLOVERRIDES", "");
        SetEnvironmentVariableA("WINEDLLOVERRIDES",
                                (wineOverrides.Old() + ";" + overrides + "=n,b").c_str());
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

}  // namespace
