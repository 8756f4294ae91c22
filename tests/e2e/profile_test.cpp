// An install in a profile whose folder name the ANSI code page cannot hold ("ołówek" where
// the code page has no "ł"): the ANSI folder functions give a look-alike path for it, without
// an error, that names another folder.

#include <gtest/gtest.h>

#include "e2esupport.h"
#include "folders/removetree.h"
#include "text/textconversion.h"

namespace {

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void CopyTestProgram(const std::string& fileName, const std::wstring& target) {
    ASSERT_TRUE(CopyFileW(e2e::Wide(testsupport::TestProgramPath(fileName)).c_str(),
                          target.c_str(), FALSE))
        << fileName;
}

void SetWideString(const std::string& keyPath, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const tavrene::UniqueHkey owner(key);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// Runs a program by its wide path to its end; its exit code, or STILL_ACTIVE.
DWORD RunWide(const std::wstring& program, const std::wstring& arguments,
              const std::wstring& folder) {
    std::wstring commandLine = L"\"" + program + L"\"";
    if (!arguments.empty()) commandLine += L" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    if (!testsupport::CreateProcessTryingAgain(commandLine, FALSE, 0, folder.c_str(), &startup, &created)) {
        return STILL_ACTIVE;
    }
    CloseHandle(created.hThread);
    const tavrene::UniqueHandle process(created.hProcess);
    WaitForSingleObject(process.get(), testsupport::ScaledMs(30000));
    DWORD exitCode = STILL_ACTIVE;
    GetExitCodeProcess(process.get(), &exitCode);
    return exitCode;
}

// A program started by its wide path that keeps running; an empty handle when it cannot start.
tavrene::UniqueHandle StartWide(const std::wstring& program, const std::wstring& arguments,
                                const std::wstring& folder) {
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created = {};
    if (!testsupport::CreateProcessTryingAgain(commandLine, FALSE, 0, folder.c_str(), &startup, &created)) {
        return tavrene::UniqueHandle();
    }
    CloseHandle(created.hThread);
    return tavrene::UniqueHandle(created.hProcess);
}

// The whole file at a wide path as bytes; empty when it cannot be read.
std::string ReadWide(const std::wstring& path) {
    const HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return std::string();
    const tavrene::UniqueHandle file(opened);
    std::string bytes;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        bytes.append(buffer, read);
    }
    return bytes;
}

std::string Utf8(const std::wstring& text) {
    std::string utf8;
    Utf16ToUtf8(text, utf8, false);
    return utf8;
}

