/*
 * Holds the platform-independent state and helpers that the Windows installer class builds on.
 * Failures are reported by status code, with the message text kept in the shared m_errorString.
 */
#include "clientinstallerbase.h"

#include <Poco/File.h>

#include "exceptions/src/exceptions.h"
#include "text/textconversion.h"

// With m_localInstall false, OSPostInstallTasks goes on to write the links, uninstall entry and
// URI scheme.
ClientInstallerBase::ClientInstallerBase() : m_localInstall(false), m_useZedAddress(false) {
    TAV_LOGGED_BODY_BEGIN
    TAV_LOGGED_BODY_END("ClientInstallerBase::ClientInstallerBase")
}

ClientInstallerBase::~ClientInstallerBase() = default;

int32_t ClientInstallerBase::SetErrorString(const std::string& message) {
    TAV_LOGGED_BODY_BEGIN
    m_errorString = message;
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstallerBase::SetErrorString")
}

int32_t ClientInstallerBase::GetBaseExeName(std::string& name) {
    TAV_LOGGED_BODY_BEGIN
    name = "VantorelClient";
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstallerBase::GetBaseExeName")
}

// On failure exists stays false too, so only the returned status tells "nothing there" from "could
// not tell".
int32_t ClientInstallerBase::CheckIfPreviousInstallExists(const std::string& path, bool& exists) {
    TAV_LOGGED_BODY_BEGIN
    exists = false;
    // A path that is not UTF-8 would be read as another path.
    std::wstring widePath;
    // The conversion serves only as a check: widePath is not used afterwards, and Poco gets the
    // UTF-8 path.
    if (!Utf8ToUtf16(path, widePath, false)) {
        SetErrorString("Could not check if previous install directory exists");
        return kInstallerFailure;
    }
    const Poco::File entry(path);
    try {
        if (entry.exists()) exists = true;
    } catch (...) {
        SetErrorString("Could not check if previous install directory exists");
        return kInstallerFailure;
    }
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstallerBase::CheckIfPreviousInstallExists")
}
