// Install folders that are links to folders elsewhere (a program folder moved to another disk
// with a link left in its place): each is followed to what it leads to, which the removal then
// removes as the install folder before the link; a link to anything else fails the run before
// anything is removed.

#include "clientinstallerwindows.h"

#include <windows.h>

#include <cwchar>
#include <string>

#include "exceptions/src/exceptions.h"
#include "folders/folderlink.h"
#include "folders/removetreeerror.h"
#include "installerinternals.h"
#include "text/textconversion.h"
#include "uninstalllog.h"

namespace {

constexpr char kUninstallKeyPath[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavrene ";

// The last name of a path.
std::string LastName(const std::string& path) {
    const size_t separator = path.find_last_of('\\');
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// True when the two names are the same, compared as the file system compares them.
bool SameName(const std::string& left, const std::string& right) {
    std::wstring wideLeft;
    std::wstring wideRight;
    Utf8ToUtf16(left, wideLeft, true);
    Utf8ToUtf16(right, wideRight, true);
    return CompareStringOrdinal(wideLeft.c_str(), static_cast<int>(wideLeft.size()), wideRight.c_str(),
                                static_cast<int>(wideRight.size()), TRUE) == CSTR_EQUAL;
}

// True when path is folder or lies inside it.
bool Within(const std::string& path, const std::string& folder) {
    if (path.size() < folder.size() || !SameName(path.substr(0, folder.size()), folder)) return false;
    return path.size() == folder.size() || path[folder.size()] == '\\';
}

// The entry's value as UTF-8, read in its UTF-16 form at any length; false when the value is
// missing, not REG_SZ, or not convertible.
bool ReadEntryString(const std::string& keyPath, const wchar_t* valueName, std::string& value) {
    std::wstring widePath;
    if (!Utf8ToUtf16(keyPath, widePath, false)) return false;
    std::wstring text;
    LONG error = ERROR_MORE_DATA;
    // Asked again while the value grows between the size and the read.
    for (int attempt = 0; attempt < 4 && error == ERROR_MORE_DATA; ++attempt) {
        DWORD size = 0;
        error = RegGetValueW(HKEY_CURRENT_USER, widePath.c_str(), valueName, RRF_RT_REG_SZ, nullptr, nullptr, &size);
        if (error != ERROR_SUCCESS) return false;
        text.assign(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        error = RegGetValueW(HKEY_CURRENT_USER, widePath.c_str(), valueName, RRF_RT_REG_SZ, nullptr, &text[0], &size);
    }
    if (error != ERROR_SUCCESS) return false;
    text.resize(std::wcslen(text.c_str()));
    return Utf16ToUtf8(text, value, false);
}

// The program the client's uninstall entry starts: the quoted path at the start of its
// UninstallString; empty when there is no such entry or value.
std::string EntryUninstaller(const std::string& clientName) {
    std::string command;
    if (!ReadEntryString(kUninstallKeyPath + clientName, L"UninstallString", command)) return std::string();
    if (command.size() < 2 || command[0] != '"') return std::string();
    const size_t end = command.find('"', 1);
    return end == std::string::npos ? std::string() : command.substr(1, end - 1);
}

}  // namespace

bool ClientInstaller::FollowLinkedFolders(RemovalRun& run, bool againstEntry) {
    TAV_LOGGED_BODY_BEGIN
    run.links.assign(run.folders.size(), std::string());
    run.linksLeadNowhere.assign(run.folders.size(), false);
    for (size_t i = 0; i < run.folders.size(); ++i) {
        const std::string folder = run.folders[i];
        const std::string step = "install folder " + folder;
        bool exists = false;
        if (CheckIfPreviousInstallExists(folder, exists) != kInstallerSuccess || !exists) continue;
        FolderLink link;
        try {
            link = LookAtFolder(folder);
        } catch (const RemoveTreeError& error) {
            const std::string what = error.what();
            run.log.Failure(step, error.Win32Error(), error.Path(), what.substr(0, what.find(": ")), "nothing removed");
            return false;
        } catch (...) {
            run.log.Failure(step, 0, "", CurrentExceptionText(), "nothing removed");
            return false;
        }
        if (!link.isLink) continue;
        if (link.leadsNowhere) {
            // Nothing of the client can be reached through it (a folder on a drive not plugged
            // in, or a run cut between emptying the folder and removing the link): only the
            // link itself goes, where the folder would.
            run.log.Step(step, "a link to a folder that is not there (" + Win32ErrorText(link.targetError) +
                                   "): only the link is removed");
            run.links[i] = folder;
            run.linksLeadNowhere[i] = true;
            continue;
        }
        // What the install folder must hold: a folder of this machine, no volume's root, of the
        // install folder's own name, not holding the link, and for the base folder the very
        // uninstaller the entry starts.
        std::string refusal;
        std::string clientName;
        GetBaseExeName(clientName);
        if (!link.targetIsLocal) {
            refusal = "not a folder of this machine";
        } else if (link.targetIsRoot) {
            refusal = "a volume's root";
        } else if (!SameName(LastName(link.target), LastName(folder))) {
            refusal = "not a folder named " + LastName(folder);
        } else if (Within(folder, link.target.substr(4))) {
            refusal = "the folder that holds the link";
        } else if (i == 0 && againstEntry && !SameFile(link.target + kUninstallerFileName, EntryUninstaller(clientName))) {
            refusal = "without the uninstall.exe the uninstall entry starts";
        }
        if (!refusal.empty()) {
            run.log.Failure(step, 0, "", "a link to " + link.target + ", " + refusal, "nothing removed");
            return false;
        }
        // Only the removal says so; a look at leftovers removes nothing here.
        if (againstEntry) run.log.Step(step, "a link to " + link.target + ": removed there, then the link");
        run.links[i] = folder;
        run.folders[i] = link.target;
    }
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::FollowLinkedFolders")
}
