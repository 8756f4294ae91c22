// The look at what a waited uninstall leaves to the end: whether an uninstall entry is there,
// whether the install folders hold nothing but files of this program's bytes, and the removal of
// such folders.

#include "clientinstallerwindows.h"

#include <windows.h>

#include <string>
#include <vector>

#include "exceptions/src/exceptions.h"
#include "folders/ntfile.h"
#include "folders/removetree.h"
#include "installerinternals.h"
#include "text/textconversion.h"
#include "uninstalllog.h"
#include "waitmode.h"
#include "win/uniquehandles.h"

namespace {

// The whole file as bytes; false when it cannot be read.
bool ReadWholeFile(const std::wstring& path, std::string& bytes) {
    // Sharing reads lets a program that is running be read. Write sharing is left out, so the open
    // fails while another handle has the file open for writing.
    const HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    const tavrene::UniqueHandle file(opened);
    bytes.clear();
    char buffer[64 * 1024];
    DWORD read = 0;
    while (ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr)) {
        // A successful read of zero bytes is the end of the file and the only way to true. A read
        // that fails part way ends the loop and gives false, with the bytes read so far still in
        // the buffer, so callers must test the result first.
        if (read == 0) return true;
        bytes.append(buffer, read);
    }
    return false;
}

// True when the folder (UTF-8) holds nothing but files of exactly these bytes, or nothing at
// all; otherwise why not, in kept, and listed false when it could not be looked into.
bool FolderHoldsOnly(const std::string& utf8Folder, const std::string& bytes, std::string& kept, bool& listed) {
    listed = true;
    std::wstring folder;
    if (!Utf8ToUtf16(utf8Folder, folder, false)) {
        kept = "not UTF-8";
        listed = false;
        return false;
    }
    folder = tavrene::ntfile::LongPathForm(folder);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        kept = "cannot be listed, " + Win32ErrorText(GetLastError());
        listed = false;
        return false;
    }
    const tavrene::UniqueFindHandle searchOwner(search);
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::string file;
        std::string utf8Name;
        Utf16ToUtf8(name, utf8Name, true);
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
            !ReadWholeFile(folder + L"\\" + name, file) || file != bytes) {
            kept = "it holds " + utf8Name + ", which is not this uninstaller";
            return false;
        }
    } while (FindNextFileW(search, &found));
    return true;
}

}  // namespace

bool ClientInstaller::UninstallEntriesAreThere(RemovalRun& run, bool& there) {
    TAV_LOGGED_BODY_BEGIN
    std::vector<SavedEntry> entries;
    if (!ReadUninstallEntries(entries)) {
        run.log.Step("uninstall entries", "cannot be read");
        return false;
    }
    there = !entries.empty();
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::UninstallEntriesAreThere")
}

bool ClientInstaller::FoldersHoldOnlyThisUninstaller(RemovalRun& run, bool& only) {
    TAV_LOGGED_BODY_BEGIN
    only = false;
    std::string own;
    if (!ReadWholeFile(ThisProgramPath(), own)) return false;
    for (size_t i = 0; i < run.folders.size(); ++i) {
        const std::string& folder = run.folders[i];
        // Only the link in its place is left.
        if (run.linksLeadNowhere[i]) continue;
        bool exists = false;
        if (CheckIfPreviousInstallExists(folder, exists) != kInstallerSuccess) return false;
        if (!exists) continue;
        std::string kept;
        bool listed = true;
        if (!FolderHoldsOnly(folder, own, kept, listed)) {
            run.log.Step("install folder " + folder, "kept: " + kept);
            // A folder that cannot be looked into may hold anything: that is no answer.
            return listed;
        }
    }
    only = true;
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::FoldersHoldOnlyThisUninstaller")
}

bool ClientInstaller::RemoveLeftoverFolders(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    for (size_t i = 0; i < run.folders.size(); ++i) {
        const std::string& folder = run.folders[i];
        const std::string step = "install folder " + folder;
        bool exists = false;
        if (run.linksLeadNowhere[i]) {
            exists = false;
        } else if (CheckIfPreviousInstallExists(folder, exists) != kInstallerSuccess) {
            run.log.Failure(step, 0, "", m_errorString);
            return false;
        }
        if (exists) {
            try {
                RemoveTree(folder, 0, "", &run.heldEntryRetries);
                run.log.Step(step, "removed");
            } catch (const RemoveTreeError& error) {
                LogFolderFailure(run, step, error, false);
                return false;
            }
        }
        if (!RemoveFolderLinkOf(run, i)) return false;
    }
    RemoveVendorFolder(run);
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveLeftoverFolders")
}
