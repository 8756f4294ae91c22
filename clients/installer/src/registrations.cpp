// The client's registrations in the user's registry: the uninstall entry and the URI scheme,
// written after an install and removed by an uninstall; the removal's steps that remove them
// (and the links, with the scheme) and log how they went.

#include "clientinstallerwindows.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "buildversion.h"
#include "exceptions/src/exceptions.h"
#include "installerinternals.h"
#include "text/textconversion.h"
#include "uninstalllog.h"
#include "win/uniquehandles.h"

namespace {

// Writes, saves, restores and deletes the per-user registry keys of the client. The create methods
// open or make a parent key, then a subkey, and fill it through the two value helpers. For an
// uninstall, ReadUninstallEntries takes a copy that WriteUninstallEntriesBack can restore after
// DeleteUninstallEntryKeys has run. DeleteUninstallEntryKeys, DeleteUriSchemeKey and
// WriteUninstallEntriesBack do not test for a local install, so their callers must.
constexpr char kUninstallKeyPath[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The space at the end is part of the key name. linkedfolders.cpp spells out the same prefix in
// its own path constant, so the two must change together.
constexpr char kUninstallEntryPrefix[] = "Tavrene ";
constexpr char kClassesKeyPath[] = "Software\\Classes";
constexpr char kUriSchemeName[] = "vantorellaunch";
// Must match the narrow name above: the key is created under that one and deleted under this one.
constexpr wchar_t kWideUriSchemeName[] = L"vantorellaunch";
constexpr char kProductWebPage[] = "https://www.tavrene.example/products/vantorel/?loc=learnmore";

constexpr REGSAM kParentKeyAccess = KEY_READ | KEY_WRITE;

// Opens a parent key for writing registrations, creating it when the profile has none yet
// (a new profile has no per-user Uninstall key); empty when it can be neither.
tavrene::UniqueHkey OpenOrCreateCurrentUserKey(const char* path) {
    HKEY key = nullptr;
    // This call opens an existing key and creates a missing one, so both cases come back as
    // success.
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        kParentKeyAccess, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return tavrene::UniqueHkey();
    }
    return tavrene::UniqueHkey(key);
}

// Missing levels in the path are created too, so "shell\open\command" makes three keys in one
// call. The result is empty on failure.
tavrene::UniqueHkey CreateSubKey(HKEY parent, const std::string& path) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return tavrene::UniqueHkey();
    }
    return tavrene::UniqueHkey(key);
}

// What a registry deletion's result says for the log: removed, not present, or failed.
void AddRegistryResult(ClientInstaller::RegistryRemoval& removal, const std::string& what,
                       LONG error) {
    // A key that was not there changes neither flag, since an absent key is what the removal
    // wants.
    if (error == ERROR_SUCCESS) {
        removal.removedAny = true;
    } else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        removal.gone = false;
        if (!removal.failures.empty()) removal.failures += "; ";
        removal.failures += what + ": " + Win32ErrorText(static_cast<unsigned long>(error));
    }
    // Rebuilt on each call, so it sums up all the deletions so far. Failure outranks removal: one
    // entry removed and the next one denied reads "failed, ...", not "removed".
    removal.result = !removal.gone         ? "failed, " + removal.failures
                     : removal.removedAny ? "removed"
                                          : "not present";
}

}  // namespace

int32_t ClientInstaller::HelperWriteValueReg(HKEY key, const std::string& name,
                                             const std::string& value) {
    TAV_LOGGED_BODY_BEGIN
    // The wide call: a value holding a folder of a profile the ANSI code page cannot hold
    // would be stored as a look-alike path.
    std::wstring wideName;
    std::wstring wideValue;
    if (!Utf8ToUtf16(name, wideName, false) || !Utf8ToUtf16(value, wideValue, false)) {
        return kInstallerFailure;
    }
    // The registry counts bytes and expects the closing zero to be included: a value of 3
    // characters is stored as (3 + 1) * 2 = 8 bytes.
    const DWORD byteCount = static_cast<DWORD>((wideValue.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key, wideName.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(wideValue.c_str()),
                          byteCount) == ERROR_SUCCESS
               ? kInstallerSuccess
               : kInstallerFailure;
    TAV_LOGGED_BODY_END("ClientInstaller::HelperWriteValueReg")
}

int32_t ClientInstaller::HelperWriteValueRegDWORD(HKEY key, const std::string& name,
                                                  uint32_t value) {
    TAV_LOGGED_BODY_BEGIN
    const DWORD data = value;
    // The narrow call is enough here, because the names passed in this file are plain ASCII and
    // the data is a number.
    return RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                          sizeof(data)) == ERROR_SUCCESS
               ? kInstallerSuccess
               : kInstallerFailure;
    TAV_LOGGED_BODY_END("ClientInstaller::HelperWriteValueRegDWORD")
}

