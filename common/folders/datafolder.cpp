#include "datafolder.h"

#include <windows.h>
#include <aclapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <vector>

#include "../win/uniquehandles.h"

std::string UserNameOverride;

namespace {

constexpr char kDefaultVendorFolder[] = "Tavrene";
constexpr DWORD kBaseBufferLength = MAX_PATH + 1;

// Access that every account gets on a shared folder: enough to create and append to files,
// never to delete, re-permission or take ownership of what other accounts wrote.
constexpr DWORD kSharedFolderAccess = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE;

// True when the ANSI text names what the wide text names: a character the ANSI code page lacks
// is replaced by a look-alike ("best fit") without an error, which would name another folder.
bool SameAsWide(const char* ansi, const wchar_t* wide) {
    const std::wstring converted = WidePath(ansi);
    return !converted.empty() && converted == wide;
}

bool AskSpecialFolder(char* buffer, int folderId) {
    SHGetSpecialFolderPathA(nullptr, buffer, folderId, FALSE);
    wchar_t wide[kBaseBufferLength] = {};
    if (buffer[0] != '\0' && (!SHGetSpecialFolderPathW(nullptr, wide, folderId, FALSE) ||
                              !SameAsWide(buffer, wide))) {
        buffer[0] = '\0';
    }
    return buffer[0] != '\0';
}

bool AskEnvironment(char* buffer, const char* name, const wchar_t* wideName) {
    const DWORD length = GetEnvironmentVariableA(name, buffer, MAX_PATH);
    wchar_t wide[kBaseBufferLength] = {};
    const DWORD wideLength = GetEnvironmentVariableW(wideName, wide, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || wideLength == 0 || wideLength >= MAX_PATH ||
        !SameAsWide(buffer, wide)) {
        buffer[0] = '\0';
    }
    return buffer[0] != '\0';
}

std::string AccountName() {
    DWORD size = 0;
    GetUserNameA(nullptr, &size);
    std::vector<char> name(size + 1, '\0');
    DWORD filled = size + 1;
    if (size == 0 || !GetUserNameA(name.data(), &filled)) return "UnknownUser";
    return std::string(name.data());
}

}  // namespace

std::wstring WidePath(const std::string& path) {
    if (path.empty()) return std::wstring();
    const int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(),
                                           static_cast<int>(path.size()), nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                        &wide[0], length);
    return wide;
}

void NormalizeSlashes(std::string& path) {
    for (char& character : path) {
        if (character == '/') character = '\\';
    }
}

bool DirectoryExists(const std::string& path) {
    return PathFileExistsA(path.c_str()) && PathIsDirectoryA(path.c_str());
}

std::string GetDataDir(const std::string& vendorFolder, const std::string& appFolder,
                       const std::string& subFolder, bool create, bool perUser) {
    std::string vendor = vendorFolder;
    std::string app = appFolder;
    std::string sub = subFolder;
    NormalizeSlashes(vendor);
    NormalizeSlashes(app);
    NormalizeSlashes(sub);

    char base[kBaseBufferLength] = {};
    const bool haveBase = AskSpecialFolder(base, CSIDL_COMMON_APPDATA) ||
                          AskEnvironment(base, "Temp", L"Temp") ||
                          AskEnvironment(base, "Tmp", L"Tmp") ||
                          AskSpecialFolder(base, CSIDL_LOCAL_APPDATA) ||
                          AskSpecialFolder(base, CSIDL_APPDATA);

    std::string result = base;
    result += '\\';
    result += vendor.empty() ? kDefaultVendorFolder : vendor;
    if (perUser) {
        result += '\\';
        result += UserNameOverride.empty() ? AccountName() : UserNameOverride;
    }
    if (!app.empty()) result += '\\' + app;
    if (!sub.empty()) result += '\\' + sub;

    // Without a base folder the path is rooted nowhere in particular: create nothing.
    if (create && haveBase) CreateDirectoryTree(result);
    return result;
}

bool CreateDirectoryTree(const std::string& path) {
    // Leading separators stay on the prefix so that levels are created where the path
    // points (a drive root, a network share), never relative to the working folder.
    size_t position = path.find_first_not_of('\\');
    if (position == std::string::npos) return DirectoryExists(path);
    const std::string rootSeparators(path, 0, position);
    int shareLevelsToSkip = rootSeparators.size() >= 2 ? 2 : 0;  // server and share names

    std::string prefix = rootSeparators;
    while (position != std::string::npos) {
        const size_t pieceEnd = path.find('\\', position);
        if (prefix.size() > rootSeparators.size()) prefix += '\\';
        prefix.append(path, position, pieceEnd - position);
        position = path.find_first_not_of('\\', pieceEnd);

        if (shareLevelsToSkip > 0) {
            --shareLevelsToSkip;
            continue;
        }
        if (prefix.back() == ':') continue;
        CreateSharedDirectory(prefix);
    }
    return DirectoryExists(path);
}

bool CreateSharedDirectory(const std::string& path) {
    std::wstring widePath;
    // Each byte becomes the code unit of the same value; the C library's widening would go
    // through the ANSI code page (0x80 would become U+20AC).
    for (char byte : path) {
        widePath.push_back(static_cast<wchar_t>(static_cast<unsigned char>(byte)));
    }

    SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyoneSid = nullptr;
    AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                             &everyoneSid);
    const tavrene::UniqueSid everyone(everyoneSid);

    EXPLICIT_ACCESSW entry = {};
    entry.grfAccessPermissions = kSharedFolderAccess;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.pMultipleTrustee = nullptr;
    entry.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entry.Trustee.ptstrName = static_cast<LPWSTR>(everyone.get());

    PACL newAcl = nullptr;
    const DWORD aclResult =
        everyone ? SetEntriesInAclW(1, &entry, nullptr, &newAcl) : ERROR_INVALID_SID;
    const tavrene::UniqueLocal<ACL> acl(newAcl);

    const tavrene::UniqueLocal<SECURITY_DESCRIPTOR> descriptor(
        static_cast<SECURITY_DESCRIPTOR*>(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH)));

    const bool haveDescriptor =
        aclResult == ERROR_SUCCESS && descriptor &&
        InitializeSecurityDescriptor(descriptor.get(), SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(descriptor.get(), TRUE, acl.get(), FALSE);

    SECURITY_ATTRIBUTES attributes = {};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor.get();
    attributes.bInheritHandle = FALSE;

    // Without a complete descriptor the folder takes its parent's inherited access list,
    // never a half-built one.
    CreateDirectoryW(widePath.c_str(), haveDescriptor ? &attributes : nullptr);
    return true;
}
