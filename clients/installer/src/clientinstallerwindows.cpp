// The Windows client installer's construction and its post-install step: links, uninstall
// entry and URI scheme.

#include "clientinstallerwindows.h"

#include "exceptions/src/exceptions.h"

ClientInstaller::ClientInstaller() {
    TAV_LOGGED_BODY_BEGIN
    TAV_LOGGED_BODY_END("ClientInstaller::ClientInstaller")
}

ClientInstaller::~ClientInstaller() = default;

int32_t ClientInstaller::OSPostInstallTasks() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;
    CreateShortcuts();
    CreateUninstallArea();
    CreateURISchemeArea();
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::OSPostInstallTasks")
}
