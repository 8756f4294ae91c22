// A file held open with delete access once checked to be itself: the open, the move and the
// delete mark.
#include "heldfile.h"

#include <windows.h>

#include <algorithm>

#include "ntfile.h"
#include "removetreeerror.h"
#include "../text/textconversion.h"

using namespace tavrene::ntfile;

namespace {

// The first pause before a refused move is tried again, and the longest (doubled in between).
constexpr DWORD kFirstMoveRetryPauseMs = 50;
// With an ample allowance the pauses run 50, 100, 200, 400, 400 and so on.
constexpr DWORD kLongestMoveRetryPauseMs = 400;

}  // namespace

HeldFile::HeldFile(const std::string& utf8Folder, const std::string& utf8Name) {
    std::wstring givenFolder;
    // The name must be a single component: a separator or ".." would reach outside the checked
    // folder, and a colon would name a stream of a file.
    if (!Utf8ToUtf16(utf8Folder, givenFolder, false) || givenFolder.empty() ||
        !Utf8ToUtf16(utf8Name, m_name, false) || m_name.empty() || m_name == L"." || m_name == L".." ||
        m_name.find_first_of(L"\\/:") != std::wstring::npos) {
        throw RemoveTreeError("cannot hold a file whose folder or name is empty or not UTF-8",
                              ERROR_INVALID_NAME);
    }
    const std::wstring folder = LongPathForm(givenFolder);
    m_path = ChildPath(folder, m_name);
    const std::wstring folderFinalPath = ExpectedFinalPath(folder);
    m_folder = OpenVerifiedEntry(folder, folderFinalPath, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                 VOLUME_NAME_DOS);
    // Opened relative to the folder's handle rather than by m_path, so the file comes from the
    // folder just verified even if the path has since come to lead elsewhere.
    m_file = OpenChild(m_folder.get(), m_name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (!m_file) ThrowLastError("cannot open", m_path);
    FILE_ATTRIBUTE_TAG_INFO attributes = {};
    if (!GetFileInformationByHandleEx(m_file.get(), FileAttributeTagInfo, &attributes, sizeof(attributes))) {
        ThrowLastError("cannot examine", m_path);
    }
    if (attributes.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        ThrowLinkError(m_path);
    }
    // Built on the folder's final path, the form in which the system reports the file's own. A
    // Unix link that was followed shows its target's attributes and passes the test above; only
    // this comparison finds it.
    const std::wstring expected = ChildPath(folderFinalPath, m_name);
    if (OpensFollowUnixLinks() &&
        !SamePath(FinalPath(m_file.get(), m_path, VOLUME_NAME_DOS, expected.size()), expected)) {
        ThrowLinkError(m_path);
    }
    // Kept for MarkForDeletion, which hands it to SetDeleteDisposition.
    m_readOnly = (attributes.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
}

unsigned long HeldFile::MoveInto(const std::string& utf8TargetFolder, RetryBudget* retries,
                                 const std::string& utf8NewName) {
    std::wstring givenTarget;
    std::wstring newName = m_name;
    if (!Utf8ToUtf16(utf8TargetFolder, givenTarget, false) || givenTarget.empty() ||
        (!utf8NewName.empty() && (!Utf8ToUtf16(utf8NewName, newName, false) ||
                                  newName.find_first_of(L"\\/:") != std::wstring::npos))) {
        return ERROR_INVALID_NAME;
    }
    std::wstring target;
    try {
        target = LongPathForm(givenTarget);
    } catch (const RemoveTreeError& error) {
        return error.Win32Error();
    }
    // The NT form of the "\\?\" path: "\??\" and the rest.
    const std::wstring name = L"\\??\\" + ChildPath(target, newName).substr(4);
    // Paused as the removal's deletes pause for another program's hold.
    DWORD pause = kFirstMoveRetryPauseMs;
    for (;;) {
        const unsigned long error = RenameInto(m_file.get(), nullptr, name);
        if (error == 0) return 0;
        if (retries == nullptr || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)) {
            return error;
        }
        const unsigned long granted = retries->Take(pause);
        if (granted == 0) return error;
        Sleep(static_cast<DWORD>(granted));
        pause = std::min(pause * 2, kLongestMoveRetryPauseMs);
    }
}

// After a move the error text still names the path where the file was found, since MoveInto leaves
// m_path alone.
void HeldFile::MarkForDeletion() {
    if (!SetDeleteDisposition(m_file.get(), m_readOnly)) ThrowLastError("cannot delete file", m_path);
}
