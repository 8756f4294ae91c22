#pragma once
// Recursive folder removal that deletes links, never what they point to.

#include <string>

#include "heldfile.h"
#include "removetreeerror.h"
#include "retrybudget.h"

// Removes a folder (UTF-8 path) with everything in it. A junction or symbolic link found at
// any depth, or given as the folder itself, is removed as a link without entering it; a link
// that cannot be removed without following it (every Unix link under Wine) is an error.
// Files and links are deleted on several threads (threads, or a count from the number of
// cores when 0), each folder after everything inside it. Stops at the first entry that
// cannot be removed (the other threads finish the entry they hold) and throws
// RemoveTreeError; what was removed before stays removed. A path that is not UTF-8 is refused
// before anything is touched.
// Read-only, hidden and system entries are removed like any other; a read-only entry loses
// that attribute only through its own checked handle, just before it is deleted.
// lastFileName names a file directly in the folder that is deleted after everything else in
// it, just before the folder itself (the installed uninstaller, which must stay as long as
// anything is left for it to remove). With keepLastFile, that file and the folder itself stay
// and everything else in the folder goes.
// retries, when given, lets a delete refused by another program's hold be tried again after
// short pauses while the allowance lasts; without it the first refusal fails the removal.
void RemoveTree(const std::string& utf8Path, unsigned threads = 0,
                const std::string& lastFileName = std::string(), RetryBudget* retries = nullptr,
                bool keepLastFile = false);

// Removes the folder (UTF-8 path) only when it is empty, and never through a link: true when
// it is gone; false when it holds anything (also an entry added meanwhile), is a junction or
// link itself, or is not a folder. Throws RemoveTreeError when it cannot be opened or checked,
// or can be reached only through a link (every Unix link under Wine); nothing is removed then.
bool RemoveEmptyFolder(const std::string& utf8Path);