// Fails only when the base folder is unknown. A key that cannot be opened or created still gives
// success, and the results of the value writes are not looked at, so a success does not prove that
// the entry exists.
int32_t ClientInstaller::CreateUninstallArea() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;
    std::string baseFolder;
    if (OSGetBaseInstallDir(baseFolder) != kInstallerSuccess) return kInstallerFailure;

    const tavrene::UniqueHkey uninstallKey = OpenOrCreateCurrentUserKey(kUninstallKeyPath);
    if (!uninstallKey) return kInstallerSuccess;
    std::string clientName;
    GetBaseExeName(clientName);
    const tavrene::UniqueHkey entryKey =
        CreateSubKey(uninstallKey.get(), kUninstallEntryPrefix + clientName);
    if (!entryKey) return kInstallerSuccess;

    // The path must come first and in quotes: FollowLinkedFolders takes the text between the first
    // two quotes as the uninstaller to compare with a linked folder's. No separator is added here,
    // because kUninstallerFileName is appended directly to the folder.
    const std::string uninstallCommand = "\"" + baseFolder + kUninstallerFileName + "\" -copy";
    HKEY entry = entryKey.get();
    HelperWriteValueReg(entry, "DisplayName", kLinkName);
    HelperWriteValueReg(entry, "UninstallString", uninstallCommand);
    // What package managers run: it returns once the uninstall is done, with its outcome.
    HelperWriteValueReg(entry, "QuietUninstallString", uninstallCommand + " -wait");
    HelperWriteValueReg(entry, "InstallLocation", "\"" + baseFolder + "\"");
    HelperWriteValueReg(entry, "DisplayIcon", "\"" + baseFolder + "\\logo.ico\"");
    // The publisher shown to the user is the root folder's name, so renaming that folder changes
    // both.
    HelperWriteValueReg(entry, "Publisher", kRootFolderName);
    HelperWriteValueReg(entry, "HelpLink", kProductWebPage);
    HelperWriteValueReg(entry, "URLUpdateInfo", kProductWebPage);
    HelperWriteValueReg(entry, "URLInfoAbout", kProductWebPage);
    HelperWriteValueReg(entry, "DisplayVersion", BuildVersion);
    // The two version numbers are literals and do not follow BuildVersion, which supplies
    // DisplayVersion above.
    HelperWriteValueRegDWORD(entry, "VersionMajor", 4);
    HelperWriteValueRegDWORD(entry, "VersionMinor", 5);
    HelperWriteValueRegDWORD(entry, "NoModify", 1);
    HelperWriteValueRegDWORD(entry, "NoRepair", 1);
    // Windows reads this value in kilobytes, so 56000 is shown as roughly 55 MB.
    HelperWriteValueRegDWORD(entry, "EstimatedSize", 56000);
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::CreateUninstallArea")
}

// Unlike CreateUninstallArea, it reports each key or value that could not be written. Keys made
// before a failure stay, and a later call opens them again and overwrites their values.
int32_t ClientInstaller::CreateURISchemeArea() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;
    std::string baseFolder;
    if (OSGetBaseInstallDir(baseFolder) != kInstallerSuccess) return kInstallerFailure;

    const tavrene::UniqueHkey classesKey = OpenOrCreateCurrentUserKey(kClassesKeyPath);
    if (!classesKey) return kInstallerFailure;
    std::string clientName;
    GetBaseExeName(clientName);
    const tavrene::UniqueHkey schemeKey = CreateSubKey(classesKey.get(), kUriSchemeName);
    if (!schemeKey) return kInstallerFailure;
    // Windows takes a class key for a URI scheme when a value of this name is present.
    if (HelperWriteValueReg(schemeKey.get(), "URL Protocol", "") != kInstallerSuccess) {
        return kInstallerFailure;
    }
    const tavrene::UniqueHkey iconKey = CreateSubKey(schemeKey.get(), "DefaultIcon");
    if (!iconKey) return kInstallerFailure;
    if (HelperWriteValueReg(iconKey.get(), "", clientName + ".exe,1") != kInstallerSuccess) {
        return kInstallerFailure;
    }
    const tavrene::UniqueHkey commandKey = CreateSubKey(schemeKey.get(), "shell\\open\\command");
    if (!commandKey) return kInstallerFailure;
    const std::string command = "\"" + baseFolder + "\\" + clientName + ".exe\" %1";
    return HelperWriteValueReg(commandKey.get(), "", command);
    TAV_LOGGED_BODY_END("ClientInstaller::CreateURISchemeArea")
}

