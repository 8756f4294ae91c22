// The failure line names the programs the system's Restart Manager gives as holding the entry.
// Wine's own Restart Manager names none, so the tests put the stand-in Restart Manager of the
// test programs in the scratch prefix's system folder in its place.

#include <gtest/gtest.h>

#include <regex>

#include "e2esupport.h"

namespace {

constexpr DWORD kUninstallTimeoutMs = 30000;
constexpr char kWineOverridesKey[] = "Software\\Wine\\DllOverrides";

// The system folder of this process's bitness (a 32-bit process's is redirected to syswow64).
std::string SystemFolder() {
    char folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(folder, length) : std::string();
}

// The stand-in Restart Manager in place of the system folder's rstrtmgr.dll, with Wine told to
// prefer a native rstrtmgr.dll over its builtin one (Wine 8 and 10 take a native file found
// there without it), from Put() to the owner's end. The system's file waits under another name
// and comes back, with the override value as it was, when the owner goes; one that an ended
// run left aside comes back first.
class StandInRestartManager {
public:
    StandInRestartManager() : m_path(SystemFolder() + "\\rstrtmgr.dll"), m_aside(m_path + ".vantorel-aside") {
        PutBack();
        m_hadOverride = testsupport::ReadRegistryValue(HKEY_CURRENT_USER, kWineOverridesKey, "rstrtmgr",
                                                       m_overrideType, m_override);
    }
    void Put() {
        if (testsupport::PathExists(m_path)) {
            ASSERT_TRUE(MoveFileA(m_path.c_str(), m_aside.c_str())) << m_path << " (error " << GetLastError() << ")";
        }
        ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("rstrtmgr.dll", m_path));
        ASSERT_NO_FATAL_FAILURE(e2e::SetString(HKEY_CURRENT_USER, kWineOverridesKey, "rstrtmgr", "native,builtin"));
    }
    ~StandInRestartManager() {
        PutBack();
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, kWineOverridesKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
        if (m_hadOverride) {
            RegSetValueExA(key, "rstrtmgr", 0, m_overrideType, reinterpret_cast<const BYTE*>(m_override.data()),
                           static_cast<DWORD>(m_override.size()));
        } else {
            RegDeleteValueA(key, "rstrtmgr");
        }
        RegCloseKey(key);
    }
    StandInRestartManager(const StandInRestartManager&) = delete;
    StandInRestartManager& operator=(const StandInRestartManager&) = delete;

private:
    // The system's file back in its place, when it is aside.
    void PutBack() {
        if (!testsupport::PathExists(m_aside)) return;
        testsupport::RemoveIfPresent(m_path);
        MoveFileA(m_aside.c_str(), m_path.c_str());
    }

    std::string m_path;
    std::string m_aside;
    bool m_hadOverride = false;
    DWORD m_overrideType = 0;
    std::string m_override;
};

// The holders the stand-in names for the held file, and the words the failure line gives them:
// the name as UTF-8 and the process id, several joined by "and", a program without a name as
// "a program", a line break in a name as spaces (the line stays one line). The first holder is
// this process, which holds the file; five are more than the product's first list has room
// for, so it asks again for all of them.
TEST(NamedHolders, TheFailureLineNamesWhatTheRestartManagerAnswers) {
    if (!testsupport::RunningUnderWine()) GTEST_SKIP() << "replaces a system DLL: only in Wine's scratch prefix";
    const std::string self = std::to_string(GetCurrentProcessId());
    const std::wstring wideSelf = std::to_wstring(GetCurrentProcessId());
    struct Case {
        const char* what;
        std::wstring holders;
        std::string heldBy;
    };
    const Case cases[] = {
        {"one holder", wideSelf + L":Stand-in holder", "held by Stand-in holder (process " + self + ")"},
        {"two holders, one named beyond ASCII", wideSelf + L":Stand-in holder|4242:Zweiter H\u00f6lder",
         "held by Stand-in holder (process " + self + ") and Zweiter H\xc3\xb6lder (process 4242)"},
        {"a holder without a name", wideSelf + L":", "held by a program (process " + self + ")"},
        {"five holders", wideSelf + L":First|11:Second|12:Third|13:Fourth|14:Fifth",
         "held by First (process " + self +
             ") and Second (process 11) and Third (process 12) and Fourth (process 13) and Fifth (process 14)"},
        {"a name with a line break", wideSelf + L":Two\r\nlines", "held by Two  lines (process " + self + ")"},
    };
    const std::string heldFile = e2e::V2Folder() + "\\old.dat";
    const std::string markers = testsupport::NewScratchFolder("markers");
    const e2e::EnvironmentOverride markerFolder("VANTOREL_DLL_MARKERS", markers);
    const e2e::EnvironmentOverride standInFile(e2e::kStandInHeldFileVariable, e2e::Wide(heldFile));
    std::string original;
    {
        const std::string systemFile = SystemFolder() + "\\rstrtmgr.dll";
        original = testsupport::ReadFileBytes(systemFile);
        ASSERT_FALSE(original.empty()) << "no Restart Manager in " << systemFile;
        StandInRestartManager standIn;
        ASSERT_NO_FATAL_FAILURE(standIn.Put());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            e2e::Install install;
            ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
            const std::map<std::string, std::string> base = e2e::SnapshotTree(e2e::BaseFolder());
            const std::map<std::string, std::string> older = e2e::SnapshotTree(e2e::V2Folder());
            testsupport::RemoveIfPresent(e2e::OutcomeLogPath());
            testsupport::RemoveIfPresent(markers + "\\rstrtmgr.dll.loaded");
            const e2e::EnvironmentOverride standInHolders(e2e::kStandInHoldersVariable, c.holders);
            tavrene::UniqueHandle held = e2e::Hold(heldFile);
            ASSERT_TRUE(held) << heldFile << " (error " << GetLastError() << ")";

            const e2e::RunResult run = e2e::Run(e2e::BaseFolder() + "\\uninstall.exe", "-copy -wait",
                                                e2e::TempFolder(), kUninstallTimeoutMs);
            ASSERT_TRUE(run.ended);
            EXPECT_EQ(run.exitCode, 1603u);
            const std::string log = testsupport::ReadFileBytes(e2e::OutcomeLogPath());
            EXPECT_TRUE(std::regex_search(
                log, std::regex("removal\\[\\d+\\] install folder [^\\r\\n]*VantorelClient_V2: failed, "
                                "cannot (open|delete file), error (32|5) \\([^)]*\\), " +
                                e2e::RegexEscaped(c.heldBy) + ", nothing removed, at \\\\\\\\\\?\\\\" +
                                e2e::RegexEscaped(heldFile) + "\\r\\n")))
                << log << "(the stand-in was "
                << (testsupport::PathExists(markers + "\\rstrtmgr.dll.loaded") ? "" : "not ") << "loaded)";
            EXPECT_TRUE(e2e::SnapshotTree(e2e::BaseFolder()) == base) << "the base folder changed";
            EXPECT_TRUE(e2e::SnapshotTree(e2e::V2Folder()) == older) << "the older folder changed";
            EXPECT_EQ(e2e::InstallState::Now(), e2e::InstallState::All(true));
        }
    }
    // The system's own Restart Manager is back as it was.
    EXPECT_TRUE(testsupport::ReadFileBytes(SystemFolder() + "\\rstrtmgr.dll") == original);
    EXPECT_FALSE(testsupport::PathExists(SystemFolder() + "\\rstrtmgr.dll.vantorel-aside"));
    testsupport::RemoveIfPresent(markers);
}

}  // namespace
