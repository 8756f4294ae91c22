#pragma once
// A folder's own entry seen for what it is: a plain folder, or a link to a folder elsewhere,
// and the removal of such a link itself.

#include <string>

// What the entry at a folder's path is: a plain folder, or a link (a junction, a symbolic link,
// a Unix symbolic link under Wine) and the folder it leads to.
struct FolderLink {
    bool isLink = false;
    std::string target;  // the folder the link leads to, as the system resolves it ("\\?\" form, UTF-8)
    bool targetIsLocal = false;  // on a drive of this machine, with a drive letter
    bool targetIsRoot = false;   // a volume's root
    bool leadsNowhere = false;   // a link whose target is not there (target then empty)
    unsigned long targetError = 0;  // with leadsNowhere: the error opening through the link gave
};

// True for the errors of an open through a link whose target is not there: missing, or on a
// drive that is not there or holds no medium (a removable disk not plugged in).
bool TargetIsMissing(unsigned long openError);

// Looks at the entry at utf8Path (a folder or a link to one); throws RemoveTreeError when it
// cannot be opened or resolved, when it is not a folder, or when it is a link whose target
// cannot be opened for another reason than being missing (TargetIsMissing).
FolderLink LookAtFolder(const std::string& utf8Path);

// True when both paths name the same file (by volume and file id, the 128-bit one where the
// 64-bit one is all ones), both opened through any links; false when either cannot be opened
// or examined.
bool SameFile(const std::string& utf8Left, const std::string& utf8Right);

// Removes the link at utf8Path itself, never what it leads to: true when it is gone, also when
// only a Unix link that leads nowhere is left, which no Windows program sees (Wine removes no
// Unix link); false when the path still leads somewhere or is no link. Throws RemoveTreeError
// when the link cannot be opened or deleted.
bool RemoveFolderLink(const std::string& utf8Path);
