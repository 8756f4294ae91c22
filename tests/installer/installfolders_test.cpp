// The removal of both install folders together: the take of every folder, then the deletes,
// against the real file system, with a small allowance of holds.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "folders/holdallowance.h"
#include "testsupport.h"
#include "uninstalllog.h"

namespace {

std::string LogPath() {
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    return std::string(temp) + "tav_cli_uninstall.log";
}

void WriteTestFile(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(testsupport::MakeFolders(path.substr(0, path.find_last_of('\\')))) << path;
    ASSERT_TRUE(testsupport::WriteFileBytes(path, bytes)) << path;
}

// Every file and folder under folder (relative path, "<folder>" for a folder, else its bytes).
void AddTree(const std::string& folder, const std::string& relative, std::map<std::string, std::string>& tree) {
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA((folder + relative + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = entry.cFileName;
        if (name == "." || name == "..") continue;
        const std::string path = relative + "\\" + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            tree[path] = "<folder>";
            AddTree(folder, path, tree);
        } else {
            tree[path] = testsupport::ReadFileBytes(folder + path);
        }
    } while (FindNextFileA(search, &entry));
    FindClose(search);
}

std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> tree;
    AddTree(folder, "", tree);
    return tree;
}

// The installer's removal of the install folders, split at the point where another program
// may open an entry that was only checked.
class InstallFolderRemoval : public TestInstaller {
public:
    // Takes folders (the base folder first) with at most mostHeld entries held, runs
    // afterTheTake with the entries held and checked per folder, then deletes: true when every
    // folder but the base folder's uninstaller is gone.
    bool Remove(const std::vector<std::string>& folders, size_t mostHeld,
                const std::function<void(const std::vector<size_t>& held, const std::vector<size_t>& checked)>&
                    afterTheTake) {
        UninstallLog log("removal");
        RemovalRun run{log, nullptr, folders, RetryBudget(300), false, {}, {}, {}};
        HoldAllowance holds(mostHeld);
        TakenFolders taken;
        if (!TakeInstallFolders(run, holds, taken)) return false;
        std::vector<size_t> held;
        std::vector<size_t> checked;
        for (const std::unique_ptr<TakenTree>& tree : taken.trees) {
            held.push_back(tree ? tree->HeldEntries() : 0);
            checked.push_back(tree ? tree->CheckedEntries() : 0);
        }
        afterTheTake(held, checked);
        return DeleteInstallFolders(run, taken);
    }
};

// An entry past the allowance of holds is only checked during the take; one that another
// program opens before the deletes fails the run. Every folder's checked entries go before any
// held entry of any folder, the older folder's first: the base folder stays whole (its entries
// held, or only checked themselves), and with nothing deleted before the refusal the line says
// "nothing removed" and the older folder is whole too.
TEST(InstallFolders, AnEntryCheckedOnlyAndOpenedBeforeTheDeletesLeavesTheBaseFolderWhole) {
    struct Case {
        const char* what;
        size_t mostHeld;
        std::vector<const char*> olderFiles;  // the first is opened after the take
        bool nothingRemoved;
    };
    const Case cases[] = {
        {"the base folder held, the older folder's one file only checked", 3, {"old.dat"}, true},
        {"every entry only checked", 0, {"old.dat", "logs\\client.log", "plugins\\a.dll"}, false},
    };
    const std::string scratch = testsupport::NewScratchFolder("installfolders");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = scratch + "\\VantorelClient";
        const std::string older = scratch + "\\VantorelClient_V2";
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(base + "\\uninstall.exe", "uninstaller"));
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(base + "\\VantorelClient.exe", "client"));
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(base + "\\logo.ico", "icon"));
        ASSERT_NO_FATAL_FAILURE(WriteTestFile(base + "\\data\\settings.ini", "settings"));
        for (const char* file : c.olderFiles) {
            ASSERT_NO_FATAL_FAILURE(WriteTestFile(older + "\\" + file, std::string("bytes of ") + file));
        }
        const std::map<std::string, std::string> baseBefore = Tree(base);
        const std::map<std::string, std::string> olderBefore = Tree(older);
        const std::string opened = older + "\\" + c.olderFiles.front();
        testsupport::RemoveIfPresent(LogPath());

        InstallFolderRemoval installer;
        HANDLE other = INVALID_HANDLE_VALUE;
        const bool removed = installer.Remove(
            {base, older}, c.mostHeld, [&](const std::vector<size_t>& held, const std::vector<size_t>& checked) {
                // The three entries of the base folder but its uninstaller, and the older
                // folder's, held or checked as the allowance says.
                EXPECT_EQ(held, (std::vector<size_t>{c.mostHeld, 0}));
                EXPECT_EQ(checked, (std::vector<size_t>{3 - c.mostHeld, c.olderFiles.size()}));
                other = CreateFileA(opened.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                EXPECT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
            });
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
        EXPECT_FALSE(removed);
        EXPECT_TRUE(Tree(base) == baseBefore) << "the base folder was not left whole";
        EXPECT_EQ(testsupport::ReadFileBytes(opened), std::string("bytes of ") + c.olderFiles.front());
        if (c.nothingRemoved) {
            EXPECT_TRUE(Tree(older) == olderBefore);
        }
        const std::string log = testsupport::ReadFileBytes(LogPath());
        const std::string line = "install folder " + older + ": failed, ";
        const size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        const std::string failure = log.substr(at, log.find("\r\n", at) - at);
        EXPECT_NE(failure.find("error 32 "), std::string::npos) << failure;
        EXPECT_EQ(failure.find("nothing removed") != std::string::npos, c.nothingRemoved) << failure;

        // Once the other program lets go, the folders go as they are.
        ASSERT_TRUE(installer.Remove({base, older}, c.mostHeld, [](const std::vector<size_t>&, const std::vector<size_t>&) {}));
        EXPECT_EQ(Tree(base), (std::map<std::string, std::string>{{"\\uninstall.exe", "uninstaller"}}));
        EXPECT_FALSE(testsupport::PathExists(older));
        testsupport::RemoveIfPresent(base);
    }
    testsupport::RemoveIfPresent(LogPath());
    testsupport::RemoveIfPresent(scratch);
}

}  // namespace
