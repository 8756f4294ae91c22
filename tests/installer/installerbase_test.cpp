/*
 * Checks an installer through TestInstaller objects: its starting state, its error message, the
 * executable name it reports and its existence test for a path. Each test makes its own object, so
 * no flag or message carries over. Outputs hold a wrong value before the call, so a method that
 * returns 0 without writing them fails.
 */
#include <gtest/gtest.h>

#include "testsupport.h"

namespace {

TEST(ClientInstallerBase, NewObjectHasBothFlagsOffAndNoMessage) {
    TestInstaller installer;
    EXPECT_FALSE(installer.LocalInstall());
    EXPECT_FALSE(installer.UseZedAddress());
    EXPECT_EQ(installer.ErrorString(), "");
}

TEST(ClientInstallerBase, EachMessageReplacesThePreviousOne) {
    TestInstaller installer;
    EXPECT_EQ(installer.SetErrorString("first failure"), 0);
    EXPECT_EQ(installer.SetErrorString("second"), 0);
    EXPECT_EQ(installer.ErrorString(), "second");
}

TEST(ClientInstallerBase, BaseExeNameReplacesWhatTheStringHeld) {
    TestInstaller installer;
    std::string name = "something longer than the name";
    EXPECT_EQ(installer.GetBaseExeName(name), 0);
    EXPECT_EQ(name, "VantorelClient");
}

TEST(ClientInstallerBase, ExistenceTestCoversFoldersFilesAndMissingPaths) {
    TestInstaller installer;
    const std::string folder = testsupport::NewScratchFolder("exists");
    const std::string file = folder + "\\plain.txt";
    ASSERT_TRUE(testsupport::WriteFileBytes(file, "x"));

    struct Case { std::string path; bool exists; };
    for (const Case& c : {Case{folder, true}, Case{file, true}, Case{folder + "\\missing", false},
                          Case{folder + "\\missing\\deeper", false}}) {
        // Starts as the opposite of the expected answer, so an untouched output shows up. A
        // missing path is an answer, not a failure: result 0 and no message.
        bool exists = !c.exists;
        EXPECT_EQ(installer.CheckIfPreviousInstallExists(c.path, exists), 0) << c.path;
        EXPECT_EQ(exists, c.exists) << c.path;
    }
    EXPECT_EQ(installer.ErrorString(), "");
    testsupport::RemoveIfPresent(folder);
}

// Unlike a missing path, an empty one gives a failure and a message, yet still sets the output to
// false.
TEST(ClientInstallerBase, EmptyPathIsAFailedExistenceTest) {
    TestInstaller installer;
    bool exists = true;
    EXPECT_EQ(installer.CheckIfPreviousInstallExists("", exists), kInstallerFailure);
    EXPECT_FALSE(exists);
    EXPECT_EQ(installer.ErrorString(), "Could not check if previous install directory exists");
}

}  // namespace
