// A program that holds any entry of the client for good fails the uninstall before anything of
// the client is deleted: the client is left exactly as it was and still starts, the log names
// the entry and its holder where the system can, and the entry's command completes the
// uninstall once the holder lets go.

#include <gtest/gtest.h>

#include <regex>

#include "e2esupport.h"

namespace {

using e2e::BaseFolder;
using e2e::InstallState;
using e2e::V2Folder;

constexpr DWORD kUninstallTimeoutMs = 30000;
// Chain levels in the base folder: deep enough for the removal to move folders up under Wine
// (at the 16th and 32nd levels below the top).
constexpr int kChainLevels = 40;

// A chain of folders in the base folder with a file at every level (read-only at the 30th).
void LayOutChain() {
    std::string folder = BaseFolder() + "\\chain";
    for (int level = 1; level <= kChainLevels; ++level) {
        folder += "\\d";
        ASSERT_TRUE(testsupport::MakeFolders(folder));
        const std::string file = folder + "\\f" + std::to_string(level) + ".txt";
        ASSERT_TRUE(testsupport::WriteFileBytes(file, "level " + std::to_string(level)));
        if (level == 30) {
            ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
        }
    }
}

std::string ChainFile(int level) {
    std::string path = BaseFolder() + "\\chain";
    for (int i = 1; i <= level; ++i) path += "\\d";
    return path + "\\f" + std::to_string(level) + ".txt";
}

// What holds the entry: this process with the file open, or a program started from outside the
// install folders with the DLL loaded.
enum class HolderKind { kOpenFile, kLoadedDll };

class Holder {
public:
    void Start(HolderKind kind, const std::string& path) {
        if (kind == HolderKind::kOpenFile) {
            m_file = e2e::Hold(path);
            ASSERT_TRUE(m_file) << path << " (error " << GetLastError() << ")";
            return;
        }
        const std::string eventName = "vantorel-dll-loaded-" + std::to_string(GetCurrentProcessId());
        const tavrene::UniqueHandle loaded(CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()));
        ASSERT_TRUE(loaded);
        m_program = testsupport::StartedProcess::Start(testsupport::TestProgramPath("dll_holder.exe"),
                                                       "\"" + path + "\" " + eventName, e2e::TempFolder());
        ASSERT_TRUE(m_program.ok()) << m_program.StartError();
        const HANDLE waits[] = {loaded.get(), m_program.Handle()};
        ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, testsupport::ScaledMs(10000)), WAIT_OBJECT_0)
            << "the holder did not load " << path << " (exit code " << m_program.ExitCode() << ")";
    }
    void LetGo() {
        m_file.reset();
        m_program = testsupport::StartedProcess();
    }

private:
    tavrene::UniqueHandle m_file;
    testsupport::StartedProcess m_program;
};

// The client's files and folders, for comparing before and after a run.
std::map<std::string, std::string> ClientFiles() {
    std::map<std::string, std::string> files;
    for (const auto& entry : e2e::SnapshotTree(BaseFolder())) files["base\\" + entry.first] = entry.second;
    for (const auto& entry : e2e::SnapshotTree(V2Folder())) files["V2\\" + entry.first] = entry.second;
    return files;
}

// The keys of the two snapshots that differ, for a failure's message.
std::string Differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
    std::string text;
    for (const auto& entry : before) {
        const auto now = after.find(entry.first);
        if (now == after.end()) text += "gone: " + entry.first + "\n";
        else if (now->second != entry.second) text += "changed: " + entry.first + "\n";
    }
    for (const auto& entry : after) {
        if (before.count(entry.first) == 0) text += "new: " + entry.first + "\n";
    }
    return text;
}

// Held for good: a file deep in the base folder, one in the older folder, a DLL of the client
// that a program from outside has loaded, the base folder itself (which stays until the end),
// a file in a deep chain below the folders the removal moves up under Wine and one above
// them, and the older folder's uninstall.exe (only the base folder's stays until the end).
// Each fails the waiting run with 1603 before anything goes: every file and folder byte for
// byte with its name and read-only attribute, the links, the URI scheme and both entries; the
// client still starts; the log names the entry and says nothing was removed; once the holder
// lets go, the entry's command completes.
TEST(HeldClient, AnEntryHeldForGoodLeavesTheWholeClientAsItWasUntilItIsLetGo) {
    struct Case {
        const char* what;
        HolderKind kind;
        std::string held;
        bool chain;
        bool onEmulatedBench;  // a case in each folder and kind is enough there (a minute a case)
    };
    const Case cases[] = {
        {"a file deep in the base folder", HolderKind::kOpenFile, BaseFolder() + "\\data\\cache\\deep\\blob.bin", false, false},
        {"a file in the older folder", HolderKind::kOpenFile, V2Folder() + "\\logs\\client.log", false, true},
        {"a DLL loaded by a program from outside", HolderKind::kLoadedDll, BaseFolder() + "\\renderer.dll", false, true},
        {"the base folder itself", HolderKind::kOpenFile, BaseFolder(), false, false},
        {"a file below the folders moved up", HolderKind::kOpenFile, ChainFile(35), true, true},
        {"a file above the folders moved up", HolderKind::kOpenFile, ChainFile(3), true, false},
        {"the older folder's uninstall.exe", HolderKind::kOpenFile, V2Folder() + "\\uninstall.exe", false, true},
    };
    for (const Case& c : cases) {
        if (testsupport::EmulatedBench() && !c.onEmulatedBench) continue;
        SCOPED_TRACE(c.what);
        e2e::Install install;
        ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
        ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("marker.dll", BaseFolder() + "\\renderer.dll"));
        ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall.exe", V2Folder() + "\\uninstall.exe"));
        if (c.chain) {
            ASSERT_NO_FATAL_FAILURE(LayOutChain());
        }
        const std::map<std::string, std::string> before = ClientFiles();
        testsupport::RemoveIfPresent(e2e::OutcomeLogPath());
        Holder holder;
        ASSERT_NO_FATAL_FAILURE(holder.Start(c.kind, c.held));

        const e2e::RunResult run =
            e2e::Run(BaseFolder() + "\\uninstall.exe", "-copy -wait", e2e::TempFolder(), kUninstallTimeoutMs);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 1603u);
        const std::map<std::string, std::string> after = ClientFiles();
        EXPECT_TRUE(after == before) << Differences(before, after);
        EXPECT_EQ(InstallState::Now(), InstallState::All(true));
        const std::string log = testsupport::ReadFileBytes(e2e::OutcomeLogPath());
        const std::string heldBy = testsupport::RunningUnderWine() ? "holder unknown" : "held by [^\\r]+";
        EXPECT_TRUE(std::regex_search(
            log, std::regex("removal\\[\\d+\\] install folder [^\\r]*: failed, cannot (open|delete file), "
                            "error (32|5) \\([^)]*\\), " + heldBy + ", nothing removed, at \\\\\\\\\\?\\\\" +
                            e2e::RegexEscaped(c.held) + "\\r\\n")))
            << log;
        const e2e::RunResult client =
            e2e::Run(BaseFolder() + "\\VantorelClient.exe", "--exit-after 10 --exit-code 7", BaseFolder());
        EXPECT_TRUE(client.ended && client.exitCode == 7u) << "the client no longer starts: " << client.exitCode;

        holder.LetGo();
        EXPECT_EQ(e2e::RunTheEntryCommand("QuietUninstallString", kUninstallTimeoutMs), 0u)
            << testsupport::ReadFileBytes(e2e::OutcomeLogPath());
        EXPECT_EQ(InstallState::Now(), InstallState::All(false));
    }
}

}  // namespace
