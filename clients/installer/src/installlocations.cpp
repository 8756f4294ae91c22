// Where the client is installed (the root, base and older generation's folders) and the temp
// folder that the uninstaller's copy runs from.

#include "clientinstallerwindows.h"

#include <windows.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "exceptions/src/exceptions.h"
#include "installerinternals.h"
#include "text/textconversion.h"

namespace {

constexpr char kLocalInstallRoot[] = ".\\.temp";

}  // namespace

int32_t ClientInstaller::OSGetRootInstallDir(std::string& dir) {
    TAV_LOGGED_BODY_BEGIN
    dir.clear();
    if (m_localInstall) {
        dir = kLocalInstallRoot;
        return kInstallerSuccess;
    }
    // The wide call: the ANSI one gives a look-alike path, without an error, for a profile
    // folder whose name the ANSI code page cannot hold.
    wchar_t localAppData[MAX_PATH] = {};
    std::string folder;
    if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, localAppData) !=
            S_OK ||
        !Utf16ToUtf8(localAppData, folder, false)) {
        SetErrorString("Could not get root directory");
        return kInstallerFailure;
    }
    dir = folder;
    dir += '\\';
    dir += kRootFolderName;
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::OSGetRootInstallDir")
}

int32_t ClientInstaller::OSGetBaseInstallDir(std::string& dir) {
    TAV_LOGGED_BODY_BEGIN
    dir.clear();
    if (OSGetRootInstallDir(dir) != kInstallerSuccess) {
        dir.clear();
        SetErrorString("Could not get base directory");
        return kInstallerFailure;
    }
    std::string baseName;
    GetBaseExeName(baseName);
    dir += '\\';
    dir += baseName;
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::OSGetBaseInstallDir")
}

int32_t ClientInstaller::OSGetPreviousInstallDirs(std::vector<std::string>& dirs) {
    TAV_LOGGED_BODY_BEGIN
    dirs.clear();
    std::string folder;
    OSGetBaseInstallDir(folder);
    dirs.push_back(folder);
    if (OSGetRootInstallDir(folder) == kInstallerSuccess) {
        folder += '\\';
        folder += kPreviousGenerationFolderName;
        dirs.push_back(folder);
    }
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::OSGetPreviousInstallDirs")
}

int32_t ClientInstaller::OSGetBaseTempDir(std::string& dir) {
    TAV_LOGGED_BODY_BEGIN
    dir.clear();
    wchar_t tempFolder[MAX_PATH] = {};
    const DWORD length = GetTempPathW(MAX_PATH, tempFolder);
    // A path that does not fit leaves the buffer unfilled: as unusable as no path at all.
    std::string folder;
    if (length == 0 || length >= MAX_PATH || !Utf16ToUtf8(tempFolder, folder, false)) {
        SetErrorString("Could not get temp directory");
        return kInstallerFailure;
    }
    dir = folder;
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::OSGetBaseTempDir")
}
