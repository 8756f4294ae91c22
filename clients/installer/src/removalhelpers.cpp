// What the removal's steps share: the removal of an emptied folder and of the link in an install
// folder's place, the vendor folder, and the text of a folder's failure for the outcome log.
// Nothing here calls a step or an order of the removal.

#include "clientinstallerwindows.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exceptions/src/exceptions.h"
#include "folders/folderlink.h"
#include "folders/emptyfolder.h"
#include "installerinternals.h"
#include "process/fileholders.h"
#include "text/textconversion.h"
#include "uninstalllog.h"

// A name is the holder's own text: its control characters are shown as spaces, so it never
// breaks the line.
std::string HoldersText(const std::string& utf8Path) {
    std::wstring widePath;
    if (!Utf8ToUtf16(utf8Path, widePath, false)) return "holder unknown";
    const std::vector<tavrene::FileHolder> holders = tavrene::ProgramsHoldingFile(widePath);
    if (holders.empty()) return "holder unknown";
    std::string text = "held by ";
    for (size_t i = 0; i < holders.size(); ++i) {
        std::wstring shown = holders[i].name;
        std::replace_if(shown.begin(), shown.end(), [](wchar_t c) { return c < L' ' || c == 0x7F; }, L' ');
        std::string name;
        Utf16ToUtf8(shown, name, true);
        if (i != 0) text += " and ";
        text += (name.empty() ? std::string("a program") : name) + " (process " +
                std::to_string(holders[i].processId) + ")";
    }
    return text;
}

bool RemoveFolderIfEmpty(const std::string& step, const std::string& folder, UninstallLog& log) {
    try {
        const bool removed = RemoveEmptyFolder(folder);
        log.Step(step, removed ? "removed" : "kept: not empty or not a folder");
        return removed;
    } catch (const RemoveTreeError& error) {
        if (error.Win32Error() == ERROR_FILE_NOT_FOUND || error.Win32Error() == ERROR_PATH_NOT_FOUND) {
            log.Step(step, "not present");
            return true;
        }
        const std::string what = error.what();
        log.Failure(step, error.Win32Error(), error.Path(),
                    "kept: " + (error.Path().empty() ? what : what.substr(0, what.find(": "))));
    } catch (...) {
        log.Failure(step, 0, "", "kept: " + CurrentExceptionText());
    }
    return false;
}

void ClientInstaller::LogFolderFailure(RemovalRun& run, const std::string& step, const RemoveTreeError& error,
                                       bool nothingRemoved, const std::string& othersNotPutBack) {
    TAV_LOGGED_BODY_BEGIN
    // Its text is "<what failed>: <path> (error N)", then what could not be put back as it was,
    // if anything; path and error get their own fields.
    const std::string what = error.what();
    std::string context;
    if (!error.Path().empty() && (error.Win32Error() == ERROR_SHARING_VIOLATION ||
                                  error.Win32Error() == ERROR_ACCESS_DENIED ||
                                  error.Win32Error() == ERROR_LOCK_VIOLATION)) {
        context = HoldersText(error.Path());
    }
    const std::string errorEnd = "(error " + std::to_string(error.Win32Error()) + ")";
    const size_t errorAt = what.find(errorEnd, error.Path().empty() ? 0 : what.find(error.Path()));
    if (errorAt != std::string::npos && what.compare(errorAt + errorEnd.size(), 2, "; ") == 0) {
        if (!context.empty()) context += ", ";
        context += what.substr(errorAt + errorEnd.size() + 2);
        nothingRemoved = false;
    }
    if (!othersNotPutBack.empty()) {
        if (!context.empty()) context += ", ";
        context += othersNotPutBack.substr(2);
        nothingRemoved = false;
    }
    if (nothingRemoved) context += context.empty() ? "nothing removed" : ", nothing removed";
    run.log.Failure(step, error.Win32Error(), error.Path(),
                    error.Path().empty() ? what : what.substr(0, what.find(": ")), context);
    TAV_LOGGED_BODY_END("ClientInstaller::LogFolderFailure")
}

// Not wrapped in TAV_LOGGED_BODY: it runs inside a step's catch handler, and whatever leaves it
// is recorded by that step's own wrapper, as when the step logged the failure itself.
void ClientInstaller::LogFolderFailureInHand(RemovalRun& run, const std::string& step, bool nothingRemoved,
                                             const std::string& othersNotPutBack) {
    try {
        throw;
    } catch (const RemoveTreeError& error) {
        LogFolderFailure(run, step, error, nothingRemoved, othersNotPutBack);
    } catch (...) {
        std::string context = othersNotPutBack.empty() ? "" : othersNotPutBack.substr(2);
        if (nothingRemoved && othersNotPutBack.empty()) context = "nothing removed";
        run.log.Failure(step, 0, "", CurrentExceptionText(), context);
    }
}

bool ClientInstaller::RemoveFolderLinkOf(RemovalRun& run, size_t index) {
    TAV_LOGGED_BODY_BEGIN
    if (index >= run.links.size() || run.links[index].empty()) return true;
    const std::string step = "link " + run.links[index];
    try {
        if (RemoveFolderLink(run.links[index])) {
            run.log.Step(step, "removed");
            return true;
        }
        run.log.Failure(step, 0, "", "kept: it still leads to a folder");
    } catch (const RemoveTreeError& error) {
        const std::string what = error.what();
        run.log.Failure(step, error.Win32Error(), error.Path(), what.substr(0, what.find(": ")));
    } catch (...) {
        run.log.Failure(step, 0, "", CurrentExceptionText());
    }
    return false;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveFolderLinkOf")
}

bool ClientInstaller::RemoveEmptiedInstallFolder(RemovalRun& run, size_t index) {
    TAV_LOGGED_BODY_BEGIN
    const std::string& folder = run.folders[index];
    return RemoveFolderIfEmpty("install folder " + folder, folder, run.log) && RemoveFolderLinkOf(run, index);
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveEmptiedInstallFolder")
}

const std::string& ClientInstaller::BaseFolderName(const RemovalRun& run) const {
    TAV_LOGGED_BODY_BEGIN
    return run.links.empty() || run.links.front().empty() ? run.folders.front() : run.links.front();
    TAV_LOGGED_BODY_END("ClientInstaller::BaseFolderName")
}

void ClientInstaller::RemoveVendorFolder(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return;
    // The maker's folder is the base install folder's parent; anything in it, or a link in its
    // place, keeps it.
    const std::string& baseFolder = BaseFolderName(run);
    const std::string vendorFolder = baseFolder.substr(0, baseFolder.find_last_of('\\'));
    RemoveFolderIfEmpty("vendor folder " + vendorFolder, vendorFolder, run.log);
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveVendorFolder")
}
