// The uninstall's second run against an install that holds a chain of folders 1,500 deep
// (about 3,100 characters, a path Windows still names), removed to the end within a minute.

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "e2esupport.h"
#include "folders/removetree.h"

namespace {

constexpr int kDepth = 1500;

// Moves the chain the link fixtures made (a file every 100 levels and at the bottom) under the
// base folder; returns the deepest folder's long path, empty when there is no such chain.
std::wstring MoveChainInto(const std::string& base) {
    const std::wstring chain = L"\\\\?\\" + std::wstring(base.begin(), base.end()) + L"\\chain";
    if (!MoveFileExW(L"C:\\vantorel-e2e-links\\deep-chain\\chain", chain.c_str(), 0)) return std::wstring();
    std::wstring folder = chain;
    for (int level = 1; level <= kDepth; ++level) folder += L"\\d";
    return folder;
}

TEST(DeepTree, TheSecondRunRemovesAnInstallWithAChainOfFifteenHundredFolders) {
    e2e::Install install;
    ASSERT_NO_FATAL_FAILURE(install.LayOutAll());
    const std::wstring deepest = MoveChainInto(e2e::BaseFolder());
    ASSERT_FALSE(deepest.empty()) << "no chain from the link fixtures (error " << GetLastError() << ")";
    ASSERT_GT(deepest.size(), 3000u);
    ASSERT_NE(GetFileAttributesW((deepest + L"\\f.txt").c_str()), INVALID_FILE_ATTRIBUTES);

    testsupport::RemoveIfPresent(e2e::TempCopyPath());
    ASSERT_NO_FATAL_FAILURE(e2e::CopyProgram("uninstall.exe", e2e::TempCopyPath()));
    const e2e::RunResult run = e2e::Run(e2e::TempCopyPath(), "", e2e::TempFolder(), 60000);
    ASSERT_TRUE(run.ended) << "the second run did not end";
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(e2e::InstallState::Now(), e2e::InstallState::All(false));
    std::cout << "[ NOTE     ] second run with the chain: " << run.elapsedMs << " ms\n";

    // What a failed run left is removed here: the test's own clean-up stops at MAX_PATH.
    if (GetFileAttributesA(e2e::BaseFolder().c_str()) != INVALID_FILE_ATTRIBUTES) {
        try {
            RemoveTree(e2e::BaseFolder());
        } catch (const std::exception& error) {
            ADD_FAILURE() << "clean-up: " << error.what();
        }
    }
    testsupport::RemoveIfPresent(e2e::TempCopyPath());
}

}  // namespace
