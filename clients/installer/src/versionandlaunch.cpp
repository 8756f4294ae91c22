// What the client's installer asks besides the install itself: an incompatible older version's
// command line and folder, and the program and arguments that start the client.

#include "clientinstallerwindows.h"

#include <windows.h>

#include <string>
#include <vector>

#include "exceptions/src/exceptions.h"
#include "win/uniquehandles.h"

namespace {

// Looks up an incompatible installed version in the registry and builds the program path and
// argument list that start the client. The lookup and the launch step share no data here: each
// fills the caller's output strings and returns an installer result code. Both bodies are wrapped
// so that an exception is logged and then thrown on to the caller.
constexpr char kIncompatibleVersionKeyPath[] = "Software\\Tavrene Technologies, Inc\\Vantorel";
constexpr DWORD kIncompatibleValueBufferSize = 4096;

// Numbers are written as a default-formatted stream writes them; std::to_string gives the
// same digits without linking the stream and locale machinery into the program.
std::string DottedAddress(uint32_t address) {
    // The highest byte comes first: 0xC0A80102 gives 192.168.1.2.
    return std::to_string((address >> 24) & 0xFF) + '.' + std::to_string((address >> 16) & 0xFF) +
           '.' + std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

std::string DecimalPort(uint16_t port) { return std::to_string(port); }

std::string DecimalNumber(uint32_t number) { return std::to_string(number); }

}  // namespace

// The result reads inverted: kInstallerFailure means both values of an incompatible version were
// read, while a missing key or value gives kInstallerSuccess. If only INSTALL_DIR cannot be read,
// commandLine stays filled despite the success result.
int32_t ClientInstaller::OSFindIncompatibleVersion(std::string& commandLine,
                                                   std::string& installDir) {
    TAV_LOGGED_BODY_BEGIN
    commandLine.clear();
    installDir.clear();
    HKEY openedKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kIncompatibleVersionKeyPath, 0, KEY_QUERY_VALUE,
                      &openedKey) != ERROR_SUCCESS) {
        return kInstallerSuccess;
    }
    const tavrene::UniqueHkey productKey(openedKey);
    std::vector<char> buffer(kIncompatibleValueBufferSize, '\0');
    DWORD type = 0;
    // One byte less than the buffer, so its last byte stays zero. A value that does not fit fails
    // the read and counts as absent.
    DWORD byteCount = kIncompatibleValueBufferSize - 1;
    if (RegGetValueA(productKey.get(), nullptr, "CMDLINE", RRF_RT_REG_SZ, &type, buffer.data(),
                     &byteCount) != ERROR_SUCCESS) {
        return kInstallerSuccess;
    }
    commandLine = buffer.data();
    buffer[0] = '\0';
    // The first read overwrote byteCount with the size of its own value, so the full capacity must
    // be set again.
    byteCount = kIncompatibleValueBufferSize - 1;
    if (RegGetValueA(productKey.get(), nullptr, "INSTALL_DIR", RRF_RT_REG_SZ, &type,
                     buffer.data(), &byteCount) != ERROR_SUCCESS) {
        return kInstallerSuccess;
    }
    installDir = buffer.data();
    return kInstallerFailure;
    TAV_LOGGED_BODY_END("ClientInstaller::OSFindIncompatibleVersion")
}

// Appends to arguments without clearing it, so entries already there stay in front. A zero address
// or identifyId leaves out its switch.
int32_t ClientInstaller::OSGetLaunchInfo(uint32_t address, uint32_t /*reserved*/, uint16_t port,
                                         uint32_t identifyId, std::string& programPath,
                                         std::vector<std::string>& arguments) {
    TAV_LOGGED_BODY_BEGIN
    std::string baseFolder;
    OSGetBaseInstallDir(baseFolder);
    std::string clientName;
    GetBaseExeName(clientName);
    programPath = baseFolder + "\\" + clientName;
    if (address != 0) {
        // This form passes no port; port is used only with -ip.
        if (m_useZedAddress) {
            arguments.push_back("-zedaddress");
            arguments.push_back(DottedAddress(address));
        } else {
            arguments.push_back("-ip");
            arguments.push_back(DottedAddress(address));
            arguments.push_back("-port");
            arguments.push_back(DecimalPort(port));
        }
    }
    if (identifyId != 0) {
        arguments.push_back("-identifyid");
        arguments.push_back(DecimalNumber(identifyId));
    }
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::OSGetLaunchInfo")
}
