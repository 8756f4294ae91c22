// The moves of deep folders up into the top folder of a removal under Wine, renamed through the
// folder's own handle: the path an entry had before them, and the moves back when the take fails.
#include "foldermoves.h"

#include "ntfile.h"

namespace tavrene {
namespace removal {

using namespace tavrene::ntfile;

bool OpensCostTheDepth() { return OpensFollowUnixLinks(); }

void MoveUpIntoTop(FolderNode& node, const std::shared_ptr<FolderNode>& self,
                   const std::shared_ptr<FolderNode>& top, std::vector<MovedFolder>& moves) {
    if (!node.handleCanDelete || node.shared || !top->handle) return;
    std::wstring name = L"~removing-";
    for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(node.id >> shift) & 0xF];
    if (RenameInto(node.handle.get(), top->handle.get(), name) != 0) return;
    moves.push_back(MovedFolder{self, node.parent, node.name, node.path});
    node.path = top->path + L"\\" + name;
    node.expectedFinalPath = ChildPath(top->expectedFinalPath, name);
    node.name = name;
    node.parent = top;
}

std::wstring PathBeforeMoves(std::wstring path, const std::vector<MovedFolder>& moves) {
    for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
        const std::wstring& movedPath = move->node->path;
        if (path.size() >= movedPath.size() && SamePath(path.substr(0, movedPath.size()), movedPath) &&
            (path.size() == movedPath.size() || path[movedPath.size()] == L'\\')) {
            path = move->originalPath + path.substr(movedPath.size());
        }
    }
    return path;
}

void MoveFoldersBack(std::vector<MovedFolder>& moves, LeafTaker::NotAsFound& notMovedBack, DWORD& firstError) {
    for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
        const DWORD error = RenameInto(move->node->handle.get(), move->originalParent->handle.get(),
                                       move->originalName);
        if (error != 0 && notMovedBack.count == 0) firstError = error;
        if (error != 0) notMovedBack.Add(move->node->path);
    }
    moves.clear();
}

}  // namespace removal
}  // namespace tavrene
