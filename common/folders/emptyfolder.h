#pragma once
// The removal of an empty folder, never through a link.

#include <string>

#include "removetreeerror.h"

// Removes the folder (UTF-8 path) only when it is empty, and never through a link; a read-only
// folder too (a folder customised in Explorer). True when it is gone; false when it holds
// anything (also an entry added meanwhile), is a junction or link itself, or is not a folder.
// Throws RemoveTreeError when it cannot be opened or checked, can be reached only through a
// link (every Unix link under Wine), or the system refuses its delete mark for another reason
// than its contents; nothing is removed then.
bool RemoveEmptyFolder(const std::string& utf8Path);
