#pragma once
// The walk of a removal: every folder of the tree opened, checked and listed, in the order the
// folders are deleted, and every file and link handed to the takers.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foldermoves.h"
#include "holdallowance.h"
#include "leaftaker.h"
#include "retrybudget.h"

namespace tavrene {
namespace removal {

// The walk's state: where the leaves go, the folders in the order they are deleted, the one
// file kept back to be deleted just before the top folder, and the folders moved up.
struct Walk {
    DWORD volumeForm;
    LeafTaker* leaves;
    RetryBudget* retries;
    HoldAllowance* files;  // the files the run has met
    uint32_t volume;       // the serial number of the tree's volume
    bool keepTop;  // the top folder stays for now: it is opened with sharing
    bool keepOtherNamesOfKept;  // other names of a file kept back by another tree stay too
    bool keptOtherNames = false;  // the top folder holds such a name, so it stays
    std::vector<DoomedEntry> folders;
    std::wstring lastFilePath;  // empty: nothing is kept back
    std::vector<DoomedEntry> keptBack;
    std::vector<MovedFolder> moves;
};

// Walks the tree from its top entry (path, what its handle must resolve to, its name in
// topParent, its attributes as listed): a file, junction or folder link goes to the takers; a
// plain folder is opened, checked and listed, its entries are walked, and it is added to the
// folders after them. The file named walk.lastFilePath is kept back, and so, with
// keepOtherNamesOfKept, is another name of a file another tree of the run kept back. Where
// every open costs the depth of the whole path, a folder deep below the top folder (or below the
// last folder moved) is moved up into it. Returns early when the take has failed meanwhile;
// throws RemoveTreeError at an entry that cannot be opened, checked or listed.
void WalkTree(const std::shared_ptr<FolderNode>& topParent, const std::wstring& path,
              const std::wstring& expectedFinalPath, const std::wstring& name,
              DWORD listedAttributes, Walk& walk);

}  // namespace removal
}  // namespace tavrene
