#pragma once
// The Windows client installer: install locations, self-copy, removal and registration.

#include <windows.h>
#include <shobjidl.h>

#include "clientinstallerbase.h"

class ClientInstaller : public ClientInstallerBase {
public:
    ClientInstaller();
    ~ClientInstaller() override;

    int32_t OSFindIncompatibleVersion(std::string& commandLine, std::string& installDir) override;
    int32_t OSDeletePrevInstall() override;
    int32_t OSPostInstallTasks() override;
    int32_t OSGetRootInstallDir(std::string& dir) override;
    int32_t OSGetBaseInstallDir(std::string& dir) override;
    int32_t OSGetPreviousInstallDirs(std::vector<std::string>& dirs) override;
    int32_t OSGetBaseTempDir(std::string& dir) override;
    int32_t OSGetLaunchInfo(uint32_t address, uint32_t reserved, uint16_t port,
                            uint32_t identifyId, std::string& programPath,
                            std::vector<std::string>& arguments) override;

    // Copies the installed uninstaller to the temp folder and starts the copy.
    int32_t CopyUninstallerAndExecute();

    // Removes the desktop and Start menu links; always succeeds, a failure leaves a message.
    int32_t DeleteShortcuts();
    // Removes the uninstall entries; always succeeds.
    int32_t DeleteUninstallArea();
    // Removes the URI scheme registration; always succeeds.
    int32_t DeleteURISchemeArea();

    // Writes the uninstall entry; fails only when the install folder cannot be named.
    int32_t CreateUninstallArea();
    // Writes the URI scheme; fails unless all three keys and values were written.
    int32_t CreateURISchemeArea();
    // Writes a REG_SZ value (UTF-8 name and text, stored as UTF-16); fails when either is not
    // UTF-8 or the registry refuses it.
    int32_t HelperWriteValueReg(HKEY key, const std::string& name, const std::string& value);
    // Writes a REG_DWORD value; fails when the registry refuses it.
    int32_t HelperWriteValueRegDWORD(HKEY key, const std::string& name, uint32_t value);
    // Creates the desktop and Start menu links; fails when COM or the link object fails.
    int32_t CreateShortcuts();

protected:
    // The window callback of the quit broadcast (SendQuitToClients).
    virtual WNDENUMPROC QuitBroadcastCallback();
    // Creates the shell link object (CoCreateInstance).
    virtual HRESULT CreateShellLinkObject(IShellLinkW** link);
    // Asks the link object for its file-saving interface.
    virtual HRESULT QueryLinkPersistFile(IShellLinkW* link, IPersistFile** file);
};

// EnumWindows callback: posts WM_QUIT to the thread of every window of a running client.
// lParam points to the client's executable base name. Always returns TRUE.
BOOL CALLBACK SendQuitToClients(HWND window, LPARAM baseExeName);
