// What an install folder's link that leads nowhere is: the errors of an open through it that
// mean its target is not there.

#include <gtest/gtest.h>

#include <windows.h>

#include "folders/folderlink.h"

namespace {

// A target missing, or on a drive that is not there or holds no medium, leads nowhere: only
// the link is removed. Any other refusal (access, sharing, a share offline, a link loop) keeps
// the run from guessing: it fails before anything is removed.
TEST(FolderLink, OnlyAMissingTargetMakesALinkLeadNowhere) {
    struct Case {
        unsigned long error;
        bool missing;
    };
    for (const Case& c : {Case{ERROR_FILE_NOT_FOUND, true}, Case{ERROR_PATH_NOT_FOUND, true},
                          Case{ERROR_INVALID_DRIVE, true}, Case{ERROR_NOT_READY, true},
                          Case{ERROR_DEVICE_NOT_CONNECTED, true}, Case{ERROR_ACCESS_DENIED, false},
                          Case{ERROR_SHARING_VIOLATION, false}, Case{ERROR_BAD_NETPATH, false},
                          Case{ERROR_CANT_RESOLVE_FILENAME, false}, Case{ERROR_INVALID_PARAMETER, false},
                          Case{0, false}}) {
        EXPECT_EQ(TargetIsMissing(c.error), c.missing) << "error " << c.error;
    }
}

}  // namespace
