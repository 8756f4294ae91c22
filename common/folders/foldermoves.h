#pragma once
// The moves of a removal's deep folders up into its top folder, where every open costs the depth
// of the whole path (Wine), and their undoing.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "leaftaker.h"

namespace tavrene {
namespace removal {

// A folder moved up into the top folder, and where it was.
struct MovedFolder {
    std::shared_ptr<FolderNode> node;
    std::shared_ptr<FolderNode> originalParent;
    std::wstring originalName;
    std::wstring originalPath;
};

// Where the platform resolves the whole path of every entry it opens, however it is named
// (Wine: its server looks up every level of the Unix path again, so a chain's removal would
// cost the square of its depth), true: deep folders are then moved up before their contents
// are opened.
bool OpensCostTheDepth();

// Moves the checked folder, taken without sharing and not yet entered, up into the top folder
// under a name made from its id ("~removing-" and the id in hex), so that what lies below it is
// opened through a short path; its node then names it there, and the move is noted in moves to
// be undone if the take fails. Nothing changes when the system refuses (the name is taken).
void MoveUpIntoTop(FolderNode& node, const std::shared_ptr<FolderNode>& self,
                   const std::shared_ptr<FolderNode>& top, std::vector<MovedFolder>& moves);

// The path an entry had before the folders above it were moved up.
std::wstring PathBeforeMoves(std::wstring path, const std::vector<MovedFolder>& moves);

// Moves every folder of moves back to where it was, the last moved first, and forgets them:
// the folders that stay where the removal had moved them go to notMovedBack, and the error of
// the first of them to firstError.
void MoveFoldersBack(std::vector<MovedFolder>& moves, LeafTaker::NotAsFound& notMovedBack, DWORD& firstError);

}  // namespace removal
}  // namespace tavrene
