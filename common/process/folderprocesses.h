#pragma once
// Ending every process whose image file lies inside given folders.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "processcontrol.h"

namespace tavrene {

// The path in the form in which paths are compared: absolute, "." and ".." resolved, "/" as
// "\", without the "\\?\" or "\\.\" prefix ("\\?\UNC\" as "\\") and without trailing
// separators (a drive's root keeps its own). Empty when the path is empty, cannot be made
// absolute, or is neither a drive path nor a network path (a volume, GLOBALROOT, a device).
std::wstring ComparablePath(const std::wstring& path);

// True when path names an entry inside folder, at any depth, letter case aside. Each is compared
// in its ComparablePath form and resolved (the folder by its final path through a handle opened
// on it, the path by its long form, 8.3 parts expanded), where the system can resolve it; any
// pairing inside counts. A folder never lies inside itself, and an empty one, or a path that is
// not a drive or network path, holds or lies in nothing.
bool PathIsInsideFolder(const std::wstring& path, const std::wstring& folder);

// How a process found in the folders ended.
// kNotOpened: found, but it cannot be opened with the rights to end it (left alone).
enum class FolderProcessEnd { kQuit, kTerminated, kStillRunning, kNotOpened };

// One process found running from the folders: its id, its image path and how it ended.
struct FolderProcess {
    uint32_t id;
    std::wstring image;
    FolderProcessEnd end;
};

// Finds every other process whose image file lies inside one of the folders, as
// PathIsInsideFolder compares them, in one list of the running processes (listed, where a caller
// took it moments before, else one taken here), posts WM_QUIT to the
// threads of its top-level windows (each checked to belong to it), waits up to
// waitMs for those to end, terminates every one left and waits up to waitMs more for them to
// be gone. A process that cannot be opened with the rights to wait for it and end it is left
// alone (reported as kNotOpened when its image can still be named and is inside), and so is
// one whose image cannot be named. Returns what became of each one found, in list order, the
// ones not opened last; with none to end it returns at once. The process sparedId (0: none) is
// never touched, and neither is any process whose image is one of sparedImages (compared as
// paths are, in any of their forms).
std::vector<FolderProcess> EndProcessesInFolders(const std::vector<std::wstring>& folders,
                                                 DWORD waitMs, DWORD sparedId = 0,
                                                 const std::vector<std::wstring>& sparedImages = {},
                                                 const std::vector<ListedProcess>* listed = nullptr);

}  // namespace tavrene