ClientInstaller::RegistryRemoval ClientInstaller::DeleteUninstallEntryKeys() {
    TAV_LOGGED_BODY_BEGIN
    RegistryRemoval removal;
    // The client's own entry last, and none after one that stays: after a cut or a failure in
    // between, the one left is the one whose commands start the uninstaller.
    for (const std::string& subKey : UninstallEntryNames()) {
        HKEY opened = nullptr;
        // When the parent key itself is missing, the open returns a not-found error, which
        // AddRegistryResult counts as not present and not as a failure.
        LONG error = RegOpenKeyExA(HKEY_CURRENT_USER, kUninstallKeyPath, 0, kParentKeyAccess, &opened);
        if (error == ERROR_SUCCESS) {
            const tavrene::UniqueHkey uninstallKey(opened);
            // This call deletes only a key without subkeys. That suits the uninstall entry, which
            // CreateUninstallArea fills with values alone.
            error = RegDeleteKeyExA(uninstallKey.get(), subKey.c_str(), KEY_ALL_ACCESS, 0);
        }
        AddRegistryResult(removal, subKey, error);
        if (!removal.gone) break;
    }
    return removal;
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteUninstallEntryKeys")
}

std::vector<std::string> ClientInstaller::UninstallEntryNames() {
    TAV_LOGGED_BODY_BEGIN
    std::string clientName;
    GetBaseExeName(clientName);
    // The order is a rule: the older generation's entry comes first and the client's own last,
    // because DeleteUninstallEntryKeys stops at the first one it cannot delete.
    return {kUninstallEntryPrefix + std::string(kPreviousGenerationFolderName), kUninstallEntryPrefix + clientName};
    TAV_LOGGED_BODY_END("ClientInstaller::UninstallEntryNames")
}

// An absent entry is skipped, so true with an empty list means that none exists. After false the
// list may hold only some of the entries and must not be used as a full copy.
bool ClientInstaller::ReadUninstallEntries(std::vector<SavedEntry>& saved) {
    TAV_LOGGED_BODY_BEGIN
    saved.clear();
    if (m_localInstall) return true;
    for (const std::string& subKey : UninstallEntryNames()) {
        HKEY opened = nullptr;
        const LONG error = RegOpenKeyExA(HKEY_CURRENT_USER, (std::string(kUninstallKeyPath) + "\\" + subKey).c_str(),
                                         0, KEY_QUERY_VALUE, &opened);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) continue;
        if (error != ERROR_SUCCESS) return false;
        const tavrene::UniqueHkey entry(opened);
        DWORD valueCount = 0;
        DWORD longestName = 0;
        DWORD longestData = 0;
        if (RegQueryInfoKeyW(entry.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &valueCount,
                             &longestName, &longestData, nullptr, nullptr) != ERROR_SUCCESS) {
            return false;
        }
        SavedEntry savedEntry{subKey, {}};
        for (DWORD i = 0; i < valueCount; ++i) {
            SavedValue value;
            // The longest name is reported in characters without its closing zero, hence the extra
            // one: for "QuietUninstallString", 20 characters, the buffer holds 21. The longest
            // data is already in bytes.
            std::vector<wchar_t> name(longestName + 1);
            DWORD nameLength = static_cast<DWORD>(name.size());
            value.data.resize(longestData);
            // Both lengths go in as the buffer's size and come back as the size used. They are set
            // afresh for each value, or a short one would leave too little room for the next.
            DWORD dataLength = static_cast<DWORD>(value.data.size());
            // A value that has grown since the sizes were asked for does not fit and fails the
            // whole read, so no shortened copy is saved.
            if (RegEnumValueW(entry.get(), i, name.data(), &nameLength, nullptr, &value.type, value.data.data(),
                              &dataLength) != ERROR_SUCCESS) {
                return false;
            }
            value.name.assign(name.data(), nameLength);
            // Cut to the bytes really read and kept with the type, so a value of any type can be
            // written back unchanged.
            value.data.resize(dataLength);
            savedEntry.values.push_back(std::move(value));
        }
        saved.push_back(std::move(savedEntry));
    }
    return true;
    TAV_LOGGED_BODY_END("ClientInstaller::ReadUninstallEntries")
}

