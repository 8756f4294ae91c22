#pragma once
// Platform-independent part of the client installer shared by installer and uninstaller.
// Paths and names are UTF-8 text: the folders come from the system's wide functions, so a
// profile folder whose name the ANSI code page cannot hold is named as it is.

#include <cstdint>
#include <string>
#include <vector>

// Status of every installer operation.
constexpr int32_t kInstallerSuccess = 0;
constexpr int32_t kInstallerFailure = static_cast<int32_t>(0x80000000u);

class ClientInstallerBase {
public:
    ClientInstallerBase();
    virtual ~ClientInstallerBase();

    // Reads an older incompatible version's command line and folder; failure code when found.
    virtual int32_t OSFindIncompatibleVersion(std::string& commandLine, std::string& installDir) = 0;
    // Closes the client and removes its folders, links and registrations.
    virtual int32_t OSDeletePrevInstall() = 0;
    // Creates the links, the uninstall entry and the URI scheme.
    virtual int32_t OSPostInstallTasks() = 0;
    // The maker's folder under the user's local application data.
    virtual int32_t OSGetRootInstallDir(std::string& dir) = 0;
    // The client's own install folder.
    virtual int32_t OSGetBaseInstallDir(std::string& dir) = 0;
    // Every client install folder that an uninstall removes, in order.
    virtual int32_t OSGetPreviousInstallDirs(std::vector<std::string>& dirs) = 0;
    // The user's temporary folder, with its trailing backslash.
    virtual int32_t OSGetBaseTempDir(std::string& dir) = 0;
    // The client's program path and launch arguments (appended).
    virtual int32_t OSGetLaunchInfo(uint32_t address, uint32_t reserved, uint16_t port,
                                    uint32_t identifyId, std::string& programPath,
                                    std::vector<std::string>& arguments) = 0;

    // Replaces the message of the latest failure; always succeeds.
    int32_t SetErrorString(const std::string& message);
    // The client's executable name without ".exe"; always succeeds.
    int32_t GetBaseExeName(std::string& name);
    // Whether anything exists at the path; fails when the file system cannot tell or the path
    // is not UTF-8.
    int32_t CheckIfPreviousInstallExists(const std::string& path, bool& exists);

protected:
    bool m_localInstall;
    bool m_useZedAddress;
    std::string m_errorString;
};
