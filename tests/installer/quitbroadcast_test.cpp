// The quit broadcast: EnumWindows with SendQuitToClients over real windows of stand-in
// programs that differ in title, program name and folder.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace {

// The stand-in's record (UTF-16 text) as narrow text.
std::string ReadRecord(const std::string& path) {
    const std::string bytes = testsupport::ReadFileBytes(path);
    std::string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += bytes[i + 1] == 0 ? bytes[i] : '?';
    return text;
}

int QuitCount(const std::string& recordPath) {
    const std::string record = ReadRecord(recordPath);
    int count = 0;
    for (size_t at = record.find("WM_QUIT"); at != std::string::npos; at = record.find("WM_QUIT", at + 1)) {
        ++count;
    }
    return count;
}

struct QuitCase {
    const char* what;
    const char* folder;    // under the scratch folder
    const char* program;   // the stand-in copied under this name
    std::string title;
    int windows;
    int quits;             // WM_QUIT messages its thread should get
};

TEST(QuitBroadcast, AsksEveryClientWindowWhoseTitleAndProgramPathBothMatch) {
    // The title test ignores letter case, the program path test does not, and a match in the
    // folder part of the path is enough. The two long titles mark the limit: 1015 + 8 characters
    // end exactly at 1023, while 1016 + 8 make 1024 and lose the final "L".
    const QuitCase cases[] = {
        {"client title", "plain", "VantorelClient.exe", "Vantorel Client", 1, 1},
        {"product word in lower case", "plain", "VantorelClient.exe", "my vantorel window", 1, 1},
        {"a mail client's title", "plain", "VantorelClient.exe", "Mail client", 1, 1},
        {"maker's name", "plain", "VantorelClient.exe", "tools by Tavrene", 1, 1},
        {"unrelated title", "plain", "VantorelClient.exe", "Notepad", 1, 0},
        {"three windows on one thread", "plain", "VantorelClient.exe", "Vantorel Client", 3, 3},
        {"token within the first 1023 characters", "plain", "VantorelClient.exe",
         std::string(1015, 'x') + "VANTOREL", 1, 1},
        {"token cut at the 1023rd character", "plain", "VantorelClient.exe",
         std::string(1016, 'x') + "VANTOREL", 1, 0},
        // Folders hold one program name each: the file system ignores letter case.
        {"base name only in lower case", "lower", "vantorelclient.exe", "Vantorel Client", 1, 0},
        {"other program in a folder named after the base name", "VantorelClient", "OtherApp.exe",
         "Vantorel Client", 1, 1},
        {"other program elsewhere", "other", "OtherApp.exe", "Vantorel Client", 1, 0},
    };
    testsupport::EndAllStandInClients();
    const std::string scratch = testsupport::NewScratchFolder("quit");
    const std::string standIn = testsupport::ReadFileBytes(testsupport::TestProgramPath("VantorelClient.exe"));
    std::vector<testsupport::StartedProcess> processes;
    std::vector<std::string> records;
    for (const QuitCase& c : cases) {
        const std::string folder = scratch + "\\" + c.folder;
        const std::string program = folder + "\\" + c.program;
        ASSERT_TRUE(testsupport::MakeFolders(folder));
        // Cases that share a folder and name share one file. By the second such case the program
        // is already running from it and could not be overwritten.
        if (!testsupport::PathExists(program)) {
            ASSERT_TRUE(testsupport::WriteFileBytes(program, standIn));
        }
        records.push_back(scratch + "\\record" + std::to_string(records.size()) + ".txt");
        processes.push_back(testsupport::StartStandInClient(
            program, "--ignore-quit --windows " + std::to_string(c.windows) + " --title \"" + c.title +
                         "\" --record \"" + records.back() + "\""));
        ASSERT_TRUE(processes.back().ok()) << c.what;
    }

    const char baseName[] = "VantorelClient";
    // A null window must neither crash the callback nor make it return FALSE, which would end an
    // enumeration early. The name travels as a plain pointer; EnumWindows runs its callback before
    // returning, so the local array lives long enough.
    EXPECT_TRUE(SendQuitToClients(nullptr, reinterpret_cast<LPARAM>(baseName)));
    EXPECT_TRUE(EnumWindows(SendQuitToClients, reinterpret_cast<LPARAM>(baseName)))
        << "the callback stopped the enumeration";

    // Until every expected message has arrived, then a little longer for unexpected ones.
    const ULONGLONG deadline = GetTickCount64() + testsupport::ScaledMs(5000);
    // All records share one deadline, so a missing message costs five scaled seconds in total and
    // not per case.
    for (size_t i = 0; i < records.size(); ++i) {
        while (QuitCount(records[i]) < cases[i].quits && GetTickCount64() < deadline) Sleep(20);
    }
    Sleep(300);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(QuitCount(records[i]), cases[i].quits) << cases[i].what;
        EXPECT_FALSE(processes[i].WaitForExit(0)) << cases[i].what;
    }
    // Goes before the removal of the scratch folder, because the programs run from files inside
    // it.
    processes.clear();
    testsupport::RemoveIfPresent(scratch);
}

}  // namespace