// Returns the failures as text, empty when there were none. wroteAny turns true as soon as a key
// is created, even if one of its values then fails.
std::string ClientInstaller::WriteUninstallEntriesBack(const std::vector<SavedEntry>& saved, bool& wroteAny) {
    TAV_LOGGED_BODY_BEGIN
    wroteAny = false;
    std::string failures;
    for (const SavedEntry& entry : saved) {
        const std::string path = std::string(kUninstallKeyPath) + "\\" + entry.subKey;
        HKEY opened = nullptr;
        // Opening is only a test for presence. An entry that is still there is left as it is,
        // while any open error leads on to the create call, whose own error is the one reported.
        if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &opened) == ERROR_SUCCESS) {
            const tavrene::UniqueHkey stillThere(opened);  // never removed
            continue;
        }
        LONG error = RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &opened, nullptr);
        if (error == ERROR_SUCCESS) {
            const tavrene::UniqueHkey key(opened);
            wroteAny = true;
            for (const SavedValue& value : entry.values) {
                error = RegSetValueExW(key.get(), value.name.c_str(), 0, value.type,
                                       value.data.empty() ? nullptr : value.data.data(),
                                       static_cast<DWORD>(value.data.size()));
                // Ends this entry at its first failed value, leaving the values already written.
                // The loop then goes on with the next saved entry.
                if (error != ERROR_SUCCESS) break;
            }
        }
        if (error != ERROR_SUCCESS) {
            if (!failures.empty()) failures += "; ";
            failures += entry.subKey + ": " + Win32ErrorText(static_cast<unsigned long>(error));
        }
    }
    return failures;
    TAV_LOGGED_BODY_END("ClientInstaller::WriteUninstallEntriesBack")
}

ClientInstaller::RegistryRemoval ClientInstaller::DeleteUriSchemeKey() {
    TAV_LOGGED_BODY_BEGIN
    RegistryRemoval removal;
    HKEY opened = nullptr;
    LONG error = RegOpenKeyExA(HKEY_CURRENT_USER, kClassesKeyPath, 0, kParentKeyAccess, &opened);
    if (error == ERROR_SUCCESS) {
        const tavrene::UniqueHkey classesKey(opened);
        // The wide call lists the subkeys by their UTF-16 names, whatever the ANSI code page holds.
        error = RegDeleteTreeW(classesKey.get(), kWideUriSchemeName);
    }
    AddRegistryResult(removal, kUriSchemeName, error);
    return removal;
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteUriSchemeKey")
}

bool ClientInstaller::UriSchemeIsGone() {
    TAV_LOGGED_BODY_BEGIN
    HKEY opened = nullptr;
    const std::wstring path = std::wstring(L"Software\\Classes\\") + kWideUriSchemeName;
    const LONG error = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &opened);
    const tavrene::UniqueHkey key(error == ERROR_SUCCESS ? opened : nullptr);
    return error == ERROR_FILE_NOT_FOUND;
    TAV_LOGGED_BODY_END("ClientInstaller::UriSchemeIsGone")
}

int32_t ClientInstaller::DeleteUninstallArea() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;
    // The outcome is dropped and success returned whatever happened. A caller that has to know
    // calls DeleteUninstallEntryKeys itself and reads its RegistryRemoval.
    DeleteUninstallEntryKeys();
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteUninstallArea")
}

int32_t ClientInstaller::DeleteURISchemeArea() {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return kInstallerSuccess;
    // As in DeleteUninstallArea, a failed deletion does not show in the return value.
    DeleteUriSchemeKey();
    return kInstallerSuccess;
    TAV_LOGGED_BODY_END("ClientInstaller::DeleteURISchemeArea")
}

bool ClientInstaller::RemoveLinksAndScheme(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return true;
    const std::vector<LinkRemoval> links = RemoveLinks();
    bool linksGone = true;
    std::string linksResult;
    for (const LinkRemoval& link : links) {
        if (link.result != "removed") SetErrorString(LinkFailureMessage(link));
        if (!linksResult.empty()) linksResult += "; ";
        linksResult += link.name + " " + link.result;
        linksGone = linksGone && link.gone;
    }
    // One word when every link fared alike.
    for (const char* same : {"removed", "not present"}) {
        if (std::all_of(links.begin(), links.end(), [same](const LinkRemoval& link) { return link.result == same; })) {
            linksResult = same;
        }
    }
    run.log.Step("links", linksResult);
    const RegistryRemoval scheme = DeleteUriSchemeKey();
    run.log.Step("URI scheme", scheme.result);
    return linksGone && scheme.gone;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveLinksAndScheme")
}

bool ClientInstaller::RemoveUninstallEntries(RemovalRun& run) {
    TAV_LOGGED_BODY_BEGIN
    if (m_localInstall) return true;
    const RegistryRemoval entries = DeleteUninstallEntryKeys();
    run.log.Step("uninstall entries", entries.result);
    return entries.gone;
    TAV_LOGGED_BODY_END("ClientInstaller::RemoveUninstallEntries")
}