// The uninstall started as a user starts it (the entry's command, "-copy"), and its second
// run started directly, both find and remove the install; the ANSI look-ups made the first
// copy nothing and the second drop the entry while every file stayed.
TEST(ProfileOutsideTheAnsiCodePage, TheUninstallFindsAndRemovesTheInstall) {
    const std::string scratch = testsupport::NewScratchFolder("profile");
    const std::wstring profile = e2e::Wide(scratch) + L"\\o\u0142\u00F3wek";
    BOOL lossy = FALSE;
    char ansi[MAX_PATH] = {};
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, profile.c_str(), -1, ansi, MAX_PATH, nullptr,
                        &lossy);
    if (!lossy) GTEST_SKIP() << "the ANSI code page holds the profile's name";

    const std::wstring local = profile + L"\\AppData\\Local";
    const std::wstring temp = profile + L"\\AppData\\Local\\Temp";
    const std::wstring base = local + L"\\Tavrene\\VantorelClient";
    const std::wstring older = local + L"\\Tavrene\\VantorelClient_V2";
    const std::wstring copy = temp + L"\\tav_cli_uninstall.exe";
    const std::wstring logPath = temp + L"\\tav_cli_uninstall.log";
    // A helper of another name running from the install folder, found by its image path in
    // the profile: it ignores the quit request, so only its termination frees its file.
    const std::wstring helper = base + L"\\data\\Helper.exe";

    struct Start {
        const char* name;
        bool fromEntry;  // "-copy" from the install folder; else the copy in temp, directly
    };
    for (const Start& start : {Start{"entry command", true}, Start{"second run directly", false}}) {
        SCOPED_TRACE(start.name);
        e2e::Install install;  // removes what a failed case leaves under the real profile
        for (const std::wstring& folder : {base + L"\\data", older, temp}) {
            SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
            ASSERT_TRUE(Exists(folder));
        }
        ASSERT_NO_FATAL_FAILURE(CopyTestProgram("uninstall.exe", base + L"\\uninstall.exe"));
        ASSERT_NO_FATAL_FAILURE(CopyTestProgram("VantorelClient.exe", base + L"\\VantorelClient.exe"));
        ASSERT_NO_FATAL_FAILURE(CopyTestProgram("VantorelClient.exe", base + L"\\data\\client.dat"));
        ASSERT_NO_FATAL_FAILURE(CopyTestProgram("VantorelClient.exe", older + L"\\old.dat"));
        ASSERT_NO_FATAL_FAILURE(install.LayOutLinks());
        ASSERT_NO_FATAL_FAILURE(
            SetWideString(e2e::kEntryKey, L"UninstallString", L"\"" + base + L"\\uninstall.exe\" -copy"));
        ASSERT_NO_FATAL_FAILURE(SetWideString(e2e::kV2EntryKey, L"DisplayName", L"Vantorel Client V2"));
        ASSERT_NO_FATAL_FAILURE(SetWideString(e2e::kSchemeKey, L"URL Protocol", L""));
        DeleteFileW(copy.c_str());
        DeleteFileW(logPath.c_str());
        ASSERT_NO_FATAL_FAILURE(CopyTestProgram("VantorelClient.exe", helper));
        const tavrene::UniqueHandle helperProcess =
            StartWide(helper, L"--title Helper --ignore-quit", base + L"\\data");
        ASSERT_TRUE(helperProcess) << "the helper did not start";
        {
            const testsupport::ShellFolderOverride localOverride("Local AppData", local);
            const testsupport::TempVariablesOverride tempOverride(temp);
            if (start.fromEntry) {
                EXPECT_EQ(RunWide(base + L"\\uninstall.exe", L"-copy", base), 1u);
                WIN32_FIND_DATAW found;
                const HANDLE search = FindFirstFileW((temp + L"\\tav_cli_uninstall-*").c_str(), &found);
                EXPECT_NE(search, INVALID_HANDLE_VALUE) << "the first run made no copy";
                if (search != INVALID_HANDLE_VALUE) {
                    EXPECT_TRUE(Exists(temp + L"\\" + found.cFileName + L"\\tav_cli_uninstall.exe"));
                    FindClose(search);
                }
            } else {
                ASSERT_NO_FATAL_FAILURE(CopyTestProgram("uninstall.exe", copy));
                EXPECT_EQ(RunWide(copy, L"", temp), 1u);
            }
            // The copy the first run started runs under the same overrides until it ends.
            EXPECT_TRUE(e2e::WaitUntilNoProcess(e2e::kCopyImageName, 30000));
        }
        EXPECT_FALSE(Exists(base)) << "the install folder stayed";
        EXPECT_FALSE(Exists(older)) << "the older folder stayed";
        EXPECT_FALSE(e2e::KeyExists(HKEY_CURRENT_USER, e2e::kEntryKey));
        EXPECT_FALSE(e2e::KeyExists(HKEY_CURRENT_USER, e2e::kV2EntryKey));
        EXPECT_FALSE(e2e::KeyExists(HKEY_CURRENT_USER, e2e::kSchemeKey));
        EXPECT_FALSE(testsupport::PathExists(e2e::DesktopLink()));
        EXPECT_FALSE(testsupport::PathExists(e2e::MenuLink()));
        // Whatever the run did, the entry never goes while the install folder stays.
        EXPECT_FALSE(Exists(base) && !e2e::KeyExists(HKEY_CURRENT_USER, e2e::kEntryKey));
        const bool helperEnded = WaitForSingleObject(helperProcess.get(), 0) == WAIT_OBJECT_0;
        EXPECT_TRUE(helperEnded) << "the helper still runs";
        if (!helperEnded) {
            TerminateProcess(helperProcess.get(), 1);
            WaitForSingleObject(helperProcess.get(), testsupport::ScaledMs(5000));
        }
        // The outcome log, in the profile's temp folder, names the folders as they are.
        const std::string log = ReadWide(logPath);
        for (const std::string& line :
             {"install folder " + Utf8(base) + ": removed\r\n",
              Utf8(L"\\o\u0142\u00F3wek\\AppData\\Local\\Tavrene\\VantorelClient\\data\\Helper.exe") +
                  ": terminated\r\n"}) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }
    }
    std::string utf8Profile;
    ASSERT_TRUE(Utf16ToUtf8(profile, utf8Profile, false));
    RemoveTree(utf8Profile);
    testsupport::RemoveIfPresent(scratch);
    EXPECT_FALSE(testsupport::PathExists(scratch));
}

}  // namespace
