// The desktop and Start-menu links to the client: made after an install, removed by an
// uninstall.

#include "clientinstallerwindows.h"

#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <Poco/File.h>

#include <string>
#include <utility>
#include <vector>

#include "exceptions/src/exceptions.h"
#include "installerinternals.h"
#include "text/textconversion.h"
#include "win/ole32calls.h"
#include "win/uniquehandles.h"

namespace {

// Fills one shell link object and saves it twice, under the same file name in the current user's
// desktop and Programs folders, and later deletes those two files. CreateShortcuts and RemoveLinks
// each build the path from ShellFolder, kLinkName and this extension, so a change on one side must
// be made on the other or earlier links stay behind. RemoveLinks reports on each link, and
// DeleteShortcuts turns the reports into error messages while still returning success. For a local
// install, creating and deleting return success at once; RemoveLinks itself makes no such check.
constexpr char kLinkExtension[] = ".lnk";
constexpr wchar_t kLinkDescription[] = L"Client";

// The current user's shell folder as wide text; empty when the shell cannot give it.
std::wstring ShellFolder(int folderId) {
    wchar_t buffer[MAX_PATH] = {};
    // FALSE tells the shell not to create a folder that is missing.
    if (!SHGetSpecialFolderPathW(nullptr, buffer, folderId, FALSE)) return std::wstring();
    return buffer;
}

}  // namespace

HRESULT ClientInstaller::CreateShellLinkObject(IShellLinkW** link) {
    return tavrene::ole32::CreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                          reinterpret_cast<void**>(link));
}

// Yields a second interface on the same object, with a reference of its own to release.
HRESULT ClientInstaller::QueryLinkPersistFile(IShellLinkW* link, IPersistFile** file) {
    return link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file));
}

int32_t ClientInstaller::CreateShortcuts() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;

    // Declared ahead of the COM pointers because locals are destroyed in reverse order: the
    // interfaces must go before the apartment does.
    const tavrene::ComApartment apartment;
    if (!apartment.Initialized()) {
        SetErrorString("Could not initialize shortcuts for client");
        return kInstallerFailure;
    }
    IShellLinkW* createdLink = nullptr;
    if (FAILED(CreateShellLinkObject(&createdLink)) || createdLink == nullptr) {
        SetErrorString("Could not create shortcut instance for client");
        return kInstallerFailure;
    }
    const tavrene::ComPtr<IShellLinkW> link(createdLink);

    std::string baseFolder;
    if (OSGetBaseInstallDir(baseFolder) != kInstallerSuccess) return kInstallerFailure;
    std::string clientName;
    GetBaseExeName(clientName);
    std::wstring wideFolder;
    std::wstring wideClientName;
    // A folder cut short at a byte that is not UTF-8 would name another place.
    if (!Utf8ToUtf16(baseFolder, wideFolder, false)) {
        SetErrorString("Could not get base directory");
        return kInstallerFailure;
    }
    Utf8ToUtf16(clientName, wideClientName, false);

    const std::wstring target = wideFolder + L"\\" + wideClientName + L".exe";
    const std::wstring iconPath = wideFolder + L"\\logo.ico";
    // Everything set here has to precede Save, which writes the object's state as it is at that
    // moment.
    link->SetPath(target.c_str());
    link->SetWorkingDirectory(wideFolder.c_str());
    link->SetDescription(kLinkDescription);
    link->SetIconLocation(iconPath.c_str(), 0);

    IPersistFile* queriedFile = nullptr;
    if (FAILED(QueryLinkPersistFile(link.get(), &queriedFile)) || queriedFile == nullptr) {
        SetErrorString("Could not query shortcut for client");
        return kInstallerFailure;
    }
    const tavrene::ComPtr<IPersistFile> linkFile(queriedFile);

    std::wstring linkName;
    Utf8ToUtf16(kLinkName, linkName, false);
    std::wstring extension;
    Utf8ToUtf16(kLinkExtension, extension, false);
    // A folder the shell cannot give gets no link rather than one at a made-up path.
    for (int folderId : {CSIDL_DESKTOPDIRECTORY, CSIDL_PROGRAMS}) {
        const std::wstring folder = ShellFolder(folderId);
        if (folder.empty()) continue;
        const std::wstring linkPath = folder + L"\\" + linkName + extension;
        // The same object is written once per folder, so both links are identical. A failed save
        // does not change the returned success.
        linkFile->Save(linkPath.c_str(), TRUE);
    }
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::CreateShortcuts")
}

// Depends on the exact name RemoveLinks gives the desktop entry; any other name gets the menu
// message.
const char* LinkFailureMessage(const ClientInstaller::LinkRemoval& link) {
    return link.name == "desktop link" ? "Could not delete previous desktop client link"
                                       : "Could not delete previous menu client link";
}

std::vector<ClientInstaller::LinkRemoval> ClientInstaller::RemoveLinks() {
    TAV_LOGGED_BODY_BEGIN
    std::wstring linkName;
    Utf8ToUtf16(std::string(kLinkName) + kLinkExtension, linkName, false);
    std::vector<LinkRemoval> removals;
    for (const auto& place : {std::make_pair(CSIDL_DESKTOPDIRECTORY, "desktop link"),
                              std::make_pair(CSIDL_PROGRAMS, "menu link")}) {
        // Starts as not gone, so the failure branches need only fill in the result.
        LinkRemoval removal{place.second, false, ""};
        const std::wstring folder = ShellFolder(place.first);
        std::string linkPath;
        // A path cut short at an unpaired surrogate would name another file.
        if (folder.empty()) {
            removal.result = "failed, shell folder unavailable";
        } else if (!Utf16ToUtf8(folder + L"\\" + linkName, linkPath, false)) {
            removal.result = "failed, link path cannot be converted";
        } else {
            // Caught inside the loop, so a failure on the desktop link still lets the menu link be
            // tried.
            try {
                Poco::File link(linkPath);
                if (!link.exists()) {
                    // A link that was never there counts as gone too, though its result differs
                    // from "removed".
                    removal.gone = true;
                    removal.result = "not present";
                } else {
                    link.remove(false);
                    removal.gone = true;
                    removal.result = "removed";
                }
            } catch (...) {
                removal.result = "failed, " + CurrentExceptionText();
            }
        }
        removals.push_back(removal);
    }
    return removals;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveLinks")
}

bool ClientInstaller::LinksAreGone() {
    TAV_LOGGED_BODY_BEGIN
    std::wstring linkName;
    Utf8ToUtf16(std::string(kLinkName) + kLinkExtension, linkName, false);
    for (const int folderId : {CSIDL_DESKTOPDIRECTORY, CSIDL_PROGRAMS}) {
        const std::wstring folder = ShellFolder(folderId);
        if (folder.empty()) return false;
        const DWORD attributes = GetFileAttributesW((folder + L"\\" + linkName).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) return false;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return false;
    }
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::LinksAreGone")
}

int32_t ClientInstaller::DeleteShortcuts() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;
    // A link that is missing or cannot be deleted leaves its message.
    for (const LinkRemoval& link : RemoveLinks()) {
        // Compares the text, not the gone flag: "not present" has gone set to true and still
        // leaves a message. Rewording "removed" in RemoveLinks would make successful deletions
        // leave one as well.
        if (link.result != "removed") SetErrorString(LinkFailureMessage(link));
    }
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteShortcuts")
}
